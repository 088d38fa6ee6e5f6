// The telvane command's exit statuses against a real broker with logins and the shipped ACL,
// and vexa-sim with the extension: what a script can rely on.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "access_config.h"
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
using testing_support::WriteSecretFile;

// Checks telvane from the outside, as a script sees it: each test runs the built command as a
// child process and compares its exit code and both output streams with a table row. The fixture
// gives each test its own broker, password files and one simulator in the empty namespace, whose
// calls to the host go to a trace file. Rows share that simulator and broker, so what one command
// changes is what the next one finds. The first test ends by reading the trace, which ties the
// answers to what the host was really told.
class ExitStatusTest : public ::testing::Test {
 protected:
  // The order counts: the simulator is handed the path of its password file and the broker's URL,
  // so both must exist before it starts.
  void SetUp() override {
    WriteSecretFile(sim_password_, std::string(testing_support::kSimPassword) + "\n");
    WriteSecretFile(alice_password_, "alice-pw\n");
    WriteSecretFile(bob_password_, "bob-pw\n");
    // Differs from Alice's real password, so a login under her name with this file is one the
    // broker turns down.
    WriteSecretFile(wrong_password_, "not-alice-pw\n");
    broker_ = std::make_unique<Broker>(testing_support::MakeAccessConfig(dir_));
    sim_ = testing_support::StartSim(
        broker_->url(), "", trace_, dir_,
        {{"KESSA_USERNAME", "sim"}, {"KESSA_PASSWORD_FILE", sim_password_}});
  }
  // Runs before the members are destroyed, so the simulator gets its SIGTERM and up to five
  // seconds to end while the broker is still there.
  void TearDown() override { sim_->Stop(SIGTERM, std::chrono::milliseconds(5000)); }

  // Alice, an operator, unless the case logs in otherwise.
  std::map<std::string, std::string> Env() {
    // The empty namespace is the one SetUp starts the simulator in. Rows change the login, the
    // broker or the namespace with options, which must win over these variables for their
    // expectations to hold.
    return {{"KESSA_URL", broker_->url()},
            {"KESSA_NAMESPACE", ""},
            {"KESSA_USERNAME", "alice"},
            {"KESSA_PASSWORD_FILE", alice_password_}};
  }

  // Declared first because the initializers below call its path(). Members are destroyed in
  // reverse order, so the simulator and the broker go before the folder that holds their files.
  TempDir dir_;
  std::string trace_ = dir_.path() + "/trace.jsonl";
  std::string sim_password_ = dir_.path() + "/sim.pw";
  std::string alice_password_ = dir_.path() + "/alice.pw";
  std::string bob_password_ = dir_.path() + "/bob.pw";
  std::string wrong_password_ = dir_.path() + "/wrong.pw";
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Process> sim_;
};

