// This host's steady clock in nanoseconds, for the transport's time-outs and paces.
//
// Threads: any.
#pragma once

#include <chrono>
#include <cstdint>

namespace kessa {

inline int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace kessa
