// See clock_skew.h. The program's own clock_gettime is found before the C library's by every
// library it loads; the C library's is looked up behind it.
#include "clock_skew.h"

#include <dlfcn.h>
#include <time.h>

#include <atomic>

namespace {

std::atomic<int64_t> skew_ms{0};

using ClockGetTime = int (*)(clockid_t, timespec*);

ClockGetTime Real() {
  static const auto real = reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

}  // namespace

namespace testing_support {

void SetClockSkewMs(int64_t ms) { skew_ms = ms; }

}  // namespace testing_support

extern "C" int clock_gettime(clockid_t clock, timespec* ts) {
  int rc = Real()(clock, ts);
  int64_t skew = skew_ms.load(std::memory_order_relaxed);
  if (rc != 0 || skew == 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) {
    return rc;
  }
  int64_t ns = ts->tv_sec * 1'000'000'000LL + ts->tv_nsec + skew * 1'000'000LL;
  ts->tv_sec = ns / 1'000'000'000LL;
  ts->tv_nsec = ns % 1'000'000'000LL;
  return 0;
}
