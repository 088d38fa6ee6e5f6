// The owner's safety rules against real brokers: a stop from anyone is honoured at once; only a
// fresh, live command makes the robot less safe (clears an e-stop, enables); a value that comes
// back from the past (a healed bridge, a broker restored from an older save, an answer that
// never reached the broker, a copied or forged stamp) may only make it safer and is answered
// with the value in force; and after any client write the broker holds the owner's value in
// force and every live subscriber's last message for the entry is that value.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>

#include "bridge.h"
#include "broker.h"
#include "kessa/kessa.h"
#include "kessa/table.h"
#include "kessa/value.h"
#include "process.h"
#include "raw_client.h"
#include "table_state.h"
#include "tcp_relay.h"
#include "telvane_run.h"
#include "trace_reader.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::Freeze;
using testing_support::HostValue;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::ReadTrace;
using testing_support::RetainedSnapshot;
using testing_support::StartSim;
using testing_support::TableSettles;
using testing_support::TcpRelay;
using testing_support::TempDir;
using testing_support::UserProperties;
using testing_support::WaitUntil;

constexpr auto kWait = testing_support::kDefaultWait;
const std::string kRoot = "sim/DS_CONTROL/";
const std::string kEstop = kRoot + "mode/estop?";
const std::string kEnabled = kRoot + "mode/enabled?";
const std::string kAlive = "sim/DS_STATE/alive?";

std::string Url(int port) { return "mqtt://127.0.0.1:" + std::to_string(port); }

// Whether the host was told "enabled" at or after line `from` of the trace.
bool EnabledSince(const std::string& trace, size_t from) {
  auto lines = ReadTrace(trace);
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].fn == "VEXA_SetDriverStationEnabled" && lines[i].value == "1") return true;
  }
  return false;
}

std::string RetainedOn(int port, const std::string& topic) {
  auto retained = RetainedSnapshot(port, topic);
  return retained.count(topic) ? retained[topic] : "<none>";
}

// Runs a mosquitto client tool to its end; its exit status, or -1.
int RunTool(const TempDir& dir, const std::string& name, std::vector<std::string> argv) {
  Process tool(std::move(argv), {}, dir.path() + "/" + name);
  auto status = tool.Wait(kWait);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The simulator runs and has published its table on the broker that `client` watches.
::testing::AssertionResult SimulatorUp(RawClient& client, Process& sim) {
  if (client.WaitFor(kRoot + "alliance/red?", "true", kWait)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no table from the simulator: " << sim.Stderr();
}

// The operator's writes on the far side of a bridge, plain retained writes as `telvane` and the
// console make them, are no answer of the simulator's: when the bridge heals after a stop on the
// simulator's side, they come back as they were before the cut, and must not clear the stop.
TEST(OwnerSafety, AHealedBridgeBringsBackNoOperatorWriteFromBeforeTheCut) {
  TempDir dir;
  Broker near;
  TcpRelay partition(near.port());
  Broker far(testing_support::BridgeConfig(partition.port()));
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(near.url(), "", trace, dir);
  RawClient on_near(near.port(), "sim/#");
  RawClient on_far(far.port(), "sim/#");
  ASSERT_TRUE(SimulatorUp(on_near, *sim));
  ASSERT_TRUE(testing_support::WaitForBridge(on_far, on_near, "sim/bridge-probe")) << far.Log();

  on_far.Publish(kEstop, "true");
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << sim->Stderr();
  on_far.Publish(kEstop, "false");
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "0"; }));
  on_far.Publish(kEnabled, "true");
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "Enabled") == "1"; }));
  ASSERT_TRUE(
      TableSettles(far.port(), trace, {{"mode/estop?", "false"}, {"mode/enabled?", "true"}}));

  partition.Cut();
  size_t stopped_at = ReadTrace(trace).size();
  on_near.Publish(kEstop, "true");
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; }));
  ASSERT_TRUE(TableSettles(near.port(), trace, {{"mode/estop?", "true"}}));

  partition.Restore();
  ASSERT_TRUE(testing_support::WaitForBridge(on_far, on_near, "sim/bridge-probe")) << far.Log();
  for (int port : {near.port(), far.port()}) {
    EXPECT_TRUE(TableSettles(port, trace, {{"mode/estop?", "true"}, {"mode/enabled?", "false"}}))
        << (port == near.port() ? "the simulator's broker" : "the far broker");
  }
  EXPECT_EQ(HostValue(trace, "EStop"), "1");
  EXPECT_EQ(HostValue(trace, "Enabled"), "0");
  EXPECT_FALSE(EnabledSince(trace, stopped_at)) << "the old enable came back as a command";
}

