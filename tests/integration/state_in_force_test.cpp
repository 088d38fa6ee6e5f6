// What a client reads is what the robot was told: vexa-sim with the extension on a real broker,
// driven the ways users drive it, and the retained table compared with the host's trace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "broker.h"
#include "process.h"
#include "raw_client.h"
#include "table_state.h"
#include "trace_reader.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::LastHostValues;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::TempDir;
using testing_support::WaitUntil;

constexpr auto kWait = testing_support::kDefaultWait;
const std::string kRoot = "sim/DS_CONTROL/";

class StateInForceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH,
                                 "--trace", trace_},
        std::map<std::string, std::string>{{"KESSA_URL", broker_.url()}}, dir_.path() + "/sim");
    RawClient watcher(broker_.port(), "sim/#");
    ASSERT_TRUE(watcher.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim_->Stderr();
  }
  void TearDown() override {
    auto status = sim_->Stop(SIGTERM, std::chrono::milliseconds(5000));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sim_->Stderr();
  }

  void ExpectTableSettlesOn(const std::map<std::string, std::string>& expected,
                            const std::string& context) {
    EXPECT_TRUE(testing_support::TableSettles(broker_.port(), trace_, expected)) << context;
  }

  TempDir dir_;
  Broker broker_;
  std::string trace_ = dir_.path() + "/trace.jsonl";
  std::unique_ptr<Process> sim_;
};

// The README's mosquitto_pub lines, as printed there (they retain nothing), with the port.
std::vector<std::string> ReadmeShellLines() {
  std::ifstream readme(README_PATH);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(readme, line)) {
    if (line.rfind("mosquitto_pub ", 0) != 0) continue;
    lines.push_back(line.substr(0, line.find('#')));
  }
  return lines;
}

TEST_F(StateInForceTest, TheReadmesShellLinesLeaveWhatTheHostWasTold) {
  auto lines = ReadmeShellLines();
  ASSERT_GE(lines.size(), 5u) << "the README's shell section moved";
  int n = 0;
  for (const auto& line : lines) {
    Process pub({"/bin/sh", "-c", line + " -p " + std::to_string(broker_.port())}, {},
                dir_.path() + "/pub" + std::to_string(n++));
    auto status = pub.Wait(kWait);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << line << "\n"
                                                                           << pub.Stderr();
  }
  // The comments of those lines say where they end: autonomous, disabled, e-stop cleared,
  // blue, station clamped to 3, 100 ticks a second.
  ExpectTableSettlesOn({{"mode/auto?", "true"},
                        {"mode/enabled?", "false"},
                        {"mode/estop?", "false"},
                        {"alliance/red?", "false"},
                        {"alliance/station", "3"},
                        {"timing_hz", "100"}},
                       "after the README's lines");
}

