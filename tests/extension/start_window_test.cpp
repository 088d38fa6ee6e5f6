// Start-up's window: a client's write that arrives while the extension publishes its start
// values and registers its listeners must be obeyed or replaced by a start value, never kept by
// the store without a rule having seen it (the table would then show a value the robot was not
// told, say a rate of 250 or an autonomous mode the host never heard of).
//
// Timing alone would hit that window once in a blue moon. This test makes it certain: it
// stands in for the store's Entry wrappers (the executable exports them, so the loaded
// extension calls these instead of the library's), and just before each start value and each
// listener registration of the extension's start-up, a client writes that entry and the
// in-process hub has delivered the write before the extension goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "extension_harness.h"
#include "vexa/host.h"

namespace {

using testing_support::ExtensionHarness;

// Set while the extension's start-up runs on the test's thread.
std::atomic<ExtensionHarness*> g_harness{nullptr};
std::thread::id g_start_thread;
thread_local bool g_in_hook = false;
std::set<std::string> g_hooked;  // "<step> <key>", each written once; the start thread's

struct Write {
  bool is_double;
  double number;
  bool boolean;
};
// What a client writes at each step, per entry: each needs a rule (a clamp, a mode change, an
// enable) or is accepted as it stands (red?).
const std::map<std::string, Write> kWrites = {
    {"timing_hz", {true, 250.0, false}},  {"mode/auto?", {false, 0, true}},
    {"mode/enabled?", {false, 0, true}},  {"alliance/station", {true, 9.0, false}},
    {"alliance/red?", {false, 0, false}},
};

void BeforeStartStep(const char* step, kessa::EntryHandle entry) {
  ExtensionHarness* h = g_harness.load();
  if (h == nullptr || g_in_hook || std::this_thread::get_id() != g_start_thread) return;
  const std::string prefix = "sim/DS_CONTROL/";
  std::string name = kessa::GetEntryName(entry);
  if (name.rfind(prefix, 0) != 0) return;
  std::string key = name.substr(prefix.size());
  auto write = kWrites.find(key);
  if (write == kWrites.end() || !g_hooked.insert(std::string(step) + " " + key).second) return;
  g_in_hook = true;
  // The hub delivers within the client's flush: the extension has the write when this returns.
  if (write->second.is_double) {
    h->WriteDouble(key, write->second.number);
  } else {
    h->WriteBool(key, write->second.boolean);
  }
  g_in_hook = false;
}

}  // namespace

// The store's wrappers, as bindings/kessa/src/table.cpp has them, each after its hook.
namespace kessa {

void Entry::ForceSetDouble(double value) const {
  BeforeStartStep("publish", GetHandle());
  SetEntryTypeValue(GetHandle(), MakeDouble(value, 0));
}

void Entry::ForceSetBoolean(bool value) const {
  BeforeStartStep("publish", GetHandle());
  SetEntryTypeValue(GetHandle(), MakeBoolean(value, 0));
}

ListenerHandle Entry::AddListener(EntryListenerCallback callback, unsigned flags) const {
  BeforeStartStep("listen", GetHandle());
  return AddEntryListener(GetHandle(), std::move(callback), flags);
}

}  // namespace kessa

namespace {

TEST(StartWindow, AWriteAtAnyStepOfStartUpIsObeyedOrReplacedNeverKeptUnseen) {
  ExtensionHarness h;
  g_start_thread = std::this_thread::get_id();
  g_harness = &h;
  int result = h.Init();
  g_harness = nullptr;
  ASSERT_EQ(result, 0);
  EXPECT_EQ(g_hooked.size(), 2 * kWrites.size()) << "a step of start-up was not reached";
  h.Sync();

  auto number = [&](const char* key) { return h.Read(key)->GetDouble().value_or(-1); };
  auto flag = [&](const char* key) { return h.Read(key)->GetBoolean().value_or(false); };
  // Whatever the order of start-up, the table holds only what the rules allow...
  double rate = number("timing_hz");
  EXPECT_TRUE(rate == 50.0 || rate == 100.0) << rate;
  double station = number("alliance/station");
  EXPECT_TRUE(station == 1.0 || station == 3.0) << station;
  // ...and the host was told what the table says.
  vexa::DriverStationState host = vexa::GetDriverStationState();
  EXPECT_EQ(host.autonomous, flag("mode/auto?"));
  EXPECT_EQ(host.autonomous, !flag("mode/teleop?"));
  EXPECT_EQ(host.enabled, flag("mode/enabled?"));
  int base = flag("alliance/red?") ? 0 : 3;
  EXPECT_EQ(host.alliance_station_id, base + static_cast<int>(station) - 1);

  // The listeners are there before any start value: the writes made once they were, before
  // the start values went out, are obeyed in order, after the start values; those made
  // before are replaced by them.
  EXPECT_EQ(rate, 100.0);
  EXPECT_EQ(station, 3.0);
  EXPECT_TRUE(host.autonomous);
  EXPECT_TRUE(host.enabled);
  EXPECT_FALSE(flag("alliance/red?"));
}

}  // namespace