// A broker that restarts from its last save brings back a table from before the stop: the
// operator's e-stop clear and enable, saved before the stop replaced them. They are the past,
// not commands: the robot stays stopped, and the broker is told so.
TEST(OwnerSafety, ABrokerRestoredFromAnOlderSaveLeavesTheRobotStopped) {
  TempDir dir;
  // Started as root, the broker writes its save as its own user.
  std::string store = dir.path() + "/store";
  std::filesystem::create_directory(store);
  chmod(dir.path().c_str(), 0711);
  chmod(store.c_str(), 0777);
  // Saved when the test says so (SIGUSR1), never on a timer in between, and never on the way
  // down, since it is killed.
  Broker broker("persistence true\npersistence_location " + store +
                "/\nautosave_interval 3600\nautosave_on_changes false\n");
  // The simulator reaches it through a relay, so that the test can read what the restarted
  // broker restored before the simulator is back to answer it.
  TcpRelay link(broker.port());
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(Url(link.port()), "", trace, dir);
  RawClient op(broker.port(), "sim/#");
  ASSERT_TRUE(SimulatorUp(op, *sim));
  // Plain retained writes, as `telvane` and the console make them: the broker keeps the
  // operator's own messages, which the simulator has no reason to answer.
  op.Publish(kEstop, "true");
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << sim->Stderr();
  op.Publish(kEstop, "false");
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "0"; }));
  op.Publish(kEnabled, "true");
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "Enabled") == "1"; }));
  ASSERT_TRUE(
      TableSettles(broker.port(), trace, {{"mode/estop?", "false"}, {"mode/enabled?", "true"}}));

  const std::string save = store + "/mosquitto.db";
  broker.Signal(SIGUSR1);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(save); })) << broker.Log();
  auto saved_at = std::filesystem::last_write_time(save);

  op.Publish(kEstop, "true");
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; }));
  ASSERT_TRUE(TableSettles(broker.port(), trace, {{"mode/estop?", "true"}}));
  size_t stopped_at = ReadTrace(trace).size();
  link.Cut();
  broker.Signal(SIGKILL);
  ASSERT_EQ(std::filesystem::last_write_time(save), saved_at) << "saved after the stop";

  broker.Start();
  // The save holds the old table: the test restored what it meant to.
  ASSERT_EQ(RetainedOn(broker.port(), kEstop), "false") << broker.Log();
  ASSERT_EQ(RetainedOn(broker.port(), kEnabled), "true") << broker.Log();
  link.Restore();
  EXPECT_TRUE(
      TableSettles(broker.port(), trace, {{"mode/estop?", "true"}, {"mode/enabled?", "false"}}));
  EXPECT_EQ(RetainedOn(broker.port(), kEstop), "true");
  EXPECT_EQ(HostValue(trace, "EStop"), "1");
  EXPECT_EQ(HostValue(trace, "Enabled"), "0");
  EXPECT_FALSE(EnabledSince(trace, stopped_at)) << "the saved enable came back as a command";
}

// The owner's answer to a mode change ("enabled? false": a mode change disables) is held back
// on its way to the broker and lost when the link drops. The owner cannot take it as sent: the
// broker still holds the operator's old "enabled? true", which is the past, not a command.
TEST(OwnerSafety, AnAnswerThatNeverReachedTheBrokerIsNotTakenAsSent) {
  TempDir dir;
  Broker broker;
  TcpRelay link(broker.port());
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(Url(link.port()), "", trace, dir);
  RawClient op(broker.port(), "sim/#");
  ASSERT_TRUE(SimulatorUp(op, *sim));
  op.Publish(kEnabled, "true");
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "Enabled") == "1"; })) << sim->Stderr();
  ASSERT_TRUE(TableSettles(broker.port(), trace, {{"mode/enabled?", "true"}}));

  link.HoldBackClient();
  size_t changed_at = ReadTrace(trace).size();
  op.Publish(kRoot + "mode/auto?", "true");
  ASSERT_TRUE(WaitUntil([&] {
    return HostValue(trace, "Autonomous") == "1" && HostValue(trace, "Enabled") == "0";
  })) << sim->Stderr();
  EXPECT_EQ(RetainedOn(broker.port(), kEnabled), "true") << "the answer was not held back";
  link.Cut();
  link.Restore();

  EXPECT_TRUE(
      TableSettles(broker.port(), trace, {{"mode/auto?", "true"}, {"mode/enabled?", "false"}}));
  EXPECT_EQ(HostValue(trace, "Enabled"), "0");
  EXPECT_FALSE(EnabledSince(trace, changed_at)) << "enabled in autonomous by the old value";
}

