// Judges the control table as a client reads it against what the host was told.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kessa/table.h"

namespace testing_support {

// Keys of the control table below "sim/DS_CONTROL/".
extern const char* const kControlBooleans[6];
extern const char* const kControlNumbers[2];

// Every way in which `table` (payloads by key below "sim/DS_CONTROL/") is not a state the rules
// accept, or differs from `host` (LastHostValues of the trace); empty when it is sound.
std::vector<std::string> TableProblems(const std::map<std::string, std::string>& table,
                                       const std::map<std::string, std::string>& host);

// The control table that a client connecting now to the broker on `port` reads, by key below
// "sim/DS_CONTROL/" (the namespace, if any, before it).
std::map<std::string, std::string> ReadControlTable(int port, const std::string& ns = "");

// Waits (bounded) until a client of the broker on `port` reads a sound table that the trace
// at `trace_path` agrees with and that holds `expected` (a subset, by key); on a timeout says
// what it read instead.
::testing::AssertionResult TableSettles(int port, const std::string& trace_path,
                                        const std::map<std::string, std::string>& expected = {});

// A quiet client instance of the store on `url` that shares the table "sim", as telvane's is,
// connected and with the broker's replay in (else a test failure, and null).
std::unique_ptr<kessa::OwnedInstance> TableClient(const std::string& url);

}  // namespace testing_support
