// `telvane match` judged by what the host was told (vexa-sim's trace): the phases in order,
// each as long as asked within one tick, and an early end that leaves the robot disabled.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "broker.h"
#include "process.h"
#include "raw_client.h"
#include "telvane_run.h"
#include "trace_reader.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::ReadTrace;
using testing_support::TempDir;
using testing_support::WaitUntil;

constexpr auto kWait = testing_support::kDefaultWait;
constexpr int64_t kTickNs = 20'000'000;  // at the default 50 ticks per second

// What the robot program saw at each push: autonomous and enabled, and when; a push that
// repeats the state before it is left out.
struct Seen {
  int64_t t_ns;
  bool autonomous, enabled;
};
std::vector<Seen> Pushes(const std::string& trace) {
  std::vector<Seen> seen;
  bool autonomous = false;
  for (const auto& line : ReadTrace(trace)) {
    if (line.fn == "VEXA_SetDriverStationAutonomous") autonomous = line.value == "1";
    if (line.fn != "VEXA_SetDriverStationEnabled") continue;
    bool enabled = line.value == "1";
    if (seen.empty() || seen.back().autonomous != autonomous || seen.back().enabled != enabled) {
      seen.push_back({line.t_ns, autonomous, enabled});
    }
  }
  return seen;
}

// `argv` on a pseudo-terminal of its own, with the environment changed by `env` (an empty value
// removes a variable): everything it wrote there, and its exit status (-1 if it had to be
// killed at the timeout).
std::pair<int, std::string> RunOnTerminal(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    vars[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  // Built before the fork: the child only calls execve.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {terminal, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(terminal, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the program's side of the terminal closed with its exit
    seen.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  // The terminal closes a moment before the exit can be waited for.
  bool exited = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()));
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    status = -1;
  }
  close(terminal);
  return {status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, seen};
}

class MatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = testing_support::StartSim(broker_.url(), "", trace_, dir_);
    ASSERT_EQ(testing_support::RunTelvane({"--timeout", "10", "status"}, env_, dir_).status, 0);
  }
  void TearDown() override { sim_->Stop(SIGTERM, std::chrono::milliseconds(5000)); }

  std::unique_ptr<Process> StartMatch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TELVANE_CLI_PATH, "match"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, env_, dir_.path() + "/match");
  }

  TempDir dir_;
  Broker broker_;
  std::string trace_ = dir_.path() + "/trace.jsonl";
  std::map<std::string, std::string> env_ = {{"KESSA_URL", broker_.url()}, {"KESSA_NAMESPACE", ""}};
  std::unique_ptr<Process> sim_;
};

TEST_F(MatchTest, PhasesReachTheHostInOrderAndLastAsLongAsAsked) {
  auto match = StartMatch({"--auto", "0.6", "--pause", "0.3", "--teleop", "0.8"});
  auto status = match->Wait(kWait);
  ASSERT_TRUE(status && WIFEXITED(*status)) << match->Stderr();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << match->Stderr();
  // Not a terminal: one plain line per phase and the result.
  EXPECT_EQ(match->Stdout(),
            "autonomous: 0.6 s\npause: 0.3 s\nteleoperated: 0.8 s\nmatch over: disabled\n");

  ASSERT_TRUE(testing_support::WaitForTraceToCatchUp(trace_));
  auto seen = Pushes(trace_);
  const std::pair<bool, bool> order[] = {{true, false},  {true, true},  {true, false},
                                         {false, false}, {false, true}, {false, false}};
  ASSERT_EQ(seen.size(), std::size(order));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].autonomous, order[i].first) << i;
    EXPECT_EQ(seen[i].enabled, order[i].second) << i;
  }
  auto near = [](int64_t ns, double seconds) {
    return std::abs(ns - static_cast<int64_t>(seconds * 1e9)) <= kTickNs;
  };
  EXPECT_PRED2(near, seen[2].t_ns - seen[1].t_ns, 0.6);  // autonomous, enabled
  EXPECT_PRED2(near, seen[4].t_ns - seen[2].t_ns, 0.3);  // the pause, until teleop's enable
  EXPECT_PRED2(near, seen[5].t_ns - seen[4].t_ns, 0.8);  // teleoperated, enabled
}

TEST_F(MatchTest, WithJsonEachPhaseAndTheEndIsADocument) {
  auto match = StartMatch({"--json", "--auto", "0.2", "--pause", "0", "--teleop", "0"});
  auto status = match->Wait(kWait);
  ASSERT_TRUE(status && WIFEXITED(*status)) << match->Stderr();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << match->Stderr();
  EXPECT_EQ(match->Stdout(),
            "{\"schema\":\"telvane.match/1\",\"phase\":\"autonomous\",\"seconds\":0.2}\n"
            "{\"schema\":\"telvane.match/1\",\"phase\":\"pause\",\"seconds\":0}\n"
            "{\"schema\":\"telvane.match/1\",\"phase\":\"teleoperated\",\"seconds\":0}\n"
            "{\"schema\":\"telvane.match/1\",\"result\":\"match over: disabled\"}\n");
  EXPECT_EQ(match->Stderr(), "");
}