// Stamps are no credentials. A forged owner id on the host's view, from a client that claims to
// have started first, must not make the simulator stop answering for its table, nor keep a stop
// written meanwhile from reaching the robot.
TEST(OwnerSafety, AForgedOwnerStampSilencesNothing) {
  TempDir dir;
  Broker broker;
  TcpRelay link(broker.port());
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(Url(link.port()), "", trace, dir);
  RawClient op(broker.port(), "sim/#");
  ASSERT_TRUE(SimulatorUp(op, *sim));

  {
    SCOPED_TRACE("a forged owner id, twice");
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(
          RunTool(dir, "forge-" + std::to_string(i),
                  {"/usr/bin/mosquitto_pub", "-V", "mqttv5", "-p", std::to_string(broker.port()),
                   "-D", "publish", "user-property", "kessa-owner", "1.00000000.ghost.1", "-r",
                   "-t", "sim/DS_STATE/estop?", "-m", "true"}),
          0);
    }
    EXPECT_TRUE(WaitUntil([&] {
      return RetainedOn(broker.port(), "sim/DS_STATE/estop?") == "false";
    })) << "the host's view still holds the forgery: "
        << sim->Stderr();
    op.Publish(kRoot + "alliance/station", "9", false);
    EXPECT_TRUE(op.WaitFor(kRoot + "alliance/station", "3", kWait))
        << "the simulator no longer answers: " << sim->Stderr();
  }
  {
    SCOPED_TRACE("an e-stop written while the simulator is cut off");
    link.Cut();
    ASSERT_TRUE(WaitUntil([&] { return RetainedOn(broker.port(), kAlive) == "false"; }));
    op.Publish(kEstop, "true");
    ASSERT_TRUE(op.WaitUnacknowledgedAtMost(0, kWait));
    link.Restore();
    EXPECT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << sim->Stderr();
    EXPECT_TRUE(TableSettles(broker.port(), trace, {{"mode/estop?", "true"}}));
  }
}

// A copy of the simulator's latest message, its owner id and sequence number and all, with a
// stop in it instead: the stamp says "mine", the payload says stop, and a stop wins.
TEST(OwnerSafety, AStopCarryingTheOwnersOwnStampIsStillAStop) {
  TempDir dir;
  Broker broker;
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(broker.url(), "", trace, dir);
  RawClient op(broker.port(), "sim/#");
  ASSERT_TRUE(SimulatorUp(op, *sim));
  // Not retained, so the simulator answers it, stamped.
  int answers = op.Count(kEstop);
  op.Publish(kEstop, "false", false);
  ASSERT_TRUE(WaitUntil([&] { return op.Count(kEstop) > answers; })) << sim->Stderr();
  const UserProperties stamp = op.LastProperties(kEstop);
  ASSERT_FALSE(stamp.empty()) << "the answer carries no stamp";

  op.Publish(kEstop, "true", true, stamp);
  EXPECT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << sim->Stderr();
  EXPECT_EQ(HostValue(trace, "Enabled"), "0");
  EXPECT_TRUE(TableSettles(broker.port(), trace, {{"mode/estop?", "true"}}));
}

