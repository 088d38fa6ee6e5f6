// The simulator keeps the table true through what networks do: a link that drops while an
// operator stops the robot, a bridge between two brokers that heals, a second simulator on the
// same namespace, and a simulator that dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>

#include "bridge.h"
#include "broker.h"
#include "process.h"
#include "raw_client.h"
#include "table_state.h"
#include "tcp_relay.h"
#include "trace_reader.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::HostValue;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::ReadTrace;
using testing_support::RetainedSnapshot;
using testing_support::TableSettles;
using testing_support::TcpRelay;
using testing_support::TempDir;
using testing_support::WaitUntil;

constexpr auto kWait = testing_support::kDefaultWait;
const std::string kRoot = "sim/DS_CONTROL/";
const std::string kAlive = "sim/DS_STATE/alive?";

std::unique_ptr<Process> StartSim(const TempDir& dir, const std::string& name, int port,
                                  const std::string& trace) {
  return std::make_unique<Process>(
      std::vector<std::string>{VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH,
                               "--trace", trace},
      std::map<std::string, std::string>{{"KESSA_URL", "mqtt://127.0.0.1:" + std::to_string(port)}},
      dir.path() + "/" + name);
}

void ExpectCleanExit(Process& sim) {
  auto status = sim.Stop(SIGTERM, std::chrono::milliseconds(5000));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sim.Stderr();
}

// Whether the host was told "enabled" after the first e-stop in the trace.
bool EnabledAfterTheStop(const std::string& trace) {
  bool stopped = false;
  for (const auto& line : ReadTrace(trace)) {
    if (line.fn == "VEXA_SetDriverStationEStop" && line.value == "1") stopped = true;
    if (stopped && line.fn == "VEXA_SetDriverStationEnabled" && line.value == "1") return true;
  }
  return false;
}

std::string AliveOn(int port) {
  auto retained = RetainedSnapshot(port, kAlive);
  return retained.count(kAlive) ? retained[kAlive] : "<none>";
}

TEST(SimOwner, AnEstopWrittenWhileTheSimulatorIsCutOffStopsTheRobotOnceItIsBack) {
  TempDir dir;
  Broker broker;
  TcpRelay link(broker.port());
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(dir, "sim", link.port(), trace);
  RawClient op(broker.port(), "sim/#");
  ASSERT_TRUE(op.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim->Stderr();
  op.Publish(kRoot + "mode/enabled?", "true", false);
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "Enabled") == "1"; }));
  EXPECT_EQ(AliveOn(broker.port()), "true");

  link.Cut();
  // The broker has noticed: the simulator's will says it is gone.
  ASSERT_TRUE(WaitUntil([&] { return AliveOn(broker.port()) == "false"; }));
  op.Publish(kRoot + "mode/estop?", "true");
  ASSERT_TRUE(op.WaitUnacknowledgedAtMost(0, kWait));
  ASSERT_TRUE(testing_support::WaitForTraceToCatchUp(trace));
  EXPECT_EQ(HostValue(trace, "EStop"), "0") << "nothing can reach it yet";

  link.Restore();
  EXPECT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << sim->Stderr();
  EXPECT_EQ(HostValue(trace, "Enabled"), "0");
  EXPECT_TRUE(
      TableSettles(broker.port(), trace, {{"mode/estop?", "true"}, {"mode/enabled?", "false"}}));
  EXPECT_TRUE(WaitUntil([&] { return AliveOn(broker.port()) == "true"; }));
  ExpectCleanExit(*sim);
}

