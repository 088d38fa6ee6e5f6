// The tick loop and the match clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "expect.h"
#include "extension_harness.h"
#include "wait.h"

namespace {

using telvane_test::AfterPush;
using testing_support::ExtensionHarness;
using testing_support::WaitUntil;

// Sets the rate and waits until the ticks run at it: the sleep under way when the change
// arrives still has the old period.
void SetRate(ExtensionHarness& h, double hz) {
  h.WriteDouble("timing_hz", hz);
  h.Sync();
  size_t count = h.CallCount();
  ASSERT_TRUE(WaitUntil([&] { return h.CallCount() >= count + 2; }));
}

// Enables the robot and returns the index of the first call after the enable's push.
size_t Enable(ExtensionHarness& h) {
  size_t from = h.CallCount();
  h.WriteBool("mode/enabled?", true);
  h.Sync();
  return AfterPush(h.AllCalls(), from);
}

std::vector<double> WaitForMatchTimes(ExtensionHarness& h, size_t from, size_t n) {
  EXPECT_TRUE(WaitUntil([&] { return h.MatchTimesSince(from).size() >= n; }));
  auto times = h.MatchTimesSince(from);
  if (times.size() > n) times.resize(n);
  return times;
}

TEST(Tick, NeverEnabledSendsNoticesAndNoMatchTime) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  ASSERT_TRUE(WaitUntil([&] { return h.CallCount() >= 10; }));
  for (const auto& c : h.AllCalls()) {
    EXPECT_EQ(c.call.fn, vexa::HostFunction::kNewData);
    EXPECT_TRUE(c.from_tick);
  }
  EXPECT_EQ(vexa::GetDriverStationState().match_time, 0.0);
}

TEST(Tick, ClockCountsMillisecondsAndRestartsFromZeroOnEachEnable) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  SetRate(h, 100);
  size_t from = Enable(h);
  auto times = WaitForMatchTimes(h, from, 6);
  EXPECT_EQ(std::vector<double>(times.begin(), times.begin() + 5),
            (std::vector<double>{10.0, 20.0, 30.0, 40.0, 50.0}));

  // Disabled: notices go on, no match time, the clock holds its value.
  h.WriteBool("mode/enabled?", false);
  h.Sync();
  size_t disabled_at = AfterPush(h.AllCalls(), from + 1);
  size_t count = h.CallCount();
  ASSERT_TRUE(WaitUntil([&] { return h.CallCount() >= count + 5; }));
  auto calls = h.AllCalls();
  for (size_t i = disabled_at; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].call.fn, vexa::HostFunction::kMatchTime);
  }
  double held = vexa::GetDriverStationState().match_time;
  EXPECT_GE(held, 50.0);

  // Enabled again: the clock starts over from one period, not from the held value.
  from = Enable(h);
  times = WaitForMatchTimes(h, from, 3);
  EXPECT_EQ(times[0], 10.0);
  EXPECT_EQ(times[1], 20.0);

  // Enabled while already enabled: the state is pushed again (Enable finds the push) and the
  // clock runs on from where it was.
  double running = WaitForMatchTimes(h, from, 5).back();
  size_t again = Enable(h);
  auto after = WaitForMatchTimes(h, again, 2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_GT(after[0], running);
  EXPECT_GT(after[1], after[0]);
}

TEST(Tick, FractionalPeriodIsAddedUntruncated) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  SetRate(h, 60);
  const double period = 1000.0 / 60.0;
  auto times = WaitForMatchTimes(h, Enable(h), 5);
  double sum = 0;
  for (size_t i = 0; i < 4; ++i) {
    sum += period;
    EXPECT_EQ(times[i], sum);
  }
  EXPECT_EQ(times[0], 16.666666666666668);
}

// When the tick thread sent each of its notices, as the host recorded them: a test thread that
// is scheduled late must not mistake when it looked for when a tick came.
std::vector<int64_t> TickNoticeTimes(ExtensionHarness& h) {
  std::vector<int64_t> times;
  for (const auto& c : h.AllCalls()) {
    if (c.from_tick && c.call.fn == vexa::HostFunction::kNewData) times.push_back(c.call.t_ns);
  }
  return times;
}