// What a watcher that stays subscribed saw last for an entry is the value in force: a refused
// enable that is not retained still gets its "false" out to everyone who heard the "true".
TEST(OwnerSafety, ALiveWatcherIsLeftWithTheValueInForce) {
  TempDir dir;
  Broker broker;
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(broker.url(), "", trace, dir);
  RawClient op(broker.port(), "sim/#");
  ASSERT_TRUE(SimulatorUp(op, *sim));
  op.Publish(kEstop, "true");
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << sim->Stderr();
  ASSERT_TRUE(TableSettles(broker.port(), trace, {{"mode/estop?", "true"}}));

  // The README's watcher, line-buffered so that each message is in its file as it arrives.
  Process watcher({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-p",
                   std::to_string(broker.port()), "-t", "sim/#", "-v"},
                  {}, dir.path() + "/watcher");
  auto last_enabled = [&] {
    std::istringstream lines(watcher.Stdout());
    std::string last = "<none>";
    const std::string prefix = kEnabled + " ";
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) == 0) last = line.substr(prefix.size());
    }
    return last;
  };
  ASSERT_TRUE(WaitUntil([&] { return last_enabled() == "false"; })) << watcher.Stderr();
  size_t before = watcher.Stdout().size();

  ASSERT_EQ(RunTool(dir, "enable",
                    {"/usr/bin/mosquitto_pub", "-p", std::to_string(broker.port()), "-t", kEnabled,
                     "-m", "true"}),
            0);
  ASSERT_TRUE(WaitUntil([&] {
    return watcher.Stdout().find(kEnabled + " true", before) != std::string::npos;
  })) << "the watcher never heard the write";
  EXPECT_TRUE(WaitUntil([&] { return last_enabled() == "false"; }))
      << "the watcher is left with " << last_enabled() << ":\n"
      << watcher.Stdout().substr(before);
  EXPECT_EQ(HostValue(trace, "Enabled"), "0");
  EXPECT_EQ(RetainedOn(broker.port(), kEnabled), "false");
}

// An owner that corrects a client's write in its listener and is destroyed at once: the
// correction is what the broker keeps, not the client's value.
TEST(OwnerSafety, AnOwnerDestroyedRightAfterAClampLeavesTheClampOnTheBroker) {
  Broker broker;
  kessa::InstanceOptions options;
  options.role = kessa::InstanceRole::kOwner;
  std::string error;
  kessa::InstanceHandle owner = kessa::CreateInstance(broker.url(), options, &error);
  ASSERT_NE(owner, 0u) << error;
  kessa::EntryHandle limit = kessa::GetEntry(owner, "lab/limit");
  kessa::SetEntryTypeValue(limit, kessa::MakeDouble(5));
  std::atomic<bool> clamped{false};
  kessa::AddEntryListener(
      limit,
      [&](const kessa::EntryNotification& n) {
        if (n.value->IsDouble() && *n.value->GetDouble() > 10) {
          kessa::SetEntryTypeValue(n.entry, kessa::MakeDouble(10));
          clamped = true;
        }
      },
      kessa::kNotifyRemote);
  kessa::ShareRoot(owner, "lab");
  kessa::Flush(owner);
  ASSERT_TRUE(kessa::WaitForConnection(owner, kWait));
  RawClient client(broker.port(), "lab/#");
  ASSERT_TRUE(client.WaitFor("lab/limit", "5", kWait));

  client.Publish("lab/limit", "42");
  bool heard = WaitUntil([&] { return clamped.load(); });
  kessa::DestroyInstance(owner);  // within a few milliseconds of the clamp
  ASSERT_TRUE(heard) << "the owner never saw the client's write";
  EXPECT_TRUE(WaitUntil([&] { return RetainedOn(broker.port(), "lab/limit") == "10"; }))
      << "the broker keeps " << RetainedOn(broker.port(), "lab/limit");
}

// `telvane match` whose own link drops for about 0.3 s while an operator stops the robot: the
// match did not run as asked: it names the emergency stop when the stop is still set once the
// link is back, and the disable it caused when it was cleared again before.
TEST(OwnerSafety, AMatchWhoseLinkDropsDuringAnEstopReportsIt) {
  struct Case {
    const char* name;
    bool cleared;  // the operator clears the stop again before the match's link is back
  };
  const Case cases[] = {{"the stop still set", false}, {"the stop cleared again", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Broker broker;
    TcpRelay link(broker.port());
    std::string trace = dir.path() + "/trace.jsonl";
    auto sim = StartSim(broker.url(), "", trace, dir);
    RawClient op(broker.port(), "sim/#");
    ASSERT_TRUE(SimulatorUp(op, *sim));
    Process match({TELVANE_CLI_PATH, "--url", Url(link.port()), "--timeout", "10", "match",
                   "--auto", "4", "--pause", "0", "--teleop", "0"},
                  {{"KESSA_URL", ""}, {"KESSA_NAMESPACE", ""}}, dir.path() + "/match");
    ASSERT_TRUE(WaitUntil([&] {
      return HostValue(trace, "Autonomous") == "1" && HostValue(trace, "Enabled") == "1";
    })) << match.Stderr();

    link.Cut();
    auto cut_at = std::chrono::steady_clock::now();
    op.Publish(kEstop, "true");
    ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << sim->Stderr();
    if (c.cleared) {
      op.Publish(kEstop, "false");
      ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "0"; })) << sim->Stderr();
    }
    WaitUntil([&] {
      return std::chrono::steady_clock::now() - cut_at >= std::chrono::milliseconds(300);
    });
    link.Restore();

    auto status = match.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status && WIFEXITED(*status)) << match.Stdout() << match.Stderr();
    std::string said = match.Stdout() + match.Stderr();
    EXPECT_EQ(WEXITSTATUS(*status), 1) << said;
    EXPECT_EQ(said.find("match over: disabled"), std::string::npos) << said;
    // A stop cleared again before the link is back leaves no trace on the broker but the
    // disable it caused: the match names what it can see.
    EXPECT_NE(said.find(c.cleared ? "disabled" : "emergency stop"), std::string::npos) << said;
    EXPECT_EQ(HostValue(trace, "Enabled"), "0");
  }
}