// A plain MQTT 5 request/response client, on a response topic of its own choosing, reads the
// value in force and, where it is not what was asked, why (user property kessa-reason).
TEST_F(StateInForceTest, ARequestResponseClientReadsTheValueInForceAndWhy) {
  const struct {
    std::string entry, payload, answer;  // the answer as mosquitto_rr -F '%p|%P' prints it
  } cases[] = {
      {"mode/estop?", "true", "true|"},
      {"mode/enabled?", "true", "false|kessa-reason:emergency stop is set"},
      {"mode/estop?", "false", "false|"},
      {"alliance/station", "7", "3|kessa-reason:clamped to 1 to 3"},
      {"alliance/station", "2", "2|"},
      {"timing_hz", "x", "50|kessa-reason:not a number"},
      {"mode/teleop?", "false", "true|kessa-reason:the selected mode cannot be switched off"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Process rr({"/usr/bin/mosquitto_rr", "-p", std::to_string(broker_.port()), "-t",
                kRoot + c.entry, "-e", "my/answers", "-m", c.payload, "-W", "10", "-F", "%p|%P"},
               {}, dir_.path() + "/rr" + std::to_string(n++));
    auto status = rr.Wait(kWait);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << c.entry << " " << c.payload << ": " << rr.Stderr();
    // The reason is the last of the properties, to the end of the line.
    std::string said = rr.Stdout();
    std::string reason;
    if (size_t at = said.find("kessa-reason:"); at != std::string::npos) {
      reason = said.substr(at, said.find('\n', at) - at);
    }
    EXPECT_EQ(said.substr(0, said.find('|') + 1) + reason, c.answer) << c.entry << ": " << said;
  }
}

// The block of the README's "Your own client" section that follows its `fence` line.
std::string OwnClientBlock(const std::string& fence) {
  std::ifstream readme(README_PATH);
  std::string line, block;
  bool in_section = false, in_block = false;
  while (std::getline(readme, line)) {
    if (line.rfind("## ", 0) == 0) in_section = line == "## Your own client";
    if (!in_section) continue;
    if (in_block && line == "```") return block;
    if (in_block) block += line + "\n";
    if (line == fence) in_block = true;
  }
  return "";
}

// The section's shell line and MQTT.js example as printed (on the test's broker): a command
// that reaches a simulator frozen past its deadline is not done, and never takes effect.
TEST_F(StateInForceTest, TheReadmesOwnClientsGiveACommandADeadline) {
#ifndef NODE_BIN
  GTEST_SKIP() << "no Node.js";
#else
  const std::string shell = OwnClientBlock("```sh");
  const std::string js = OwnClientBlock("```js");
  ASSERT_NE(shell.find("\nmosquitto_rr "), std::string::npos) << "the README's section moved";
  ASSERT_NE(js.find("mqtt://127.0.0.1:1883"), std::string::npos) << js;
  const std::string port = std::to_string(broker_.port());
  auto run = [&](std::vector<std::string> argv, std::map<std::string, std::string> env,
                 const std::string& name) {
    Process p(std::move(argv), std::move(env), dir_.path() + "/" + name);
    auto status = p.Wait(kWait);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << name << p.Stderr();
    return p.Stdout();
  };
  // Live, the shell lines' enable is in force. The port is the test broker's.
  const std::string on_port = "mosquitto_sub() { command mosquitto_sub -p " + port +
                              " \"$@\"; }; mosquitto_rr() { command mosquitto_rr -p " + port +
                              " \"$@\"; }\n";
  std::string live = run({"/bin/bash", "-c", on_port + shell}, {}, "rr");
  EXPECT_EQ(live.substr(0, live.find(' ')), "true") << live;
  run({"/usr/bin/mosquitto_pub", "-p", port, "-t", kRoot + "mode/enabled?", "-m", "false"}, {},
      "disable");
  ASSERT_TRUE(
      WaitUntil([&] { return LastHostValues(trace_)["VEXA_SetDriverStationEnabled"] == "0"; }));
  // Frozen past the example's 3 s, the simulator hears its enable only after the deadline.
  std::string script = js;
  script.replace(script.find("mqtt://127.0.0.1:1883"), 21, "mqtt://127.0.0.1:" + port);
  ASSERT_TRUE(testing_support::Freeze(sim_->pid()));
  std::string said = run({NODE_BIN, "-e", script}, {{"NODE_PATH", CONSOLE_NODE_MODULES}}, "js");
  // It published before its last 3 s, so its deadline is at most 3 s after it ended (on its
  // own clock: it heard no beat): thawed once that has passed, however slowly node started.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  kill(sim_->pid(), SIGCONT);
  EXPECT_EQ(said, "no answer: not done\n");
  // Anything it heard before is dispatched before this answer, which the shell line waits for.
  std::string rr = shell.substr(shell.find("\nmosquitto_rr ") + 1);
  const std::string enable = "mode/enabled?' -m true";
  rr.replace(rr.find(enable), enable.size(), "alliance/station' -m 2");
  std::string sync = run({"/bin/bash", "-c", on_port + rr}, {}, "sync");
  EXPECT_EQ(sync.substr(0, sync.find(' ')), "2") << sync << sim_->Stderr();
  ExpectTableSettlesOn({{"mode/enabled?", "false"}}, "after the late enable: " + sim_->Stderr());
#endif
}

// A value the rules refuse or clamp, followed at once by a valid one, from one client or from
// two: the valid one is in force and is what everybody reads, round after round.
TEST_F(StateInForceTest, ARefusedOrClampedValueFollowedByAValidOneLeavesTheValidOne) {
  struct Pair {
    std::string bad_key, bad, good_key, good;
  };
  // Two alternating rounds, each changing every entry, so that no round can pass on what the
  // previous one left.
  auto round = [](int r) {
    bool even = r % 2 == 0;
    return std::vector<Pair>{
        {even ? "mode/teleop?" : "mode/auto?", "false", even ? "mode/auto?" : "mode/teleop?",
         "true"},
        {"mode/estop?", "abc", "mode/estop?", even ? "true" : "false"},
        {"mode/enabled?", "maybe", "mode/enabled?", "true"},
        {"alliance/red?", "x", "alliance/red?", even ? "false" : "true"},
        {"alliance/station", even ? "7" : "0", "alliance/station", even ? "2" : "2.5"},
        {"timing_hz", even ? "1000" : "0.5", "timing_hz", even ? "60" : "40"},
    };
  };
  RawClient first(broker_.port(), "");
  RawClient second(broker_.port(), "");
  ASSERT_TRUE(first.WaitConnected(kWait) && second.WaitConnected(kWait));
  for (int r = 0; r < 12; ++r) {
    bool two_clients = r >= 6;
    for (const auto& p : round(r)) {
      first.Publish(kRoot + p.bad_key, p.bad);
      // The broker has the bad value before the good one: one connection keeps the order,
      // the acknowledgement does it across two.
      if (two_clients) {
        ASSERT_TRUE(first.WaitUnacknowledgedAtMost(0, kWait));
      }
      (two_clients ? second : first).Publish(kRoot + p.good_key, p.good);
      if (two_clients) {
        ASSERT_TRUE(second.WaitUnacknowledgedAtMost(0, kWait));
      }
    }
    bool even = r % 2 == 0;
    ExpectTableSettlesOn(
        {{"mode/auto?", even ? "true" : "false"},
         {"mode/teleop?", even ? "false" : "true"},
         {"mode/estop?", even ? "true" : "false"},
         // Refused during the e-stop, accepted once it is cleared.
         {"mode/enabled?", even ? "false" : "true"},
         {"alliance/red?", even ? "false" : "true"},
         {"alliance/station", even ? "2" : "2.5"},
         {"timing_hz", even ? "60" : "40"}},
        (two_clients ? "two clients, round " : "one client, round ") + std::to_string(r));
  }
}

// A command costs one message on the wire, the simulator's stamped answer, whatever it changed:
// the broker then holds the simulator's own value, and a watcher's last message is the truth.
// The rewrites of entries it did not change cost nothing.
TEST_F(StateInForceTest, ACommandCostsOneAnswerOnTheWire) {
  // The writer never hears its own messages: what it counts is the simulator's, in the order
  // the simulator sent them, so everything before it has been answered once a refused rate
  // comes back as the marker.
  RawClient writer(broker_.port(), kRoot + "#");
  ASSERT_TRUE(writer.WaitFor(kRoot + "alliance/red?", "true", kWait));
  int markers = 0;
  auto barrier = [&] {
    std::string marker = "49.99" + std::to_string(++markers);
    writer.Publish(kRoot + "timing_hz", marker);
    writer.Publish(kRoot + "timing_hz", "not a rate");
    ASSERT_TRUE(writer.WaitFor(kRoot + "timing_hz", marker, kWait));
  };
  const char* mode_keys[] = {"mode/teleop?", "mode/auto?", "mode/test?", "mode/enabled?",
                             "mode/estop?"};
  auto mode_messages = [&] {
    int n = 0;
    for (const char* key : mode_keys) n += writer.Count(kRoot + key);
    return n;
  };
  barrier();
  struct Case {
    const char* what;
    std::string payload;
    bool retain;
    int messages;
  };
  const Case cases[] = {
      {"an enable that is not retained", "true", false, 1},
      {"the same enable again", "true", false, 1},
      {"a retained disable", "false", true, 1},
      {"a retained enable", "true", true, 1},
      {"a disable that is not retained", "false", false, 1},
  };
  for (const auto& c : cases) {
    int before = mode_messages();
    writer.Publish(kRoot + "mode/enabled?", c.payload, c.retain);
    barrier();
    EXPECT_EQ(mode_messages() - before, c.messages) << c.what;
    EXPECT_TRUE(WaitUntil([&] {
      return LastHostValues(trace_)["VEXA_SetDriverStationEnabled"] ==
             (c.payload == "true" ? "1" : "0");
    })) << c.what;
  }
}

}  // namespace
