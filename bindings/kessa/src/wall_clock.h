// The wall clock in ms since the Unix epoch: the time OwnerCore judges deadlines and gaps by,
// and the one a command's deadline is written in, so that another host can read it.
//
// Threads: any.
#pragma once

#include <chrono>
#include <cstdint>

namespace kessa {

inline int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kessa
