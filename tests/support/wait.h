// Bounded waits for tests: poll a condition until it holds or the deadline passes.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Sanitizer builds run several times slower; every deadline stays generous and bounded.
inline constexpr std::chrono::milliseconds kDefaultWait{10000};

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = kDefaultWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
