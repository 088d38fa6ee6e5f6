// A simulator given two bridged brokers goes on through the second when the one it uses dies:
// it keeps publishing its table and hearing the clients of the broker that is left; a stop that
// the dead broker took and never handed over reaches the robot through the other, whose session
// for the simulator queued the bridge's copy; and a stop cleared before the fail-over does not
// come back with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bridge.h"
#include "broker.h"
#include "process.h"
#include "raw_client.h"
#include "table_state.h"
#include "tcp_relay.h"
#include "telvane_run.h"
#include "trace_reader.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::HostValue;
using testing_support::LastHostValues;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::ReadmeLine;
using testing_support::StartSim;
using testing_support::TableSettles;
using testing_support::TcpRelay;
using testing_support::TempDir;
using testing_support::WaitUntil;

constexpr auto kWait = testing_support::kDefaultWait;
const std::string kRoot = "sim/DS_CONTROL/";
const std::string kEstop = kRoot + "mode/estop?";

std::string Url(const Broker& broker) {
  return "mqtt://127.0.0.1:" + std::to_string(broker.port());
}

TEST(Failover, TheSimulatorMovesToTheNextBrokerWhenItsOwnDies) {
  TempDir dir;
  Broker first;
  Broker second(testing_support::BridgeConfig(first.port()));
  RawClient on_first(first.port(), "");
  RawClient on_second(second.port(), "sim/#");
  ASSERT_TRUE(on_first.WaitConnected(kWait));
  ASSERT_TRUE(on_second.WaitConnected(kWait));
  ASSERT_TRUE(testing_support::WaitForBridge(on_first, on_second, "sim/probe"));

  std::string trace = dir.path() + "/trace.jsonl";
  Process sim({VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH, "--trace", trace},
              {{"KESSA_URL", Url(first) + "," + Url(second)}}, dir.path() + "/sim");
  // The table reaches the second broker's clients over the bridge: the simulator is on the
  // first.
  ASSERT_TRUE(on_second.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim.Stderr();

  first.Signal(SIGKILL);
  first.Stop();
  // A live command on the second broker: sent again until the simulator, there by then, hears
  // one (a command published before it subscribed there reaches nobody).
  auto enabled = [&] { return LastHostValues(trace)["VEXA_SetDriverStationEnabled"] == "1"; };
  auto deadline = std::chrono::steady_clock::now() + kWait;
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    on_second.Publish(kRoot + "mode/enabled?", "true", /*retain=*/false);
    heard = WaitUntil(enabled, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(heard) << sim.Stderr();
  // Its answer, which no bridge carries any more, comes from the simulator itself.
  EXPECT_TRUE(on_second.WaitFor(kRoot + "mode/enabled?", "true", kWait)) << sim.Stderr();
  EXPECT_NE(sim.Stderr().find("connected to " + Url(second)), std::string::npos) << sim.Stderr();
}

// The second broker, bridged to `first` by the README's recipe, logging its connections.
std::string LoggedBridgeTo(const Broker& first, bool v5 = true) {
  return "log_type notice\n" + testing_support::BridgeConfig(first.port(), "sim/#", v5);
}

// Connections that resumed or made a kept session (Clean Start off) on `broker` so far.
size_t SessionVisits(const Broker& broker) {
  std::string log = broker.Log();
  size_t n = 0;
  for (size_t at = log.find(", c0, k"); at != std::string::npos; at = log.find(", c0, k", at + 1)) {
    ++n;
  }
  return n;
}

// How often the host was told the e-stop is set.
size_t StopsTold(const std::string& trace) {
  auto lines = testing_support::ReadTrace(trace);
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.fn == "VEXA_SetDriverStationEStop" && line.value == "1";
  }));
}

// The README's e-stop line (not retained) on the first broker, while the simulator's link to it
// is half-open: the broker acknowledges it, bridges it, and is killed before the link resets.
// The second broker's session for the simulator, visited during the run while the simulator
// heard live writes on the first, queued the bridge's copy; the robot is stopped. So too when
// the second broker came up only after the simulator: it was tried again until it kept one.
TEST(Failover, ANonRetainedStopTheDeadBrokerTookReachesTheRobotThroughTheOther) {
  for (bool second_late : {false, true}) {
    SCOPED_TRACE(second_late ? "the second broker started after the simulator" : "both up");
    TempDir dir;
    Broker first;
    TcpRelay link(first.port());
    Broker second(LoggedBridgeTo(first));
    if (second_late) second.Stop();
    std::string trace = dir.path() + "/trace.jsonl";
    auto sim = StartSim("mqtt://127.0.0.1:" + std::to_string(link.port()) + "," + second.url(), "",
                        trace, dir);
    RawClient on_first(first.port(), "sim/#");
    ASSERT_TRUE(on_first.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim->Stderr();
    if (second_late) {
      ASSERT_TRUE(WaitUntil([&] {
        return sim->Stderr().find("cannot keep a session on broker " + second.url()) !=
               std::string::npos;
      })) << sim->Stderr();
      second.Start();
    }
    RawClient on_second(second.port(), "sim/#");
    ASSERT_TRUE(testing_support::WaitForBridge(on_second, on_first, "sim/bridge-probe"))
        << second.Log();
    // Live writes on the first broker, whose copies the second one queues and a visit drains.
    on_first.Publish(kRoot + "mode/enabled?", "true", false);
    ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "Enabled") == "1"; })) << sim->Stderr();
    size_t visits = SessionVisits(second);
    ASSERT_TRUE(WaitUntil([&] { return SessionVisits(second) >= visits + 2; })) << second.Log();
    EXPECT_EQ(HostValue(trace, "Enabled"), "1") << "a drained copy was taken as new";

    link.HoldBackBoth();
    ASSERT_TRUE(ReadmeLine(dir, first.port(), kEstop, "true"));
    ASSERT_TRUE(on_second.WaitFor(kEstop, "true", kWait)) << "not bridged";
    first.Signal(SIGKILL);
    link.Cut();

    EXPECT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << sim->Stderr();
    EXPECT_EQ(HostValue(trace, "Enabled"), "0");
    EXPECT_TRUE(
        TableSettles(second.port(), trace, {{"mode/estop?", "true"}, {"mode/enabled?", "false"}}))
        << sim->Stderr();
    EXPECT_EQ(sim->Stderr().find("kept no session"), std::string::npos) << sim->Stderr();
    // The dead broker is tried again in the background, and what that leaves uncovered said.
    EXPECT_TRUE(WaitUntil([&] {
      return sim->Stderr().find("cannot keep a session on broker mqtt://127.0.0.1:" +
                                std::to_string(link.port())) != std::string::npos;
    })) << sim->Stderr();
  }
}

