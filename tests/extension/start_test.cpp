// Start-up: the entry, the published control table and what start-up must not do.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "extension_harness.h"
#include "wait.h"

namespace {

using testing_support::ExtensionHarness;
using testing_support::WaitUntil;

// One expected entry: is_double picks whether number or boolean is compared, and the other field
// is only filler.
struct Start {
  const char* key;
  bool is_double;
  double number;
  bool boolean;
};
const Start kStartValues[] = {
    {"timing_hz", true, 50.0, false},       {"mode/teleop?", false, 0, true},
    {"mode/auto?", false, 0, false},        {"mode/test?", false, 0, false},
    {"mode/enabled?", false, 0, false},     {"mode/estop?", false, 0, false},
    {"alliance/station", true, 1.0, false}, {"alliance/red?", false, 0, true},
};

TEST(Start, PublishesTheStartValuesOverWhateverWasThereAndLogsTwoLines) {
  ExtensionHarness h;
  // Another client left values of every wrong kind behind.
  for (const auto& s : kStartValues) h.WriteString(s.key, "left over");
  // Replaces the string just written to this key, so a boolean entry is also tried with a leftover
  // number.
  h.WriteDouble("mode/teleop?", 0.0);
  ASSERT_EQ(h.Init(), 0);
  EXPECT_EQ(h.InitOutput(), "Telvane Initializing.\nTelvane Initialized!\n");
  for (const auto& s : kStartValues) {
    SCOPED_TRACE(s.key);
    // Waiting for the type is enough, since no leftover has the type its key should end up with.
    ASSERT_TRUE(WaitUntil([&] {
      auto v = h.Read(s.key);
      return v && (s.is_double ? v->IsDouble() : v->IsBoolean());
    }));
    auto v = h.Read(s.key);
    if (s.is_double) {
      EXPECT_EQ(*v->GetDouble(), s.number);
    } else {
      EXPECT_EQ(*v->GetBoolean(), s.boolean);
    }
  }
}

TEST(Start, MakesNoHostCallAndOnlyTicksUntilAClientWrites) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  for (const auto& c : h.AllCalls()) {
    EXPECT_TRUE(c.from_tick) << testing_support::Describe(c.call);
  }
  // Ticks keep coming, as notices only: the robot is disabled.
  size_t seen = h.CallCount();
  // Five calls beyond the count just taken show that ticking continues, so the checks below don't
  // rest on start-up calls alone.
  ASSERT_TRUE(WaitUntil([&] { return h.CallCount() >= seen + 5; }));
  h.Sync();
  EXPECT_TRUE(h.ListenerCalls().empty());
  for (const auto& c : h.AllCalls()) EXPECT_EQ(c.call.fn, vexa::HostFunction::kNewData);
}

TEST(Start, ChangesArrivingWhileInitializeRunsAreHandled) {
  ExtensionHarness h;
  std::atomic<bool> stop{false};
  // Keep sending changes that each need a rewrite, from before start-up until after it.
  std::thread writer([&] {
    while (!stop) {
      h.WriteDouble("timing_hz", 250.0);
      h.WriteDouble("alliance/station", 9.0);
      h.WriteBool("mode/auto?", true);
      std::this_thread::yield();
    }
  });
  int result = h.Init();
  ASSERT_TRUE(WaitUntil([&] { return !h.ListenerCalls().empty(); }));
  stop = true;
  // Joining before Sync means no later write can change what the reads below see.
  writer.join();
  ASSERT_EQ(result, 0);
  h.Sync();
  // A 250 here would be a write no rule had handled, and the start value 50 would mean the writes
  // were lost; likewise 9 and 1 for the station.
  EXPECT_EQ(*h.Read("timing_hz")->GetDouble(), 100.0);
  EXPECT_EQ(*h.Read("alliance/station")->GetDouble(), 3.0);
  EXPECT_EQ(*h.Read("mode/auto?")->GetBoolean(), true);
  // The writer never touches this key, which starts true, so false shows that handling mode/auto?
  // also cleared it.
  EXPECT_EQ(*h.Read("mode/teleop?")->GetBoolean(), false);
}

}  // namespace
