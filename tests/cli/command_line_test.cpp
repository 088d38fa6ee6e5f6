// The telvane command's and vexa-sim's conventions that need no simulator: --version, help,
// the bounds on durations and option values, JSON errors, --quiet and the stream rule (results
// on standard output, everything else on standard error), and --timeout holding against a
// broker that never answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

#include "kessa/version.h"
#include "process.h"
#include "telvane_run.h"
#include "unanswering_peers.h"
#include "wait.h"

namespace {

using testing_support::Process;
using testing_support::RefusingPort;
using testing_support::RunTelvane;
using testing_support::SilentPeer;
using testing_support::TempDir;

TEST(CommandLineTest, EachLineGoesToItsStreamWithItsStatus) {
  TempDir dir;
  RefusingPort refusing;
  const std::string nobody = "mqtt://127.0.0.1:" + std::to_string(refusing.port());
  const std::string version = std::string("telvane ") + KESSA_VERSION + "\n";
  enum Stream { kOut, kErr };
  const struct {
    std::vector<std::string> args;
    int status;
    Stream stream;     // where it is said; the other stream stays empty
    std::string says;  // found in that stream
  } cases[] = {
      {{"--version"}, 0, kOut, version},
      {{"--version", "--quiet"}, 0, kOut, version},
      {{"help"}, 0, kOut, "usage: telvane [OPTIONS] COMMAND"},
      {{"--help"}, 0, kOut, "Exit status:"},
      {{"help", "station"}, 0, kOut, "usage: telvane station N"},
      {{"station", "--help"}, 0, kOut, "usage: telvane station N"},
      {{"help", "match"}, 0, kOut, "--timeout bounds each write's answer"},
      {{"help", "frobnicate"}, 2, kErr, "there is no command 'frobnicate'"},
      {{"help", "station", "rate"}, 2, kErr, "'help' takes at most one command"},
      // Durations: out of range, not finite or not a number; 1e10 once overflowed the clock.
      {{"--timeout", "1e10", "status"}, 2, kErr, "--timeout '1e10' is not a number of seconds"},
      {{"--timeout", "86401", "status"}, 2, kErr, "from 0 to 86400"},
      {{"--timeout", "inf", "status"}, 2, kErr, "--timeout 'inf'"},
      {{"--timeout", "nan", "status"}, 2, kErr, "--timeout 'nan'"},
      {{"--timeout", "-1", "status"}, 2, kErr, "--timeout '-1'"},
      {{"match", "--auto", "1e300"}, 2, kErr, "--auto '1e300'"},
      {{"match", "--teleop=1e19"}, 2, kErr, "--teleop '1e19'"},
      // An empty value is a script's unset variable, not the default.
      {{"--ns", "", "enable"}, 2, kErr, "--ns is given an empty value"},
      {{"--ns=", "status"}, 2, kErr, "--ns is given an empty value"},
      {{"--url", "", "status"}, 2, kErr, "--url is given an empty value"},
      {{"--username", "", "estop"}, 2, kErr, "--username is given an empty value"},
      // A stop goes ahead whatever detail of its command line does not fit, and says what it
      // left out (the broker then decides: here it cannot be reached).
      {{"estop", "now", "--teleop", "5", "--timeout", "x"},
       5,
       kErr,
       "telvane: 'estop' takes no argument; 'now' ignored, stopping anyway\n"
       "telvane: --teleop does not apply to 'estop'; ignored, stopping anyway\n"
       "telvane: --timeout 'x' is not a number of seconds from 0 to 86400; the default of 3 s "
       "is used, stopping anyway\n"},
      {{"--ns", "", "--timeout", "0.3", "estop", "--all"},
       5,
       kErr,
       "telvane: --all stops every namespace; --ns ignored\ntelvane: cannot"},
      {{"--timeout", "0.3", "--json", "disable", "--all"},
       5,
       kErr,
       "{\"schema\":\"telvane.error/1\",\"status\":0,\"error\":\"--all applies to 'estop' only"},
      // ... but a command that could change more than a stop is refused for them.
      {{"enable", "now"}, 2, kErr, "'enable' takes no argument"},
      {{"--ns", "", "estop"}, 2, kErr, "--ns is given an empty value"},
      // Errors as JSON when JSON is asked for, also of a command line that does not parse.
      {{"--json", "frobnicate"},
       2,
       kErr,
       "{\"schema\":\"telvane.error/1\",\"status\":2,\"error\":\"unknown command 'frobnicate'"},
      {{"--json", "--url", nobody, "--timeout", "0.3", "enable"},
       5,
       kErr,
       "{\"schema\":\"telvane.error/1\",\"status\":5,\"error\":\"cannot reach the broker"},
      {{"--quiet", "--url", nobody, "--timeout", "0.3", "status"},
       5,
       kErr,
       "telvane: cannot reach the broker"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "'" + a + "' ";
    auto run = RunTelvane(c.args, {{"KESSA_URL", nobody}, {"KESSA_NAMESPACE", ""}}, dir);
    EXPECT_EQ(run.status, c.status) << line << "\n" << run.out << run.err;
    const std::string& said = c.stream == kOut ? run.out : run.err;
    const std::string& other = c.stream == kOut ? run.err : run.out;
    EXPECT_NE(said.find(c.says), std::string::npos) << line << "said: " << said;
    EXPECT_EQ(other, "") << line << "on the wrong stream";
  }
}

TEST(CommandLineTest, VexaSimSaysTheSameVersion) {
  TempDir dir;
  Process sim({VEXA_SIM_PATH, "--version"}, {{"VEXA_EXTENSIONS", ""}}, dir.path() + "/sim");
  auto status = sim.Wait(testing_support::kDefaultWait);
  ASSERT_TRUE(status && WIFEXITED(*status)) << sim.Stderr();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << sim.Stderr();
  EXPECT_EQ(sim.Stdout(), std::string("vexa-sim ") + KESSA_VERSION + "\n");
}

// A broker whose port takes no connection at all: the store's connect hangs in the kernel,
// and without the watchdog the command hung in its teardown long after --timeout.
TEST(CommandLineTest, TimeoutEndsTheCommandWhenTheBrokerNeverAnswers) {
  TempDir dir;
  SilentPeer black_hole;
  const std::vector<std::string> commands[] = {{"status"}, {"enable"},         {"estop"},
                                               {"list"},   {"estop", "--all"}, {"match"}};
  for (bool json : {false, true}) {
    for (const auto& command : commands) {
      std::vector<std::string> args = {
          "--url", "mqtt://127.0.0.1:" + std::to_string(black_hole.port()), "--timeout", "0.5"};
      if (json) args.push_back("--json");
      args.insert(args.end(), command.begin(), command.end());
      auto run = RunTelvane(args, {{"KESSA_NAMESPACE", ""}}, dir);
      EXPECT_EQ(run.status, 5) << command[0] << " did not end by itself in time: " << run.err;
      EXPECT_NE(run.err.find("cannot reach the broker"), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "") << command[0];
      // The watchdog's own word too, if it had to say one.
      std::istringstream lines(run.err);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind(json ? "{\"schema\":\"telvane.error/1\"," : "telvane: ", 0), 0u)
            << command[0] << ": " << line;
      }
    }
  }
}

}  // namespace
