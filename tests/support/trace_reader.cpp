/*
 * Reduces a trace to the last value per host function, rereading the file from its start on each
 * lookup, and polls a growing trace for a recent enough line.
 */
#include "trace_reader.h"

#include <gtest/gtest.h>

namespace testing_support {

std::vector<TraceLine> ReadTrace(const std::string& path) {
  std::streamoff offset = 0;
  size_t malformed = 0;
  auto lines = vexa_sim::ReadTraceFrom(path, offset, &malformed);
  EXPECT_EQ(malformed, 0u) << "malformed lines in " << path;
  return lines;
}

std::map<std::string, std::string> LastHostValues(const std::string& path) {
  std::map<std::string, std::string> last;
  for (const auto& t : ReadTrace(path)) {
    // A line without a value leaves an earlier value of the same function in place.
    if (!t.value.empty()) last[t.fn] = t.value;
  }
  return last;
}

std::string HostValue(const std::string& path, const char* setter) {
  // For an absent setter, operator[] on the temporary map supplies the empty string.
  return LastHostValues(path)[std::string("VEXA_SetDriverStation") + setter];
}

std::string LastDriverStationValue(const std::string& path, const char* setter) {
  return LastHostValues(path)[std::string("VEXA_SetDriverStation") + setter];
}

bool WaitForTraceToCatchUp(const std::string& path, std::chrono::milliseconds timeout) {
  const int64_t now = vexa::MonotonicNowNs();
  // Kept outside the lambda so that the position carries over from one poll to the next.
  std::streamoff offset = 0;
  return WaitUntil(
      [&] {
        for (const auto& line : vexa_sim::ReadTraceFrom(path, offset)) {
          if (line.t_ns >= now) return true;
        }
        return false;
      },
      timeout);
}

}  // namespace testing_support