// A command with a deadline that reaches a frozen simulator (in its socket, where no broker can
// take it back) is refused once the simulator runs again past the deadline: reported as not
// done, it never takes effect later. An e-stop, which carries no deadline, still stops it.
TEST(OwnerSafety, ACommandPastItsDeadlineNeverTakesEffectLater) {
  TempDir dir;
  Broker broker;
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(broker.url(), "", trace, dir);
  RawClient op(broker.port(), "sim/#");
  ASSERT_TRUE(SimulatorUp(op, *sim));
  auto client = testing_support::TableClient(broker.url());
  ASSERT_TRUE(client);
  kessa::EntryHandle station = kessa::GetEntry(client->handle(), kRoot + "alliance/station");
  kessa::EntryHandle estop = kessa::GetEntry(client->handle(), kEstop);

  ASSERT_TRUE(Freeze(sim->pid()));
  kessa::SendCommand(station, kessa::MakeDouble(3), std::chrono::milliseconds(200));
  kessa::SendCommand(estop, kessa::MakeBoolean(true));
  auto result = kessa::WaitForCommandResult(station, std::chrono::milliseconds(600));
  kill(sim->pid(), SIGCONT);
  EXPECT_EQ(result.outcome, kessa::CommandOutcome::kWaiting) << "answered while frozen";

  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << sim->Stderr();
  EXPECT_TRUE(
      TableSettles(broker.port(), trace, {{"alliance/station", "1"}, {"mode/estop?", "true"}}))
      << sim->Stderr();
  EXPECT_NE(HostValue(trace, "AllianceStationId"), "2") << "the late station was obeyed";
  EXPECT_NE(sim->Stderr().find("past its deadline"), std::string::npos) << sim->Stderr();
}

// An e-stop written while no simulator runs (as `telvane estop` leaves it, retained) is not
// lost: the simulator started later starts e-stopped. Its own previous run's clear is no stop.
TEST(OwnerSafety, AStopLeftWhileNoSimulatorRanStopsTheNextOne) {
  TempDir dir;
  Broker broker;
  RawClient op(broker.port(), "sim/#");
  {
    std::string trace = dir.path() + "/first.jsonl";
    auto first = StartSim(broker.url(), "", trace, dir);
    ASSERT_TRUE(SimulatorUp(op, *first));
    first->Stop(SIGTERM, std::chrono::milliseconds(5000));
  }
  {
    // The previous run left estop? false, stamped by it: the next one starts as usual.
    std::string trace = dir.path() + "/second.jsonl";
    auto second = StartSim(broker.url(), "", trace, dir);
    ASSERT_TRUE(
        WaitUntil([&] { return RetainedOn(broker.port(), "sim/DS_STATE/alive?") == "true"; }));
    ASSERT_TRUE(TableSettles(broker.port(), trace, {{"mode/estop?", "false"}}));
    EXPECT_NE(HostValue(trace, "EStop"), "1");
    second->Stop(SIGTERM, std::chrono::milliseconds(5000));
  }
  op.Publish(kEstop, "true");
  ASSERT_TRUE(WaitUntil([&] { return RetainedOn(broker.port(), kEstop) == "true"; }));
  std::string trace = dir.path() + "/third.jsonl";
  auto third = StartSim(broker.url(), "", trace, dir);
  EXPECT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << third->Stderr();
  EXPECT_TRUE(TableSettles(broker.port(), trace, {{"mode/estop?", "true"}}));
}

}  // namespace
