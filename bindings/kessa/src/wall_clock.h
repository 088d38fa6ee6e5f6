// The wall clock in ms since the Unix epoch: the time OwnerCore judges deadlines and gaps by,
// and the one a command's deadline is written in, so that another host can read it.
//
// Threads: any.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kessa {

inline int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole seconds from `now_ms` until `deadline_ms`, rounded up; at least 1, since a message
// expiry of 0 is none.
inline uint32_t ExpirySecondsUntil(int64_t deadline_ms, int64_t now_ms) {
  int64_t left_ms = deadline_ms - now_ms;
  if (left_ms <= 1000) return 1;
  return static_cast<uint32_t>(std::min<int64_t>((left_ms + 999) / 1000, UINT32_MAX));
}

}  // namespace kessa
