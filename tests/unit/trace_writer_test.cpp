// The trace file's bound: a flood of setters and ticks fills it to the limit and no further,
// in whole lines, and its last tenth holds the setters only.
#include "trace_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "process.h"
#include "trace_format.h"
#include "vexa/vexa.h"

namespace {

TEST(TraceWriter, AFloodStopsAtTheLimitKeepingTheSettersLast) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/trace.jsonl";
  constexpr uint64_t kLimit = 1 << 20;
  vexa_sim::TraceWriter writer;
  ASSERT_EQ(writer.Start(path, kLimit), "");
  // About 60 bytes a line: twice the limit in calls, half of them the tick's.
  for (int i = 0; i < 20000; ++i) {
    VEXA_SetDriverStationAllianceStationId(i % 2);
    VEXA_SetDriverStationMatchTime(i);
    VEXA_NotifyDriverStationNewData();
  }
  writer.Stop();

  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  ASSERT_GT(all.size(), kLimit / 10 * 9) << "the limit was not reached";
  EXPECT_LE(all.size(), kLimit);
  ASSERT_EQ(all.back(), '\n') << "the trace ends in half a line";
  size_t offset = 0, lines = 0, ticks_in_last_tenth = 0, setters_in_last_tenth = 0;
  std::istringstream stream(all);
  for (std::string line; std::getline(stream, line); offset += line.size() + 1) {
    auto record = vexa_sim::ParseTraceLine(line);
    ASSERT_TRUE(record.has_value()) << line;
    ++lines;
    if (offset < kLimit / 10 * 9 + 4096) continue;  // the batch that crossed nine tenths
    if (record->fn == "VEXA_SetDriverStationAllianceStationId") {
      ++setters_in_last_tenth;
    } else {
      ++ticks_in_last_tenth;
    }
  }
  EXPECT_GT(setters_in_last_tenth, 1000u);
  EXPECT_EQ(ticks_in_last_tenth, 0u) << "of " << lines << " lines";
}

}  // namespace
