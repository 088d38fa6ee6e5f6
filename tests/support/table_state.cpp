/*
 * Checks that a control table retained by an MQTT broker is consistent in itself and agrees with
 * the last values the host was given. The snapshot is keyed by topic below the control root, and
 * one pure check turns it and the host's values into a list of complaints, where an empty list
 * means agreement. The settling helper repeats read and check until nothing is left to complain
 * about or the wait ends. A separate helper connects a store client for tests that act on the
 * table themselves.
 */
#include "table_state.h"

#include <charconv>
#include <optional>

#include "raw_client.h"
#include "trace_reader.h"
#include "wait.h"

namespace testing_support {

const char* const kControlBooleans[6] = {"mode/teleop?",  "mode/auto?",  "mode/test?",
                                         "mode/enabled?", "mode/estop?", "alliance/red?"};
const char* const kControlNumbers[2] = {"timing_hz", "alliance/station"};

namespace {

// The whole payload must be a number: from_chars stops at the first character it can't use, so
// "50x" parses as 50 but leaves ptr short of the end and is rejected.
std::optional<double> Number(const std::string& payload) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), d);
  if (payload.empty() || ec != std::errc() || ptr != payload.data() + payload.size()) {
    return std::nullopt;
  }
  return d;
}

std::string Get(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "<none>" : it->second;
}

}  // namespace

std::vector<std::string> TableProblems(const std::map<std::string, std::string>& table,
                                       const std::map<std::string, std::string>& host) {
  std::vector<std::string> problems;
  auto complain = [&](const std::string& what) { problems.push_back(what); };
  for (const char* key : kControlBooleans) {
    std::string v = Get(table, key);
    if (v != "true" && v != "false") complain(std::string(key) + " = " + v);
  }
  int modes = (Get(table, "mode/teleop?") == "true") + (Get(table, "mode/auto?") == "true") +
              (Get(table, "mode/test?") == "true");
  if (modes != 1) complain(std::to_string(modes) + " modes selected");
  if (Get(table, "mode/estop?") == "true" && Get(table, "mode/enabled?") != "false") {
    complain("enabled while e-stopped");
  }
  auto rate = Number(Get(table, "timing_hz"));
  auto station = Number(Get(table, "alliance/station"));
  if (!rate || *rate < 1 || *rate > 100) complain("timing_hz = " + Get(table, "timing_hz"));
  if (!station || *station < 1 || *station > 3) {
    complain("alliance/station = " + Get(table, "alliance/station"));
  }
  // The host comparison needs a well-formed table: below, station is dereferenced without another
  // test.
  if (!problems.empty()) return problems;

  // What the host was told; before the first push the host keeps its own start values, which
  // the start values of the table equal.
  auto told = [&](const char* fn, const char* start) {
    auto it = host.find(fn);
    return it == host.end() ? std::string(start) : it->second;
  };
  auto flag = [](const std::string& b) { return b == "true" ? "1" : "0"; };
  const std::pair<const char*, const char*> flags[] = {
      {"VEXA_SetDriverStationAutonomous", "mode/auto?"},
      {"VEXA_SetDriverStationTest", "mode/test?"},
      {"VEXA_SetDriverStationEnabled", "mode/enabled?"},
      {"VEXA_SetDriverStationEStop", "mode/estop?"}};
  for (auto [fn, key] : flags) {
    if (told(fn, "0") != flag(Get(table, key))) {
      complain(std::string(key) + " = " + Get(table, key) + " but the host has " + told(fn, "0"));
    }
  }
  // Red stations 1 to 3 give ids 0 to 2, blue ones 3 to 5: blue station 2 is 3 + 2 - 1 = 4.
  int id = (Get(table, "alliance/red?") == "true" ? 0 : 3) + static_cast<int>(*station) - 1;
  if (told("VEXA_SetDriverStationAllianceStationId", "0") != std::to_string(id)) {
    complain("station " + Get(table, "alliance/station") + ", red? " + Get(table, "alliance/red?") +
             " but the host has id " + told("VEXA_SetDriverStationAllianceStationId", "0"));
  }
  return problems;
}

std::map<std::string, std::string> ReadControlTable(int port, const std::string& ns) {
  std::string root = (ns.empty() ? "" : ns + "/") + "sim/DS_CONTROL/";
  std::map<std::string, std::string> table;
  for (const auto& [topic, payload] : RetainedSnapshot(port, root + "#")) {
    table[topic.substr(root.size())] = payload;
  }
  return table;
}

::testing::AssertionResult TableSettles(int port, const std::string& trace_path,
                                        const std::map<std::string, std::string>& expected) {
  // Replaced on each round, so a failure prints only what was still wrong at the last look. A
  // change landing between the table read and the trace read is a passing mismatch that the next
  // round clears.
  std::vector<std::string> problems;
  bool ok = WaitUntil([&] {
    auto table = ReadControlTable(port);
    problems = TableProblems(table, LastHostValues(trace_path));
    for (const auto& [key, value] : expected) {
      std::string got = Get(table, key);
      if (got != value) problems.push_back(key + " = " + got + ", expected " + value);
    }
    return problems.empty();
  });
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ::testing::PrintToString(problems);
}

std::unique_ptr<kessa::OwnedInstance> TableClient(const std::string& url) {
  kessa::InstanceOptions options;
  options.role = kessa::InstanceRole::kClient;
  options.report_to_stderr = false;
  auto client = std::make_unique<kessa::OwnedInstance>(url, options);
  client->get().GetTable("sim");
  // ADD_FAILURE marks the test failed but doesn't end it, so the caller must check for null before
  // using the client.
  if (!kessa::WaitForConnection(client->handle(), kDefaultWait)) {
    ADD_FAILURE() << "the client did not connect to " << url;
    return nullptr;
  }
  return client;
}

}  // namespace testing_support
