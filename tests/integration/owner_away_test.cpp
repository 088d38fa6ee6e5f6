// What is written while the simulator's link is down, on real brokers: the broker keeps the
// simulator's session and queues every write for it, so a stop written meanwhile reaches the
// robot however the link failed and whatever was written over it since; anything else written
// meanwhile is the past, answered with the value in force.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
using testing_support::Process;
using testing_support::RawClient;
using testing_support::ReadmeLine;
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
const std::string kHeartbeat = "sim/DS_STATE/heartbeat";

std::string Url(int port) { return "mqtt://127.0.0.1:" + std::to_string(port); }

std::string RetainedOn(int port, const std::string& topic) {
  auto retained = RetainedSnapshot(port, topic);
  return retained.count(topic) ? retained[topic] : "<none>";
}

// A simulator behind a relay, enabled, with an operator's client on its broker.
struct Rig {
  TempDir dir;
  Broker broker;
  TcpRelay link{broker.port()};
  std::string trace = dir.path() + "/trace.jsonl";
  std::unique_ptr<Process> sim = StartSim(Url(link.port()), "", trace, dir);
  RawClient op{broker.port(), "sim/#"};

  // The simulator's table and the host's view are out. The table comes first, while the
  // host's entries still wait for the replays of their subscriptions, and until those are in
  // the simulator answers nothing: a link held back then would keep every answer waiting.
  ::testing::AssertionResult Up() {
    if (!op.WaitFor(kRoot + "alliance/red?", "true", kWait)) {
      return ::testing::AssertionFailure() << "no table from the simulator: " << sim->Stderr();
    }
    if (!WaitUntil([&] { return op.Last(kHeartbeat).has_value(); })) {
      return ::testing::AssertionFailure()
             << "no host's view from the simulator: " << sim->Stderr();
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult Enabled() {
    if (auto up = Up(); !up) return up;
    op.Publish(kEnabled, "true");
    if (!WaitUntil([&] { return HostValue(trace, "Enabled") == "1"; })) {
      return ::testing::AssertionFailure() << "not enabled: " << sim->Stderr();
    }
    return TableSettles(broker.port(), trace, {{"mode/enabled?", "true"}});
  }

  // The broker has given the simulator up: its will is out.
  bool BrokerSeesItGone() {
    return WaitUntil([&] { return RetainedOn(broker.port(), kAlive) == "false"; });
  }
};

// The README's e-stop line, sent while the simulator's link is down, reaches the robot once the
// link is back, and every client then reads the stop: the line is neither retained nor sent at
// QoS 1, so only the broker's queue for the simulator's session can keep it.
TEST(OwnerAway, TheReadmesEstopLineSentDuringAnOutageReachesTheRobot) {
  enum class Outage { kRefused, kHalfOpen, kBrokerRestarted, kBrokerKilled };
  const struct {
    const char* name;
    Outage outage;
  } cases[] = {{"the link refused", Outage::kRefused},
               {"the link half-open, bytes held back both ways", Outage::kHalfOpen},
               {"the broker restarted meanwhile", Outage::kBrokerRestarted},
               {"the broker killed after its next save, and started again", Outage::kBrokerKilled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.Enabled());
    if (c.outage == Outage::kHalfOpen) {
      rig.link.HoldBackBoth();
    } else {
      rig.link.Cut();
      ASSERT_TRUE(rig.BrokerSeesItGone());
    }
    auto written_at = std::filesystem::file_time_type::clock::now();
    ASSERT_TRUE(ReadmeLine(rig.dir, rig.broker.port(), kEstop, "true"));
    // Live watchers heard it; the simulator did not.
    ASSERT_TRUE(rig.op.WaitFor(kEstop, "true", kWait));
    EXPECT_EQ(HostValue(rig.trace, "EStop"), "0");
    if (c.outage == Outage::kBrokerRestarted) {
      rig.broker.Stop();
      rig.broker.Start();
    } else if (c.outage == Outage::kBrokerKilled) {
      const std::string save = rig.broker.dir() + "/store/mosquitto.db";
      ASSERT_TRUE(WaitUntil([&] {
        std::error_code error;
        return std::filesystem::last_write_time(save, error) > written_at && !error;
      })) << "the broker saved nothing since the stop: "
          << rig.broker.Log();
      rig.broker.Signal(SIGKILL);
      rig.broker.Start();
    }
    rig.link.Cut();
    rig.link.Restore();

    EXPECT_TRUE(WaitUntil([&] { return HostValue(rig.trace, "EStop") == "1"; }))
        << rig.sim->Stderr();
    EXPECT_EQ(HostValue(rig.trace, "Enabled"), "0");
    EXPECT_TRUE(TableSettles(rig.broker.port(), rig.trace,
                             {{"mode/estop?", "true"}, {"mode/enabled?", "false"}}));
    EXPECT_TRUE(rig.op.WaitFor(kEstop, "true", kWait)) << "a live watcher is left with a clear";
  }
}

// A flood of writes to the table while the simulator is away, longer than what the broker hands
// over at once (our receive maximum), and the e-stop line behind it or ahead of it with a plain
// clear behind it: the broker's queue for the session is sized for it, the stop reaches the
// robot, and the clear, which reaches the simulator after every barrier a broker answers at
// once, is still judged as written while it was away.
TEST(OwnerAway, AStopAndAClearAroundAFloodWrittenWhileAway) {
  const struct {
    const char* name;
    bool stop_first;  // else behind the flood
    bool clear_last;
  } cases[] = {{"the stop behind the flood", false, false},
               {"the stop, the flood, then a plain clear", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.Enabled());
    rig.link.Cut();
    ASSERT_TRUE(rig.BrokerSeesItGone());
    if (c.stop_first) {
      ASSERT_TRUE(ReadmeLine(rig.dir, rig.broker.port(), kEstop, "true"));
    }
    RawClient flood(rig.broker.port(), "");
    ASSERT_TRUE(flood.WaitConnected(kWait));
    for (int i = 0; i < 6000; ++i) {
      flood.Publish(kRoot + "alliance/red?", i % 2 == 0 ? "false" : "true", false);
      if (i % 200 == 199) {
        ASSERT_TRUE(flood.WaitUnacknowledgedAtMost(0, kWait));
      }
    }
    flood.Publish(kRoot + "alliance/red?", "false", false);
    ASSERT_TRUE(flood.WaitUnacknowledgedAtMost(0, kWait));
    if (!c.stop_first) {
      ASSERT_TRUE(ReadmeLine(rig.dir, rig.broker.port(), kEstop, "true"));
    }
    if (c.clear_last) {
      ASSERT_TRUE(ReadmeLine(rig.dir, rig.broker.port(), kEstop, "false"));
    }
    rig.link.Restore();

    EXPECT_TRUE(WaitUntil([&] { return HostValue(rig.trace, "EStop") == "1"; }))
        << rig.sim->Stderr();
    if (c.clear_last) {
      EXPECT_TRUE(WaitUntil([&] {
        return rig.sim->Stderr().find("ignored '" + kEstop +
                                      "' = 'false': a client's write made "
                                      "while this owner was away") != std::string::npos;
      })) << "the clear was not judged as written while away\n"
          << rig.sim->Stderr();
    }
    EXPECT_TRUE(TableSettles(rig.broker.port(), rig.trace,
                             {{"mode/estop?", "true"}, {"mode/enabled?", "false"}}))
        << rig.sim->Stderr();
    EXPECT_EQ(HostValue(rig.trace, "EStop"), "1") << "the clear from the past took effect";
  }
}

// While the link is half-open a client writes a retained stop, and then something is written
// over it before the link resets: a copy of the simulator's own latest "estop? false" with its
// stamp (as a tool that republishes a captured message makes it), at once or seconds later
// (within the keep-alive, so that the simulator has not noticed yet), a made-up stamp, or a
// plain "false". The stop was written, and the robot is stopped; the clear after it is the past.
TEST(OwnerAway, AStopWrittenWhileAwayIsNotErasedByWhatIsWrittenOverIt) {
  const struct {
    const char* name;
    bool copy;          // the simulator's own stamp, copied
    const char* ghost;  // else a made-up owner id, or none
    int later_ms;       // after the stop
  } cases[] = {{"a copy of the simulator's stamp", true, nullptr, 0},
               {"a copy of the simulator's stamp, 3 s later", true, nullptr, 3000},
               {"a made-up stamp", false, "1.00000000.ghost.1", 0},
               {"a plain clear", false, nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.op.WaitFor(kRoot + "alliance/red?", "true", kWait)) << rig.sim->Stderr();
    // The simulator's latest estop? false, stamped: its answer to a plain write.
    int answers = rig.op.Count(kEstop);
    rig.op.Publish(kEstop, "false", false);
    ASSERT_TRUE(WaitUntil([&] { return rig.op.Count(kEstop) > answers; })) << rig.sim->Stderr();
    const UserProperties own = rig.op.LastProperties(kEstop);
    ASSERT_FALSE(own.empty()) << "the answer carries no stamp";

    rig.link.HoldBackBoth();
    rig.op.Publish(kEstop, "true");
    ASSERT_TRUE(rig.op.WaitUnacknowledgedAtMost(0, kWait));
    auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] {
      return std::chrono::steady_clock::now() - stopped_at >= std::chrono::milliseconds(c.later_ms);
    }));
    UserProperties over;
    if (c.copy) over = own;
    if (c.ghost != nullptr) over = {{"kessa-owner", c.ghost}, {"kessa-seq", "1"}};
    rig.op.Publish(kEstop, "false", true, over);
    ASSERT_TRUE(rig.op.WaitUnacknowledgedAtMost(0, kWait));
    ASSERT_EQ(RetainedOn(rig.broker.port(), kEstop), "false");
    rig.link.Cut();
    rig.link.Restore();

