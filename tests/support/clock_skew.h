// A wall clock that runs off by a set amount, for this process only: linked into a test
// program, it stands in for the C library's CLOCK_REALTIME (and so for system_clock), as the
// clock of a laptop or a phone that is seconds or hours off. CLOCK_MONOTONIC is untouched.
//
// Thread rules: any thread, any time.
#pragma once

#include <cstdint>

namespace testing_support {

// From now on this process's wall clock reads `skew_ms` ahead of the machine's (behind for a
// negative value); 0 puts it right again.
void SetClockSkewMs(int64_t skew_ms);

}  // namespace testing_support