// A stop and its clear, live on the first broker: once drained by a visit to the second, once
// still queued there when the first dies. Neither copy of the stop stops the robot again after
// the fail-over; a live command on the second broker shows that what it queued was read.
TEST(Failover, AStopClearedBeforeTheFailoverDoesNotComeBack) {
  TempDir dir;
  Broker first;
  Broker second(LoggedBridgeTo(first));
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(Url(first) + "," + second.url(), "", trace, dir);
  RawClient on_first(first.port(), "sim/#");
  RawClient on_second(second.port(), "sim/#");
  ASSERT_TRUE(on_first.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim->Stderr();
  ASSERT_TRUE(testing_support::WaitForBridge(on_second, on_first, "sim/bridge-probe"))
      << second.Log();
  auto stop_and_clear = [&](size_t stops) {
    EXPECT_TRUE(ReadmeLine(dir, first.port(), kEstop, "true"));
    EXPECT_TRUE(WaitUntil([&] { return StopsTold(trace) == stops; })) << sim->Stderr();
    on_first.Publish(kEstop, "false", false);
    EXPECT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "0"; })) << sim->Stderr();
  };
  stop_and_clear(1);
  size_t visits = SessionVisits(second);
  ASSERT_TRUE(WaitUntil([&] { return SessionVisits(second) > visits; })) << second.Log();
  stop_and_clear(2);
  first.Signal(SIGKILL);

  // Sent again until the simulator, on the second broker by then and past what it queued there,
  // obeys one.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    on_second.Publish(kRoot + "alliance/station", "2", false);
    heard = WaitUntil([&] { return HostValue(trace, "AllianceStationId") == "1"; },
                      std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(heard) << sim->Stderr();
  ASSERT_TRUE(testing_support::WaitForTraceToCatchUp(trace));
  EXPECT_EQ(StopsTold(trace), 2u) << sim->Stderr();
  EXPECT_EQ(HostValue(trace, "EStop"), "0") << sim->Stderr();
}

// Plain stops are all alike: one the simulator took and saw cleared on the first broker is no
// reason to drop an equal one written later on the second, which it hears only through its
// session there (no bridge here, as with one partitioned). The README's line on each.
TEST(Failover, AStopWrittenOnlyOnTheOtherBrokerIsObeyedAfterAnEqualOneWasCleared) {
  TempDir dir;
  Broker first;
  Broker second("log_type notice\n");
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(Url(first) + "," + second.url(), "", trace, dir);
  RawClient on_first(first.port(), "sim/#");
  ASSERT_TRUE(on_first.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim->Stderr();
  ASSERT_TRUE(ReadmeLine(dir, first.port(), kEstop, "true"));
  ASSERT_TRUE(WaitUntil([&] { return StopsTold(trace) == 1; })) << sim->Stderr();
  on_first.Publish(kEstop, "false", false);
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "0"; })) << sim->Stderr();
  size_t visits = SessionVisits(second);
  ASSERT_TRUE(WaitUntil([&] { return SessionVisits(second) > visits; })) << second.Log();

  ASSERT_TRUE(ReadmeLine(dir, second.port(), kEstop, "true"));
  EXPECT_TRUE(WaitUntil([&] { return StopsTold(trace) == 2; })) << sim->Stderr();
  EXPECT_EQ(HostValue(trace, "EStop"), "1") << sim->Stderr();
}

// A bridge left at MQTT 3.1.1 hands the second broker the simulator's own values without their
// stamps, which no session there could tell from clients' writes: the simulator keeps none
// there, says so naming the bridge setting, and no copy of its own old "enabled? false" disables
// the robot that a client enabled since.
TEST(Failover, NoSessionIsKeptBehindABridgeThatStripsTheStamps) {
  TempDir dir;
  Broker first;
  Broker second(LoggedBridgeTo(first, /*v5=*/false));
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(Url(first) + "," + second.url(), "", trace, dir);
  RawClient on_first(first.port(), "sim/#");
  ASSERT_TRUE(on_first.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim->Stderr();
  on_first.Publish(kRoot + "mode/enabled?", "true", false);
  ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "Enabled") == "1"; })) << sim->Stderr();
  const std::string said = "cannot keep a session on broker " + second.url();
  ASSERT_TRUE(WaitUntil([&] { return sim->Stderr().find(said) != std::string::npos; }))
      << sim->Stderr();
  EXPECT_NE(sim->Stderr().find("bridge_protocol_version mqttv50"), std::string::npos)
      << sim->Stderr();
  // What was read there that may be its own values is dropped with the session.
  ASSERT_TRUE(testing_support::WaitForTraceToCatchUp(trace));
  EXPECT_EQ(HostValue(trace, "Enabled"), "1") << sim->Stderr();
}

}  // namespace
