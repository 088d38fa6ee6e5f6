// `telvane list` and `estop --all` with several simulators on one broker, each in its own
// namespace, one of them stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include "broker.h"
#include "process.h"
#include "telvane_run.h"
#include "trace_reader.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::LastHostValues;
using testing_support::Process;
using testing_support::RunTelvane;
using testing_support::TempDir;
using testing_support::WaitUntil;

// Order matters: the list checks need lab1 enabled, "gone" stopped and no e-stop sent yet, so
// `estop --all` comes last and is judged by what each simulator's host recorded.
TEST(FleetTest, ListShowsEveryNamespaceAndEstopAllStopsEveryRunningOne) {
  TempDir dir;
  Broker broker;
  const std::vector<std::string> namespaces = {"", "lab1", "room/b", "gone"};
  // Declared after the broker and the folder, so that it is destroyed before them, also when an
  // ASSERT returns early.
  std::map<std::string, std::unique_ptr<Process>> sims;
  // The slash in "room/b" would name a subfolder, so it becomes an underscore; the empty namespace
  // gives "trace-.jsonl".
  auto trace = [&](const std::string& ns) {
    return dir.path() + "/trace-" + (ns == "room/b" ? "room_b" : ns) + ".jsonl";
  };
  std::map<std::string, std::string> env = {{"KESSA_URL", broker.url()}, {"KESSA_NAMESPACE", ""}};
  for (const auto& ns : namespaces) {
    sims[ns] = testing_support::StartSim(broker.url(), ns, trace(ns), dir);
    // A copy, so that `env` keeps its empty namespace. The status run holds the loop until this
    // simulator answers; a later list could otherwise miss it.
    auto with_ns = env;
    with_ns["KESSA_NAMESPACE"] = ns;
    ASSERT_EQ(RunTelvane({"--timeout", "10", "status"}, with_ns, dir).status, 0) << ns;
  }
  env["KESSA_NAMESPACE"] = "lab1";  // list and estop --all look at every namespace whatever it is
  ASSERT_EQ(RunTelvane({"enable"}, env, dir).status, 0);
  sims["gone"]->Stop(SIGTERM, std::chrono::milliseconds(5000));

  auto list = RunTelvane({"list"}, env, dir);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("NAMESPACE"), std::string::npos) << list.out;
  const std::pair<const char*, const char*> rows[] = {{"(none)", "yes       teleop no"},
                                                      {"gone", "no "},
                                                      {"lab1", "yes       teleop yes"},
                                                      {"room/b", "yes       teleop no"}};
  for (auto [ns, state] : rows) {
    // Pads the name to the 21-column field: "lab1" gets 17 spaces. A name longer than 21 would
    // wrap the unsigned subtraction.
    std::string row = std::string(ns) + std::string(21 - std::string(ns).size(), ' ') + state;
    EXPECT_NE(list.out.find(row), std::string::npos) << row << " in\n" << list.out;
  }
  auto json = RunTelvane({"list", "--json"}, env, dir);
  // A match at position 0 pins the start of the output: the default namespace comes first, as an
  // empty string and not the table's "(none)".
  EXPECT_EQ(
      json.out.rfind("{\"schema\":\"telvane.list/1\",\"simulators\":[{\"namespace\":\"\",", 0), 0u)
      << json.out;
  EXPECT_NE(
      json.out.find("{\"namespace\":\"room/b\",\"alive\":true,\"liveness\":\"running\","
                    "\"mode\":\"teleop\",\"enabled\":false,\"estop\":false,\"station_id\":0}"),
      std::string::npos)
      << json.out;

  // A stray --ns (one that names no simulator) holds up no stop: it is said and left out.
  auto stop = RunTelvane({"--ns", "lab10", "estop", "--all"}, env, dir);
  // A stopped simulator does not make the command fail.
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_NE(stop.out.find("gone: not running"), std::string::npos) << stop.out;
  EXPECT_EQ(stop.err, "telvane: --all stops every namespace; --ns ignored\n");
  // "gone" is left out, as its process has ended. The traces are polled because other processes
  // write them; lab1's is the one where enabled has to fall back from 1.
  for (const auto& ns : {"", "lab1", "room/b"}) {
    EXPECT_TRUE(WaitUntil([&] {
      auto host = LastHostValues(trace(ns));
      return host["VEXA_SetDriverStationEStop"] == "1" &&
             host["VEXA_SetDriverStationEnabled"] == "0";
    })) << ns;
  }
  for (auto& [ns, sim] : sims) sim->Stop(SIGTERM, std::chrono::milliseconds(5000));
}

}  // namespace