// The rows pin the meaning of each status: 0 for done, 2 for a command line that is wrong, 3 for a
// value the simulator refused or changed, 4 for no simulator running, 5 for a broker that cannot
// be reached or refuses the login or the write.
TEST_F(ExitStatusTest, EachOutcomeHasItsOwnStatus) {
  // Held where nothing can listen: a connection there is refused, whoever else runs.
  testing_support::PortHold nobody(testing_support::PortHold::Sharing::kNobody);
  const std::string no_broker = "mqtt://127.0.0.1:" + std::to_string(nobody.port());
  // In this order: each case starts from the state the ones before it left.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;  // on standard output for 0, on standard error otherwise; the other is empty
  } cases[] = {
      {{"--timeout", "10", "status"}, 0, "simulator: running"},
      {{"enable"}, 0, "enabled"},
      {{"enable"}, 0, "enabled"},  // already in force: the simulator still answers
      {{"estop"}, 0, "e-stopped"},
      {{"enable"}, 3, "refused: the emergency stop is set"},
      {{"clear-estop"}, 0, "the robot stays disabled"},
      {{"station", "7"}, 3, "clamped: station 7 is outside 1 to 3; in force: station 3"},
      {{"station", "2.5"}, 0, "station 2.5"},
      {{"rate", "0.5"}, 3, "in force: 1"},
      {{"rate", "60"}, 0, "rate 60"},
      {{"mode", "auto"}, 0, "mode auto"},
      {{"alliance", "blue"}, 0, "alliance blue"},
      {{"--ns", "nobody", "--timeout", "0.3", "enable"}, 4, "no simulator is running"},
      {{"--ns", "nobody", "--timeout", "0.3", "estop"}, 4, "will start e-stopped"},
      {{"--ns", "nobody", "--username", "bob", "--password-file", bob_password_, "clear-estop"},
       5,
       "did not remove the e-stop kept for mqtt://127.0.0.1:"},
      {{"--ns", "nobody", "clear-estop"}, 0, "the e-stop kept on the broker is removed"},
      // Bob may not ask: the simulator's beat of every second shows that it runs.
      {{"--username", "bob", "--password-file", bob_password_, "status"}, 0, "simulator: running"},
      {{"--password-file", wrong_password_, "enable"}, 5, "refused the login"},
      {{"--username", "bob", "--password-file", bob_password_, "estop"},
       5,
       "the broker refused the write to mode/estop?"},
      {{"--url", no_broker, "--timeout", "0.3", "status"}, 5, "cannot reach the broker"},
      {{"mode", "sideways"}, 2, "mode must be auto, teleop or test"},
      {{"station", "many"}, 2, "station must be a number"},
      {{"station"}, 2, "takes one argument"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"--timeout", "soon", "status"}, 2, "--timeout"},
      {{"--all", "enable"}, 2, "--all does not apply"},
      {{"--url", "http://127.0.0.1", "status"}, 2, "--url: 'http://127.0.0.1'"},
      {{}, 2, "no command"},
      {{"--help"}, 0, "Exit status:"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto run = RunTelvane(c.args, Env(), dir_);
    EXPECT_EQ(run.status, c.status) << line << "\n" << run.out << run.err;
    // Status alone picks the stream. A clamped station therefore speaks on standard error with
    // status 3, even though a value, station 3, is now in force.
    const std::string& said = c.status == 0 ? run.out : run.err;
    EXPECT_NE(said.find(c.says), std::string::npos) << line << "said: " << said;
    EXPECT_EQ(c.status == 0 ? run.err : run.out, "") << line << "on the wrong stream";
    // The passwords written out in SetUp end in "-pw" while their files end in ".pw", so a message
    // may name a password file without failing here.
    EXPECT_EQ(run.err.find("-pw"), std::string::npos) << "a password was echoed: " << run.err;
  }
  // What the host was told agrees with the answers: blue 2.5 is blue2 (id 4), auto, disabled.
  ASSERT_TRUE(testing_support::WaitForTraceToCatchUp(trace_));
  // The simulator writes the trace from its own process, so it is read only after the wait above;
  // sooner, the last commands could be missing.
  auto host = LastHostValues(trace_);
  // Station 2.5 selects station 2, and the blue ids follow red's 0 to 2, which gives 3 + (2 - 1) =
  // 4.
  EXPECT_EQ(host["VEXA_SetDriverStationAllianceStationId"], "4");
  EXPECT_EQ(host["VEXA_SetDriverStationAutonomous"], "1");
  // The e-stop ended the earlier enable, the next enable was refused, and clear-estop does not
  // enable again. The later enable commands went to another namespace or failed to log in.
  EXPECT_EQ(host["VEXA_SetDriverStationEnabled"], "0");
  // Bob's e-stop comes after the clear-estop, so a 0 here also shows that his refused write never
  // reached the host.
  EXPECT_EQ(host["VEXA_SetDriverStationEStop"], "0");
}

