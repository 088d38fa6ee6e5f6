// Reads the JSON-lines trace that vexa-sim writes with --trace.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct TraceLine {
  int64_t t_ns = 0;
  std::string fn;
  std::string value;  // as written; empty for the notice
};

// Every complete line of the file; a malformed line is a test failure. A last line still
// being written (no line break yet) is left for the next read.
std::vector<TraceLine> ReadTrace(const std::string& path);

// The last value written for each host function that takes one.
std::map<std::string, std::string> LastHostValues(const std::string& path);

}  // namespace testing_support