// Simulator on broker A, an operator on broker B, bridged. During a partition the operator on
// A stops the robot; when the bridge heals, B hands A its old retained values (the e-stop
// clear, the enable): they are the simulator's own old answers, not commands.
TEST(SimOwner, AHealedBridgeBringsBackNoOldCommandAndBothBrokersAgree) {
  TempDir dir;
  Broker a;
  TcpRelay partition(a.port());
  Broker b(testing_support::BridgeConfig(partition.port()));
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(dir, "sim", a.port(), trace);
  RawClient on_a(a.port(), "sim/#");
  RawClient on_b(b.port(), "sim/#");
  ASSERT_TRUE(on_a.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim->Stderr();
  ASSERT_TRUE(testing_support::WaitForBridge(on_b, on_a, "sim/bridge-probe"));
  on_b.Publish(kRoot + "mode/enabled?", "true", false);
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "Enabled") == "1"; }));
  ASSERT_TRUE(TableSettles(b.port(), trace, {{"mode/enabled?", "true"}}));

  partition.Cut();
  on_a.Publish(kRoot + "mode/estop?", "true");
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; }));
  ASSERT_TRUE(TableSettles(a.port(), trace, {{"mode/estop?", "true"}}));

  partition.Restore();
  ASSERT_TRUE(testing_support::WaitForBridge(on_b, on_a, "sim/bridge-probe"));
  for (int port : {a.port(), b.port()}) {
    EXPECT_TRUE(TableSettles(port, trace, {{"mode/estop?", "true"}, {"mode/enabled?", "false"}}))
        << "broker on " << port;
  }
  ASSERT_TRUE(testing_support::WaitForTraceToCatchUp(trace));
  EXPECT_EQ(HostValue(trace, "EStop"), "1");
  EXPECT_FALSE(EnabledAfterTheStop(trace));
  ExpectCleanExit(*sim);
}

// Two simulators started on one namespace by mistake: both say so, neither can be made to
// stop answering, the second's disabled state is a stop the first obeys (a stop from anyone),
// nothing loops, and an operator's stop reaches both.
TEST(SimOwner, ASecondSimulatorOnTheSameNamespaceOnlyMakesTheFirstSaferAndNeverLoops) {
  TempDir dir;
  Broker broker;
  std::string trace_a = dir.path() + "/a.jsonl", trace_b = dir.path() + "/b.jsonl";
  auto first = StartSim(dir, "first", broker.port(), trace_a);
  RawClient op(broker.port(), "sim/#");
  ASSERT_TRUE(op.WaitFor(kRoot + "alliance/red?", "true", kWait)) << first->Stderr();
  op.Publish(kRoot + "mode/enabled?", "true", false);
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace_a, "Enabled") == "1"; }));

  auto second = StartSim(dir, "second", broker.port(), trace_b);
  for (auto* sim : {first.get(), second.get()}) {
    EXPECT_TRUE(WaitUntil([&] {
      return sim->Stderr().find("stamped by another owner") != std::string::npos;
    })) << sim->Stderr();
  }
  EXPECT_TRUE(WaitUntil([&] { return HostValue(trace_a, "Enabled") == "0"; }))
      << "the second simulator's disabled state is a stop for the first";
  // Settled means quiet: the two owners agree, and then nothing moves on the control table for
  // a second while the host's view of the first ticks.
  auto control = [&] {
    int n = 0;
    for (const auto& key : {"mode/enabled?", "mode/teleop?", "alliance/red?", "timing_hz"}) {
      n += op.Count(kRoot + key);
    }
    return n;
  };
  auto quiet_for = [&](std::chrono::milliseconds span) {
    int before = control();
    auto until = std::chrono::steady_clock::now() + span;
    WaitUntil([&] { return std::chrono::steady_clock::now() >= until; });
    return control() == before;
  };
  ASSERT_TRUE(WaitUntil([&] { return quiet_for(std::chrono::milliseconds(300)); }))
      << "the control table never stops changing";
  EXPECT_TRUE(quiet_for(std::chrono::seconds(1)))
      << "the control table still changes with nobody writing";
  ASSERT_TRUE(testing_support::WaitForTraceToCatchUp(trace_b));
  EXPECT_NE(HostValue(trace_b, "Enabled"), "1") << "the first one's answers enabled the second";

  op.Publish(kRoot + "mode/estop?", "true", false);
  for (const auto& trace : {trace_a, trace_b}) {
    EXPECT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << trace;
  }
  EXPECT_TRUE(TableSettles(broker.port(), trace_a, {{"mode/estop?", "true"}}));
  ExpectCleanExit(*second);
  ExpectCleanExit(*first);
}

TEST(SimOwner, AKilledSimulatorIsMarkedGone) {
  TempDir dir;
  Broker broker;
  auto sim = StartSim(dir, "sim", broker.port(), dir.path() + "/trace.jsonl");
  ASSERT_TRUE(WaitUntil([&] { return AliveOn(broker.port()) == "true"; })) << sim->Stderr();
  sim->Stop(SIGKILL, std::chrono::milliseconds(5000));
  EXPECT_TRUE(WaitUntil([&] { return AliveOn(broker.port()) == "false"; }));
}

}  // namespace
