// Reads the trace that vexa-sim writes with --trace, for tests: a malformed line is a failure.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "trace_format.h"

namespace testing_support {

using TraceLine = vexa_sim::TraceRecord;

// Every complete line of the file. A last line still being written (no line break yet) is
// left for the next read.
std::vector<TraceLine> ReadTrace(const std::string& path);

// The last value written for each host function that takes one.
std::map<std::string, std::string> LastHostValues(const std::string& path);

}  // namespace testing_support
