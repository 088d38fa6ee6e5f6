// Shared expectations for the extension's tests.
#pragma once

#include <string>
#include <vector>

#include "extension_harness.h"

namespace telvane_test {

// The seven host calls of one push of the mode, enable and e-stop state.
inline std::vector<std::string> Push(int autonomous, int test, int enabled, int estop) {
  auto f = [](const char* name, int v) {
    return std::string(name) + "(" + std::to_string(v) + ")";
  };
  return {f("Autonomous", autonomous),
          f("Test", test),
          f("Enabled", enabled),
          f("EStop", estop),
          "FmsAttached(0)",
          "DsAttached(1)",
          "NewData"};
}

// Index just past the listener's new-data notice (the end of a push) at or after `from`, or
// calls.size() when there is none.
inline size_t AfterPush(const std::vector<testing_support::RecordedCall>& calls, size_t from) {
  for (size_t i = from; i < calls.size(); ++i) {
    if (!calls[i].from_tick && calls[i].call.fn == vexa::HostFunction::kNewData) return i + 1;
  }
  return calls.size();
}

}  // namespace telvane_test