// With --json every line on either stream is one document naming its schema; with --quiet
// nothing but errors is said.
TEST_F(ExitStatusTest, JsonDocumentsNameTheirSchemaAndQuietSaysOnlyErrors) {
  // Waits up to ten seconds for the simulator to be running, since the first row below has no
  // longer timeout of its own.
  ASSERT_EQ(RunTelvane({"--timeout", "10", "status"}, Env(), dir_).status, 0);
  const std::string result = "{\"schema\":\"telvane.result/1\",";
  const std::string error = "{\"schema\":\"telvane.error/1\",";
  // These rows build on each other too: the second enable is refused because of the estop before
  // it, and the quiet clear-estop near the end lifts what `estop --all` set. Text that ends in
  // "}\n" also pins the end of the document.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;  // as in EachOutcomeHasItsOwnStatus
  } cases[] = {
      {{"--json", "enable"},
       0,
       result + "\"command\":\"enable\",\"entry\":\"mode/enabled?\",\"in_force\":true,"
                "\"result\":\"enabled\"}\n"},
      {{"--json", "estop"}, 0, "\"entry\":\"mode/estop?\",\"in_force\":true,"},
      {{"--json", "enable"},
       3,
       error + "\"status\":3,\"error\":\"refused: the emergency stop is set"},
      {{"--json", "clear-estop"}, 0, "\"in_force\":false,"},
      {{"--json", "station", "7"},
       3,
       "in force: station 3\",\"command\":\"station\",\"entry\":\"alliance/station\","
       "\"in_force\":3}\n"},
      {{"--json", "status"},
       0,
       "{\"schema\":\"telvane.status/1\",\"namespace\":\"\",\"alive\":true,\"liveness\":"
       "\"running\",\"host\":{"},
      {{"--json", "list"},
       0,
       "{\"schema\":\"telvane.list/1\",\"simulators\":[{\"namespace\":\"\",\"alive\":true,"
       "\"liveness\":\"running\","},
      {{"--json", "estop", "--all"},
       0,
       "{\"schema\":\"telvane.estop-all/1\",\"namespace\":\"\",\"result\":\"e-stopped\","
       "\"liveness\":\"running\"}\n"},
      {{"--json", "--username", "bob", "--password-file", bob_password_, "estop"},
       5,
       error + "\"status\":5,\"error\":\"the broker refused the write to mode/estop? (reason "
               "0x87: not authorised)\",\"command\":\"estop\",\"entry\":\"mode/estop?\","
               "\"liveness\":\"running\"}\n"},
      {{"--json", "--ns", "nobody", "--timeout", "0.3", "enable"},
       4,
       error + "\"status\":4,\"error\":\"no simulator is running"},
      {{"--json", "--ns", "nobody", "--timeout", "0.3", "estop"},
       4,
       "the simulator will start e-stopped\",\"command\":\"estop\",\"entry\":\"mode/estop?\","
       "\"liveness\":\"not running\"}\n"},
      {{"--json", "--ns", "nobody", "clear-estop"},
       0,
       result + "\"command\":\"clear-estop\",\"entry\":\"mode/estop?\",\"in_force\":null,"
                "\"result\":\"not running: the e-stop kept on the broker is removed; the "
                "simulator will start without it\",\"liveness\":\"not running\"}\n"},
      {{"--json", "--password-file", wrong_password_, "status"},
       5,
       error + "\"status\":5,\"error\":\"the broker"},
      {{"--json", "mode", "sideways"}, 2, error + "\"status\":2,\"error\":\"mode must be"},
      {{"--quiet", "clear-estop"}, 0, ""},
      {{"--quiet", "status"}, 0, ""},
      {{"--quiet", "station", "9"}, 3, "telvane: clamped: station 9"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto run = RunTelvane(c.args, Env(), dir_);
    EXPECT_EQ(run.status, c.status) << line << "\n" << run.out << run.err;
    const std::string& said = c.status == 0 ? run.out : run.err;
    EXPECT_NE(said.find(c.says), std::string::npos) << line << "said: " << said;
    EXPECT_EQ(c.status == 0 ? run.err : run.out, "") << line << "on the wrong stream";
    // Only the first argument is looked at, so a row must put --json first to get the document
    // checks, and no row in this table may be empty.
    bool json = c.args[0] == "--json";
    // Both streams are walked, though one is expected to be empty and then yields no lines.
    for (const std::string* stream : {&run.out, &run.err}) {
      std::istringstream lines(*stream);
      for (std::string doc; std::getline(lines, doc);) {
        if (!json) continue;
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test. Splitting at newlines means a document spread over several lines fails
        // it.
        EXPECT_EQ(doc.rfind("{\"schema\":\"telvane.", 0), 0u) << line << ": " << doc;
        EXPECT_EQ(doc.back(), '}') << line << ": " << doc;
      }
    }
  }
}

}  // namespace