    EXPECT_TRUE(WaitUntil([&] { return HostValue(rig.trace, "EStop") == "1"; }))
        << rig.sim->Stderr();
    EXPECT_TRUE(TableSettles(rig.broker.port(), rig.trace, {{"mode/estop?", "true"}}));
  }
}

// Written while away and not a stop: the past, unless it is a command whose deadline has not
// passed. An enable as mosquitto_pub writes it (no deadline), or one whose deadline passed
// while it waited, is answered with the value in force and never obeyed, and the simulator says
// once what it ignored; one still within its deadline is obeyed.
TEST(OwnerAway, AnEnableWrittenWhileAwayIsObeyedOnlyWithinItsDeadline) {
  const struct {
    const char* name;
    int64_t deadline_in_ms;  // from now; 0: none
    bool obeyed;
  } cases[] = {{"no deadline", 0, false},
               {"a deadline that passed on the way", -1, false},
               {"a deadline still running", 60'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.op.WaitFor(kRoot + "alliance/red?", "true", kWait)) << rig.sim->Stderr();
    rig.link.Cut();
    ASSERT_TRUE(rig.BrokerSeesItGone());
    if (c.deadline_in_ms == 0) {
      ASSERT_TRUE(ReadmeLine(rig.dir, rig.broker.port(), kEnabled, "true"));
    } else {
      int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      rig.op.Publish(kEnabled, "true", false,
                     {{"kessa-deadline", std::to_string(now_ms + c.deadline_in_ms)}});
      ASSERT_TRUE(rig.op.WaitUnacknowledgedAtMost(0, kWait));
    }
    rig.link.Restore();

    ASSERT_TRUE(WaitUntil([&] { return RetainedOn(rig.broker.port(), kAlive) == "true"; }));
    const char* in_force = c.obeyed ? "true" : "false";
    EXPECT_TRUE(TableSettles(rig.broker.port(), rig.trace, {{"mode/enabled?", in_force}}))
        << rig.sim->Stderr();
    EXPECT_TRUE(rig.op.WaitFor(kEnabled, in_force, kWait)) << "a live watcher is left wrong";
    EXPECT_EQ(HostValue(rig.trace, "Enabled") == "1", c.obeyed);
    if (!c.obeyed) {
      EXPECT_TRUE(WaitUntil([&] {
        std::string said = rig.sim->Stderr();
        return said.find("while this owner was away") != std::string::npos ||
               said.find("past its deadline") != std::string::npos;
      })) << rig.sim->Stderr();
    }
    EXPECT_EQ(rig.sim->Stderr().find("kept no session"), std::string::npos) << rig.sim->Stderr();
  }
}

// The simulator answers a client's clear, and before its answer reaches the broker another
// client's retained stop does: the broker keeps the simulator's "false" over the stop, and the
// link dies before the simulator read the stop (the relay holds what the broker sends it from
// before the stop, then lets the held answer through). The retained value is the simulator's
// own, so only the session can still hold the stop: the broker sends it again on the
// reconnection, and the robot is stopped. Both when the answer is a change (the clear of a
// stop) and when it only says the value in force again.
TEST(OwnerAway, AStopTheSimulatorsOwnAnswerLandedOnIsStillHonoured) {
  const struct {
    const char* name;
    bool stopped_before;  // the clear is obeyed; else it is answered with the value in force
  } cases[] = {{"its answer obeys a clear", true}, {"its answer says the value in force", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.Up());
    if (c.stopped_before) {
      rig.op.Publish(kEstop, "true");
      ASSERT_TRUE(WaitUntil([&] { return HostValue(rig.trace, "EStop") == "1"; }));
    }
    RawClient watch(rig.broker.port(), "sim/#");
    RawClient other(rig.broker.port(), "");
    ASSERT_TRUE(watch.WaitConnected(kWait));
    ASSERT_TRUE(other.WaitConnected(kWait));

    // The clear, and behind it a change the host is told of: once it is, the simulator has
    // heard the clear, and its answer waits in the relay.
    rig.link.HoldBackClient();
    const std::string station = HostValue(rig.trace, "AllianceStationId");
    rig.op.Publish(kEstop, "false");
    rig.op.Publish(kRoot + "alliance/station", "2");
    ASSERT_TRUE(WaitUntil([&] { return HostValue(rig.trace, "AllianceStationId") != station; }))
        << rig.sim->Stderr();
    EXPECT_EQ(HostValue(rig.trace, "EStop"), "0");

    rig.link.HoldBackBoth();
    other.Publish(kEstop, "true");
    ASSERT_TRUE(other.WaitUnacknowledgedAtMost(0, kWait));
    ASSERT_TRUE(watch.WaitFor(kEstop, "true", kWait));
    rig.link.HoldBackTarget();
    ASSERT_TRUE(WaitUntil([&] {
      auto stamp = watch.LastProperties(kEstop);
      return watch.Last(kEstop) == "false" && !stamp.empty() && stamp[0].first == "kessa-owner";
    })) << "the simulator's answer did not land on the stop";
    ASSERT_EQ(RetainedOn(rig.broker.port(), kEstop), "false");
    ASSERT_NE(HostValue(rig.trace, "EStop"), "1") << "the simulator heard the stop on that link";
    rig.link.Cut();
    rig.link.Restore();

    EXPECT_TRUE(WaitUntil([&] { return HostValue(rig.trace, "EStop") == "1"; }))
        << "the stop was lost\n"
        << rig.sim->Stderr();
    EXPECT_TRUE(TableSettles(rig.broker.port(), rig.trace, {{"mode/estop?", "true"}}));
    EXPECT_EQ(rig.sim->Stderr().find("kept no session"), std::string::npos) << rig.sim->Stderr();
  }
}

// mosquitto_pub's retained write of `payload` on `topic`: QoS 0, no stamp.
::testing::AssertionResult RetainedWrite(const TempDir& dir, int port, const std::string& topic,
                                         const std::string& payload) {
  static int runs = 0;
  Process tool(
      {"/usr/bin/mosquitto_pub", "-p", std::to_string(port), "-r", "-t", topic, "-m", payload}, {},
      dir.path() + "/rpub-" + std::to_string(++runs));
  auto status = tool.Wait(kWait);
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "mosquitto_pub failed: " << tool.Stderr();
}

// A stop written retained at QoS 0 into a link that died without a word: the broker sent it
// into the dead link and cannot send it again, so the simulator's session does not have it;
// the broker's retained value, read after the session's log, still does. A plain clear written
// over it is taken as a stop too, also when it matches a clear the simulator heard before the
// link died: the simulator's own answer replaced that one on the broker since.
TEST(OwnerAway, ARetainedStopSentIntoADeadLinkIsFoundInTheBrokersValues) {
  const struct {
    const char* name;
    bool clear_heard_before;
    std::vector<std::string> into_the_dead_link;
  } cases[] = {
      {"the stop alone", false, {"true"}},
      {"the stop, then a plain clear", false, {"true", "false"}},
      {"the same plain clear heard before, then the stop and it", true, {"true", "false"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.Enabled());
    if (c.clear_heard_before) {
      // Heard and answered: the simulator's stamped answer follows the client's write.
      int answers = rig.op.Count(kEstop);
      ASSERT_TRUE(RetainedWrite(rig.dir, rig.broker.port(), kEstop, "false"));
      ASSERT_TRUE(WaitUntil([&] {
        return rig.op.Count(kEstop) > answers + 1 && !rig.op.LastProperties(kEstop).empty();
      })) << rig.sim->Stderr();
    }
    rig.link.HoldBackBoth();
    for (const auto& payload : c.into_the_dead_link) {
      ASSERT_TRUE(RetainedWrite(rig.dir, rig.broker.port(), kEstop, payload));
    }
    ASSERT_TRUE(rig.op.WaitFor(kEstop, c.into_the_dead_link.back(), kWait));
    ASSERT_EQ(RetainedOn(rig.broker.port(), kEstop), c.into_the_dead_link.back());
    rig.link.Cut();
    rig.link.Restore();

    EXPECT_TRUE(WaitUntil([&] { return HostValue(rig.trace, "EStop") == "1"; }))
        << "the stop was lost\n"
        << rig.sim->Stderr();
    EXPECT_TRUE(TableSettles(rig.broker.port(), rig.trace,
                             {{"mode/estop?", "true"}, {"mode/enabled?", "false"}}));
  }
}

}  // namespace

namespace {

// A stop the previous run left on the broker in its own words (its stamped answer to the stop,
// retained), whether it stopped or was killed: the next simulator starts e-stopped.
TEST(OwnerAway, AStopStampedByThePreviousRunStopsTheNextOne) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "stopped" : "killed");
    TempDir dir;
    Broker broker;
    RawClient op(broker.port(), "sim/#");
    {
      std::string trace = dir.path() + "/first.jsonl";
      auto first = StartSim(broker.url(), "", trace, dir);
      ASSERT_TRUE(op.WaitFor(kRoot + "alliance/red?", "true", kWait)) << first->Stderr();
      op.Publish(kEstop, "true", false);
      ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; }));
      ASSERT_TRUE(WaitUntil([&] {
        return RetainedOn(broker.port(), kEstop) == "true" && !op.LastProperties(kEstop).empty();
      })) << "the stop is not on the broker in the simulator's words";
      first->Stop(sig, std::chrono::milliseconds(5000));
    }
    std::string trace = dir.path() + "/second.jsonl";
    auto second = StartSim(broker.url(), "", trace, dir);
    EXPECT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << second->Stderr();
    EXPECT_TRUE(TableSettles(broker.port(), trace, {{"mode/estop?", "true"}}));
  }
}

