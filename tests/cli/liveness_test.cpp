// What telvane says about which simulators run: a frozen simulator (SIGSTOP) is not answering
// while the broker still holds its alive? true; estop --all finds every simulator however much
// else the broker retains; and the e-stop of a simulator that is not running is kept on the
// broker, or removed by clear-estop.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "broker.h"
#include "process.h"
#include "raw_client.h"
#include "telvane_run.h"
#include "trace_reader.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::Freeze;
using testing_support::LastHostValues;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::RetainedSnapshot;
using testing_support::RunTelvane;
using testing_support::TempDir;
using testing_support::WaitUntil;

// Freezes a process for its lifetime: it is resumed also when the test fails, so that the
// Process object can stop it as usual.
class Frozen {
 public:
  explicit Frozen(Process& process) : pid_(process.pid()) { Freeze(pid_); }
  ~Frozen() { Resume(); }
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(LivenessTest, AFrozenSimulatorIsNotAnsweringWhileTheBrokerStillHoldsItAlive) {
  TempDir dir;
  Broker broker;
  const std::string trace = dir.path() + "/trace.jsonl";
  auto sim = testing_support::StartSim(broker.url(), "lab", trace, dir);
  std::map<std::string, std::string> env = {{"KESSA_URL", broker.url()},
                                            {"KESSA_NAMESPACE", "lab"}};
  ASSERT_EQ(RunTelvane({"--timeout", "10", "status"}, env, dir).status, 0);
  // Each case asks with a deadline far beyond the answer's: not answering is told by the
  // question, not by the deadline running out or by the broker's will. Frozen for one case at
  // a time, the simulator never stays silent long enough for the broker to give up on it.
  const struct {
    std::vector<std::string> args;
    int status;
    bool read;         // what status and list read is a result, on standard output
    std::string says;  // there, or on standard error
  } cases[] = {
      {{"status"}, 4, true, "simulator: not answering (frozen or cut off"},
      {{"status", "--json"}, 4, true, "\"alive\":false,\"liveness\":\"not answering\""},
      {{"list"}, 0, true, "lab                  no answer teleop"},
      {{"list", "--json"}, 0, true, "\"alive\":false,\"liveness\":\"not answering\""},
      {{"estop", "--all"}, 4, false, "lab: not answering (frozen or cut off)"},
      {{"estop", "--all", "--json"},
       4,
       false,
       "\"namespace\":\"lab\",\"liveness\":\"not answering\"}"},
      // Nothing but an e-stop is written to a simulator that does not answer.
      {{"enable"},
       4,
       false,
       "does not answer (frozen or cut off from the broker); nothing written"},
      {{"estop"},
       4,
       false,
       "does not answer (frozen or cut off from the broker): the e-stop is kept"},
      {{"estop", "--json"}, 4, false, "\"entry\":\"mode/estop?\",\"liveness\":\"not answering\"}"},
  };
  // Between cases the simulator is heard again (it answers a question), so that the broker's
  // patience starts afresh for each, however slowly a sanitizer's build catches up.
  RawClient watcher(broker.port(), "lab/sim/DS_STATE/heartbeat");
  ASSERT_TRUE(watcher.WaitConnected(testing_support::kDefaultWait));
  auto heard_again = [&] {
    int before = watcher.Count("lab/sim/DS_STATE/heartbeat");
    return WaitUntil([&] {
      watcher.Publish("lab/sim/DS_STATE/ping", "1", false);
      return WaitUntil([&] { return watcher.Count("lab/sim/DS_STATE/heartbeat") > before; },
                       std::chrono::milliseconds(500));
    });
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto args = c.args;
    args.insert(args.begin(), {"--timeout", "5"});
    ASSERT_TRUE(heard_again()) << "the simulator does not answer before: " << line;
    Frozen frozen(*sim);
    auto run = RunTelvane(args, env, dir);
    EXPECT_EQ(run.status, c.status) << line << "\n" << run.out << run.err;
    EXPECT_TRUE(Has(c.read ? run.out : run.err, c.says)) << line << "said: " << run.out << run.err;
    // The will has not come: the command did not wait for it.
    auto retained = RetainedSnapshot(broker.port(), "lab/sim/#");
    EXPECT_EQ(retained["lab/sim/DS_STATE/alive?"], "true") << line;
    EXPECT_EQ(retained.count("lab/sim/DS_STATE/ping"), 0u) << line << ": a question was retained";
    EXPECT_EQ(retained["lab/sim/DS_CONTROL/mode/enabled?"], "false") << line;
  }
  // Resumed, it answers again, and an e-stop sent while it was frozen has stopped it.
  EXPECT_TRUE(
      WaitUntil([&] { return LastHostValues(trace)["VEXA_SetDriverStationEStop"] == "1"; }));
  auto status = RunTelvane({"status"}, env, dir);
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_TRUE(Has(status.out, "simulator: running")) << status.out;
  EXPECT_NE(LastHostValues(trace)["VEXA_SetDriverStationEnabled"], "1");
  sim->Stop(SIGTERM, std::chrono::milliseconds(5000));
}

// A heartbeat left on the broker far above the simulator's own (1e300, under a made-up
// owner's stamp or none, kept there twenty times a second) does not hide a simulator that
// answers: its answer changes the count, and goes out at once whoever's stamp the broker holds.
TEST(LivenessTest, AHeartbeatLeftOnTheBrokerDoesNotHideASimulatorThatAnswers) {
  TempDir dir;
  Broker broker;
  auto sim = testing_support::StartSim(broker.url(), "lab", "", dir);
  std::map<std::string, std::string> env = {{"KESSA_URL", broker.url()},
                                            {"KESSA_NAMESPACE", "lab"}};
  ASSERT_EQ(RunTelvane({"--timeout", "10", "status"}, env, dir).status, 0);
  std::atomic<bool> done{false};
  std::thread forger([&] {
    RawClient client(broker.port(), "");
    if (!client.WaitConnected(testing_support::kDefaultWait)) return;
    // With a made-up stamp and without one, in turn.
    for (int i = 0; !done; ++i) {
      testing_support::UserProperties stamp;
      if (i % 2 == 0) stamp = {{"kessa-owner", "forged"}};
      client.Publish("lab/sim/DS_STATE/heartbeat", "1e300", true, stamp);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& args : {std::vector<std::string>{"status"}, {"list"}, {"enable"}}) {
    auto run = RunTelvane(args, env, dir);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.out << run.err;
    EXPECT_FALSE(Has(run.out + run.err, "not answering")) << args[0] << ": " << run.out << run.err;
    EXPECT_FALSE(Has(run.out, "no answer")) << args[0] << ": " << run.out;
  }
  done = true;
  forger.join();
  sim->Stop(SIGTERM, std::chrono::milliseconds(5000));
}

TEST(LivenessTest, EstopAllFindsEverySimulatorWhateverElseTheBrokerRetains) {
  TempDir dir;
  Broker broker;
  {
    // More retained topics below another namespace's host view than the store keeps for names
    // it was not told about, there before the simulator is.
    RawClient junk(broker.port(), "");
    ASSERT_TRUE(junk.WaitConnected(testing_support::kDefaultWait));
    for (int i = 0; i < 4200; ++i) {
      junk.Publish("junk/sim/DS_STATE/n" + std::to_string(i), "1");
      ASSERT_TRUE(junk.WaitUnacknowledgedAtMost(100, testing_support::kDefaultWait));
    }
    ASSERT_TRUE(junk.WaitUnacknowledgedAtMost(0, testing_support::kDefaultWait));
  }
  const std::string trace = dir.path() + "/trace.jsonl";
  auto sim = testing_support::StartSim(broker.url(), "lab", trace, dir);
  std::map<std::string, std::string> env = {{"KESSA_URL", broker.url()},
                                            {"KESSA_NAMESPACE", "lab"}};
  ASSERT_EQ(RunTelvane({"--timeout", "10", "status"}, env, dir).status, 0);

  auto list = RunTelvane({"list"}, env, dir);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Has(list.out, "lab                  yes       teleop")) << list.out;
  EXPECT_FALSE(Has(list.out, "junk")) << "no simulator ever ran there:\n" << list.out;

  auto stop = RunTelvane({"estop", "--all"}, env, dir);
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_TRUE(Has(stop.out, "lab: e-stopped")) << stop.out << stop.err;
  EXPECT_TRUE(
      WaitUntil([&] { return LastHostValues(trace)["VEXA_SetDriverStationEStop"] == "1"; }));
  sim->Stop(SIGTERM, std::chrono::milliseconds(5000));
}

TEST(LivenessTest, EstopAllSaysWhenItCannotBeSureItSawEverySimulator) {
  TempDir dir;
  Broker broker;
  {
    // More namespaces with a liveness entry than the command keeps track of: stopped
    // simulators, so that there is nobody to ask. A client of their own for each thousand, as
    // the broker keeps no more new retained names than that of any one client.
    std::unique_ptr<RawClient> fleet;
    for (int i = 0; i <= 20000; ++i) {
      if (i % 1000 == 0) {
        if (fleet) {
          ASSERT_TRUE(fleet->WaitUnacknowledgedAtMost(0, testing_support::kDefaultWait));
        }
        fleet = std::make_unique<RawClient>(broker.port(), "");
        ASSERT_TRUE(fleet->WaitConnected(testing_support::kDefaultWait));
      }
      fleet->Publish("old" + std::to_string(i) + "/sim/DS_STATE/alive?", "false");
      ASSERT_TRUE(fleet->WaitUnacknowledgedAtMost(100, testing_support::kDefaultWait));
    }
    ASSERT_TRUE(fleet->WaitUnacknowledgedAtMost(0, testing_support::kDefaultWait));
  }
  const std::map<std::string, std::string> env = {{"KESSA_URL", broker.url()}};
  for (const auto& args : {std::vector<std::string>{"list"}, {"estop", "--all"}}) {
    // Twenty thousand writes and their answers take a while on a loaded machine.
    auto with_timeout = args;
    with_timeout.insert(with_timeout.begin(), {"--timeout", "50"});
    auto run = RunTelvane(with_timeout, env, dir, std::chrono::seconds(60));
    EXPECT_EQ(run.status, 4) << args[0] << ": " << run.err;
    EXPECT_TRUE(Has(run.err, "simulators beyond them were not seen and may still run"))
        << args[0] << ": " << run.err;
  }
}

TEST(LivenessTest, TheEstopOfAStoppedSimulatorIsKeptUntilClearEstopRemovesIt) {
  TempDir dir;
  Broker broker;
  auto sim = testing_support::StartSim(broker.url(), "gone", "", dir);
  std::map<std::string, std::string> env = {{"KESSA_URL", broker.url()},
                                            {"KESSA_NAMESPACE", "gone"}};
  ASSERT_EQ(RunTelvane({"--timeout", "10", "status"}, env, dir).status, 0);
  sim->Stop(SIGTERM, std::chrono::milliseconds(5000));
  ASSERT_TRUE(WaitUntil([&] {
    return RetainedSnapshot(broker.port(),
                            "gone/sim/DS_STATE/alive?")["gone/sim/DS_STATE/alive?"] == "false";
  }));
  const std::string estop = "gone/sim/DS_CONTROL/mode/estop?";
  // In this order: each case starts from what the ones before it left on the broker.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;                 // on standard output for 0, on standard error otherwise
    std::optional<std::string> kept;  // the broker's retained e-stop afterwards
  } cases[] = {
      {{"estop"},
       4,
       "the e-stop is kept on the broker and the simulator will start e-stopped",
       "true"},
      {{"estop", "--all"}, 0, "gone: not running: the e-stop is kept on the broker", "true"},
      {{"enable"}, 4, "no simulator is running", "true"},
      {{"clear-estop"}, 0, "the e-stop kept on the broker is removed", std::nullopt},
      // Nothing to clear, as for one that runs: what was asked holds.
      {{"clear-estop"},
       0,
       "no e-stop is kept for it on the broker: nothing to clear",
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto args = c.args;
    args.insert(args.begin(), {"--timeout", "0.5"});
    auto run = RunTelvane(args, env, dir);
    EXPECT_EQ(run.status, c.status) << line << "\n" << run.out << run.err;
    EXPECT_TRUE(Has(c.status == 0 ? run.out : run.err, c.says))
        << line << "said: " << run.out << run.err;
    auto retained = RetainedSnapshot(broker.port(), estop);
    EXPECT_EQ(retained.count(estop) ? std::optional<std::string>(retained[estop]) : std::nullopt,
              c.kept)
        << line;
  }
}

}  // namespace
