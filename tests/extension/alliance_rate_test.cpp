// The alliance station rules and the clamps of the two numeric entries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "extension_harness.h"
#include "wait.h"

namespace {

using testing_support::ExtensionHarness;
using testing_support::WaitUntil;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The last station id the host was given, or -1 if none.
int LastStationId(ExtensionHarness& h) {
  int id = -1;
  for (const auto& c : h.ListenerCalls()) {
    if (c.fn == vexa::HostFunction::kAllianceStationId) id = static_cast<int>(c.value);
  }
  return id;
}

size_t StationIdCalls(ExtensionHarness& h) {
  size_t n = 0;
  for (const auto& c : h.ListenerCalls()) n += c.fn == vexa::HostFunction::kAllianceStationId;
  return n;
}

TEST(Alliance, FirstColourChangeUsesTheStartStation) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  h.WriteBool("alliance/red?", false);
  h.Sync();
  EXPECT_EQ(LastStationId(h), 3);
}

TEST(Alliance, FirstStationChangeUsesTheStartColour) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  h.Sync();
  EXPECT_EQ(StationIdCalls(h), 0u);
  h.WriteDouble("alliance/station", 2);
  h.Sync();
  EXPECT_EQ(LastStationId(h), 1);
}

// One client writes a sequence of stations and colours; each row gives what it writes, the id
// pushed, the entry afterwards and whether the extension rewrote it.
TEST(Alliance, StationTableClampsAndIds) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  struct Row {
    const char* what;
    bool red;
    double station;  // NaN means "write the string 'two'"
    int id;          // -1: no push expected
    double entry;
  };
  const double kString = std::nan("");
  const Row rows[] = {
      {"red 2", true, 2, 1, 2},         {"blue 2", false, 2, 4, 2},
      {"blue 3", false, 3, 5, 3},       {"red 0", true, 0, 0, 1},
      {"blue -0", false, -0.0, 3, 1},   {"red -inf", true, -kInf, 0, 1},
      {"red 5", true, 5, 2, 3},         {"blue +inf", false, kInf, 5, 3},
      {"red 2.7", true, 2.7, 1, 2.7},   {"blue 2.7", false, 2.7, 4, 2.7},
      {"red 0.999", true, 0.999, 0, 1}, {"red 1", true, 1, 0, 1},
      {"red 3", true, 3, 2, 3},         {"red string", true, kString, -1, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    h.WriteBool("alliance/red?", row.red);
    h.Sync();
    h.ClearCalls();
    kessa::Entry station = h.ClientEntry("alliance/station");
    if (std::isnan(row.station)) {
      station.ForceSetString("two");
    } else {
      station.ForceSetDouble(row.station);
    }
    uint64_t after_write = kessa::GetEntryVersion(station.GetHandle());
    h.WriteBool("alliance/red?", row.red);  // flushes the station write too
    h.Sync();
    EXPECT_EQ(StationIdCalls(h), row.id >= 0 ? 2u : 1u);
    // Every write is answered, taken as it was or not, so every client ends on the truth.
    // (The answer to a write taken as it was leaves after the listener returns: waited for.)
    EXPECT_TRUE(
        WaitUntil([&] { return kessa::GetEntryVersion(station.GetHandle()) != after_write; }));
    ASSERT_TRUE(h.Read("alliance/station")->IsDouble());
    EXPECT_EQ(*h.Read("alliance/station")->GetDouble(), row.entry);
    // The colour write that followed pushes the id formed from the station in force.
    int expected = row.id >= 0 ? row.id : (row.red ? 0 : 3) + static_cast<int>(row.entry) - 1;
    EXPECT_EQ(LastStationId(h), expected);
  }
}

TEST(Alliance, ColourRepeatsStillPushAndOtherTypesAreWrittenBack) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  h.WriteBool("alliance/red?", true);
  h.WriteBool("alliance/red?", true);
  h.Sync();
  EXPECT_EQ(StationIdCalls(h), 2u);
  EXPECT_EQ(LastStationId(h), 0);
  h.ClearCalls();
  h.WriteString("alliance/red?", "blue");
  h.WriteDouble("alliance/station", std::nan(""));
  h.Sync();
  EXPECT_EQ(StationIdCalls(h), 0u);
  ASSERT_TRUE(WaitUntil([&] { return h.Read("alliance/red?")->IsBoolean(); }));
  EXPECT_TRUE(*h.Read("alliance/red?")->GetBoolean());
  EXPECT_EQ(*h.Read("alliance/station")->GetDouble(), 1.0);
}

TEST(Rate, ClampTable) {
  ExtensionHarness h;
  ASSERT_EQ(h.Init(), 0);
  struct Row {
    const char* what;
    std::shared_ptr<const kessa::Value> value;
    double entry;  // what "timing_hz" reads afterwards
  };
  const Row rows[] = {
      {"0", kessa::MakeDouble(0), 1},
      {"0.5", kessa::MakeDouble(0.5), 1},
      {"-inf", kessa::MakeDouble(-kInf), 1},
      {"-0", kessa::MakeDouble(-0.0), 1},
      {"250", kessa::MakeDouble(250), 100},
      {"+inf", kessa::MakeDouble(kInf), 100},
      {"exactly 1", kessa::MakeDouble(1), 1},
      {"exactly 100", kessa::MakeDouble(100), 100},
      {"60", kessa::MakeDouble(60), 60},
      {"fraction", kessa::MakeDouble(12.5), 12.5},
      {"nan keeps 12.5", kessa::MakeDouble(std::nan("")), 12.5},
      {"string keeps 12.5", kessa::MakeString("fast"), 12.5},
      {"boolean keeps 12.5", kessa::MakeBoolean(true), 12.5},
  };
  kessa::Entry rate = h.ClientEntry("timing_hz");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kessa::SetEntryTypeValue(rate.GetHandle(), row.value);
    uint64_t after_write = kessa::GetEntryVersion(rate.GetHandle());
    h.Sync();  // flushes the write and waits until it was handled
    EXPECT_TRUE(WaitUntil(
        [&] { return kessa::GetEntryVersion(rate.GetHandle()) != after_write; }));  // answered
    ASSERT_TRUE(rate.GetValue()->IsDouble());
    EXPECT_EQ(*rate.GetValue()->GetDouble(), row.entry);
  }
  EXPECT_TRUE(h.ListenerCalls().empty());  // the rate never pushes anything itself
}

}  // namespace
