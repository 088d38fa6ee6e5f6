// Reads the trace that vexa-sim writes with --trace, for tests: a malformed line is a failure.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "trace_format.h"
#include "wait.h"

namespace testing_support {

using TraceLine = vexa_sim::TraceRecord;

// Every complete line of the file. A last line still being written (no line break yet) is
// left for the next read.
std::vector<TraceLine> ReadTrace(const std::string& path);

// The last value written for each host function that takes one.
std::map<std::string, std::string> LastHostValues(const std::string& path);

// The last value of one driver-station setter, named without its prefix ("EStop" for
// VEXA_SetDriverStationEStop); empty if it was never called.
std::string HostValue(const std::string& path, const char* setter);

// The last value of one driver-station setter, named without its prefix ("EStop" for
// VEXA_SetDriverStationEStop); empty if it was never called.
std::string LastDriverStationValue(const std::string& path, const char* setter);

// vexa-sim writes its trace in batches, some tens of milliseconds after the calls. Waits until
// the trace of a running vexa-sim holds every call made before this one: a line of a later
// call is in the file (the tick's notices come at least once a second), and lines are written
// in call order. A test calls it before it reads once what the host was told so far, above
// all before it checks that something never reached the host.
bool WaitForTraceToCatchUp(const std::string& path,
                           std::chrono::milliseconds timeout = kDefaultWait);

}  // namespace testing_support