TEST(Tick, ARateChangeDuringALongSleepWaitsForItsEnd) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  using std::chrono::milliseconds;
  auto ns = [](milliseconds ms) { return std::chrono::nanoseconds(ms).count(); };
  h.WriteDouble("timing_hz", 1);
  h.Sync();
  // Wait until the one-second sleeps have begun: two notices about a second apart.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto t = TickNoticeTimes(h);
        return t.size() >= 2 && t.back() - t[t.size() - 2] > ns(milliseconds(900));
      },
      milliseconds(15000)));
  int64_t written = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  h.WriteDouble("timing_hz", 100);
  h.Sync();
  // The notice that ends the sleep under way at the write, and ten more after it.
  std::vector<int64_t> t;
  size_t first = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        t = TickNoticeTimes(h);
        first = std::upper_bound(t.begin(), t.end(), written) - t.begin();
        return first > 0 && first + 10 < t.size();
      },
      milliseconds(5000)));
  // The sleep under way was not shortened...
  EXPECT_GT(t[first] - t[first - 1], ns(milliseconds(800)));
  // ...and the ticks after it follow the new rate: ten more come well within a second.
  EXPECT_LT(t[first + 10] - t[first], ns(milliseconds(900)));
}

// Enables, disables and ticks run together; every enable's reset must hold. A reset that an
// overlapping advance undid would make the clock continue from its old value.
TEST(Tick, NoResetIsLostUnderConcurrentEnablesAndTicks) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  SetRate(h, 100);
  for (int cycle = 0; cycle < 120; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    size_t from = Enable(h);
    auto times = WaitForMatchTimes(h, from, 2);
    ASSERT_EQ(times.size(), 2u);
    // The first tick after the enable's push counts from the reset.
    EXPECT_EQ(times[0], 10.0);
    EXPECT_EQ(times[1], 20.0);
    h.WriteBool("mode/enabled?", false);
    h.Sync();
    h.ClearCalls();
  }
}

// What the robot program sees at a notice must be a state someone set: the mode, enable and
// e-stop of one push, whole. A tick's notice (or its match time) that lands between two calls of
// a push shows it half done, as "enabled in autonomous" between Autonomous(1) and Enabled(0).
// A storm of mode changes keeps the listener pushing back to back while the tick runs at 100 Hz,
// and the host's state is replayed from every call, the tick's among them, in their one order.
TEST(Tick, NoticesAndTheClockFallBetweenPushesOnly) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  SetRate(h, 100);
  h.ClearCalls();
  auto tick_notices = [&] {
    size_t n = 0;
    for (const auto& c : h.AllCalls())
      n += c.from_tick && c.call.fn == vexa::HostFunction::kNewData;
    return n;
  };
  // Each round is four pushes: auto disabled, auto enabled, teleop disabled, teleop enabled.
  // Rounds go on until the tick has sent a few hundred notices among them.
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kDefaultWait;
  while (tick_notices() < 300 && std::chrono::steady_clock::now() < deadline) {
    for (int round = 0; round < 25; ++round) {
      h.WriteBool("mode/auto?", true);
      h.WriteBool("mode/enabled?", true);
      h.WriteBool("mode/teleop?", true);
      h.WriteBool("mode/enabled?", true);
    }
    h.Sync();
  }
  ASSERT_GE(tick_notices(), 300u) << "the storm was too slow to meet the tick";

  struct Flags {
    bool autonomous = false, test = false, enabled = false, estop = false;
    bool operator==(const Flags&) const = default;
  };
  Flags host;    // the host's state, replayed call by call
  Flags pushed;  // as the last whole push left it (the start: nothing pushed)
  size_t pushes = 0, notices = 0, bad_notices = 0, bad_clock = 0;
  std::string first_bad;
  auto calls = h.AllCalls();
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    bool on = c.call.value != 0;
    switch (c.call.fn) {
      case vexa::HostFunction::kAutonomous:
        host.autonomous = on;
        break;
      case vexa::HostFunction::kTest:
        host.test = on;
        break;
      case vexa::HostFunction::kEnabled:
        host.enabled = on;
        break;
      case vexa::HostFunction::kEStop:
        host.estop = on;
        break;
      case vexa::HostFunction::kMatchTime:
        // The clock runs only while the host was told, by a whole push, that it is enabled.
        if (!(host == pushed && pushed.enabled)) {
          ++bad_clock;
          if (first_bad.empty()) first_bad = "match time at call " + std::to_string(i);
        }
        break;
      case vexa::HostFunction::kNewData:
        if (!c.from_tick) {
          pushed = host;
          ++pushes;
        } else {
          ++notices;
          if (!(host == pushed)) {
            ++bad_notices;
            if (first_bad.empty()) first_bad = "tick notice at call " + std::to_string(i);
          }
        }
        break;
      default:
        break;
    }
  }
  EXPECT_GE(pushes, 100u);
  EXPECT_EQ(bad_notices, 0u) << "of " << notices << " tick notices; first: " << first_bad;
  EXPECT_EQ(bad_clock, 0u) << first_bad;
}

}  // namespace