// The countdown is redrawn in place only on a terminal that takes escapes; a dumb one, NO_COLOR
// or JSON get plain lines.
TEST_F(MatchTest, OnATerminalEscapesOnlyWhereTheyAreWelcome) {
  const struct {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    bool escapes;
    const char* says;
  } cases[] = {
      {{{"TERM", "xterm"}, {"NO_COLOR", ""}}, {}, true, "match over: disabled"},
      {{{"TERM", "dumb"}, {"NO_COLOR", ""}}, {}, false, "autonomous: 0.3 s"},
      {{{"TERM", ""}, {"NO_COLOR", ""}}, {}, false, "autonomous: 0.3 s"},
      {{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, {}, false, "autonomous: 0.3 s"},
      {{{"TERM", "xterm"}, {"NO_COLOR", ""}}, {"--json"}, false, "\"phase\":\"autonomous\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TELVANE_CLI_PATH, "match", "--auto",   "0.3",
                                     "--pause",        "0",     "--teleop", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = env_;
    for (const auto& [k, v] : c.env) env[k] = v;
    auto [status, seen] = RunOnTerminal(argv, env);
    std::string what = "TERM=" + c.env.at("TERM") + " NO_COLOR=" + c.env.at("NO_COLOR");
    EXPECT_EQ(status, 0) << what << ": " << seen;
    EXPECT_EQ(seen.find('\033') != std::string::npos, c.escapes) << what << ": " << seen;
    EXPECT_NE(seen.find(c.says), std::string::npos) << what << ": " << seen;
  }
}

TEST_F(MatchTest, AnEstopCtrlCOrAFrozenSimulatorEndsItDisabledWithItsOwnStatus) {
  const struct {
    const char* how;
    int status;
    const char* says;
  } cases[] = {{"estop", 1, "the emergency stop was set"},
               {"estop before it", 1, "refused: the emergency stop is set"},
               {"SIGINT", 130, "interrupted"},
               // Noticed within the simulator's beat, not at the phase's end a minute later.
               {"frozen", 1, "the simulator does not answer (frozen or cut off"}};
  for (const auto& c : cases) {
    const std::string how = c.how;
    if (how == "estop before it") {
      ASSERT_EQ(testing_support::RunTelvane({"estop"}, env_, dir_).status, 0);
    }
    auto match = StartMatch({"--auto", "60"});
    if (how != "estop before it") {
      ASSERT_TRUE(WaitUntil([&] {
        auto seen = Pushes(trace_);
        return !seen.empty() && seen.back().autonomous && seen.back().enabled;
      })) << match->Stderr();
    }
    if (how == "estop") {
      RawClient operator_client(broker_.port(), "");
      ASSERT_TRUE(operator_client.WaitConnected(kWait));
      operator_client.Publish("sim/DS_CONTROL/mode/estop?", "true");
      ASSERT_TRUE(operator_client.WaitUnacknowledgedAtMost(0, kWait));
    } else if (how == "SIGINT") {
      kill(match->pid(), SIGINT);
    } else if (how == "frozen") {
      ASSERT_TRUE(testing_support::Freeze(sim_->pid()));
    }
    auto status = match->Wait(kWait);
    // Thawed, it hears the match's closing disable: a stop, obeyed however late.
    if (how == "frozen") kill(sim_->pid(), SIGCONT);
    ASSERT_TRUE(status && WIFEXITED(*status)) << c.how;
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.how << ": " << match->Stderr();
    // An early end is no result: it goes with the errors.
    EXPECT_NE(match->Stderr().find(c.says), std::string::npos) << match->Stderr();
    EXPECT_EQ(match->Stdout().find("match ended"), std::string::npos) << match->Stdout();
    ASSERT_TRUE(testing_support::WaitForTraceToCatchUp(trace_));
    // Answered, the disable reached the host before its answer did. A thawed simulator reads
    // it only now, and its first ticks may reach the trace before it: that one is waited for.
    auto disabled = [&] { return !Pushes(trace_).back().enabled; };
    if (how == "frozen") {
      EXPECT_TRUE(WaitUntil(disabled)) << c.how;
    } else {
      EXPECT_TRUE(disabled()) << c.how;
    }
    // Only a reset for the next case: a simulator slowed past the half second telvane gives
    // its answer (a sanitizer's build on a machine loaded past its cores) is asked again.
    ASSERT_TRUE(WaitUntil(
        [&] { return testing_support::RunTelvane({"clear-estop"}, env_, dir_).status == 0; }));
  }
}

}  // namespace