// `telvane estop` for a simulator that is not running keeps its stop on the broker with no
// message expiry, which would have the broker drop it: the next simulator starts e-stopped.
TEST(OwnerAway, TelvanesStopForAStoppedSimulatorHasNoExpiryAndStopsTheNextOne) {
  TempDir dir;
  Broker broker;
  RawClient op(broker.port(), "sim/#");
  {
    auto first = StartSim(broker.url(), "", dir.path() + "/first.jsonl", dir);
    ASSERT_TRUE(op.WaitFor(kRoot + "alliance/red?", "true", kWait)) << first->Stderr();
    first->Stop(SIGTERM, std::chrono::milliseconds(5000));
  }
  ASSERT_TRUE(WaitUntil([&] { return RetainedOn(broker.port(), kAlive) == "false"; }));
  auto run = testing_support::RunTelvane({"--url", broker.url(), "estop"},
                                         {{"KESSA_URL", ""}, {"KESSA_NAMESPACE", ""}}, dir);
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  EXPECT_NE(run.err.find("will start e-stopped"), std::string::npos) << run.err;
  Process kept({"/usr/bin/mosquitto_sub", "-p", std::to_string(broker.port()), "-V", "mqttv5", "-C",
                "1", "-W", "5", "-t", kEstop, "-F", "%p expiry=[%E]"},
               {}, dir.path() + "/kept");
  ASSERT_TRUE(kept.Wait(kWait).has_value());
  EXPECT_EQ(kept.Stdout(), "true expiry=[]\n") << kept.Stderr();

  std::string trace = dir.path() + "/second.jsonl";
  auto second = StartSim(broker.url(), "", trace, dir);
  EXPECT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << second->Stderr();
  EXPECT_TRUE(TableSettles(broker.port(), trace, {{"mode/estop?", "true"}}));
}

}  // namespace
