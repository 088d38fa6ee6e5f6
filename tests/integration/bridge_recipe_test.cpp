// The README's bridge recipe, as printed, between a simulator's broker and a far one: the MQTT 5
// properties cross it, so a command's deadline still holds on the far side and telvane there
// gets its answer; and a simulator given both brokers finds on the other one a stop that the
// broker it used took and died with.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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
using testing_support::Freeze;
using testing_support::HostValue;
using testing_support::RawClient;
using testing_support::StartSim;
using testing_support::TableSettles;
using testing_support::TcpRelay;
using testing_support::TempDir;
using testing_support::WaitUntil;

constexpr auto kWait = testing_support::kDefaultWait;
const std::string kRoot = "sim/DS_CONTROL/";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(BridgeRecipe, DeadlinesAndAnswersCrossIt) {
  TempDir dir;
  Broker near;
  Broker far(testing_support::BridgeConfig(near.port()));
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(near.url(), "", trace, dir);
  RawClient on_near(near.port(), "sim/#");
  RawClient on_far(far.port(), "sim/#");
  ASSERT_TRUE(on_near.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim->Stderr();
  ASSERT_TRUE(testing_support::WaitForBridge(on_far, on_near, "sim/bridge-probe")) << far.Log();

  {
    SCOPED_TRACE("telvane on the far side");
    auto run = testing_support::RunTelvane({"--url", far.url(), "station", "2"},
                                           {{"KESSA_URL", ""}, {"KESSA_NAMESPACE", ""}}, dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("station 2"), std::string::npos) << run.out << run.err;
  }
  {
    SCOPED_TRACE("an enable from the far side, held up past its deadline");
    ASSERT_TRUE(Freeze(sim->pid()));
    int64_t deadline = NowMs() + 300;
    on_far.Publish(kRoot + "mode/enabled?", "true", false,
                   {{"kessa-deadline", std::to_string(deadline)}});
    ASSERT_TRUE(on_far.WaitUnacknowledgedAtMost(0, kWait));
    ASSERT_TRUE(WaitUntil([&] { return NowMs() > deadline + 200; }));
    kill(sim->pid(), SIGCONT);
    EXPECT_TRUE(TableSettles(near.port(), trace, {{"mode/enabled?", "false"}})) << sim->Stderr();
    EXPECT_TRUE(WaitUntil([&] {
      return sim->Stderr().find("past its deadline") != std::string::npos;
    })) << sim->Stderr();
    EXPECT_NE(HostValue(trace, "Enabled"), "1") << "the late enable was obeyed";
  }
}

// The same recipe without its protocol line is a bridge that speaks MQTT 3.1.1, which carries no
// user property: telvane on the far side hears the simulator answer without its stamp, and says
// which setting the bridge lacks instead of "does not answer".
TEST(BridgeRecipe, ABridgeThatStripsTheStampsIsNamed) {
  TempDir dir;
  Broker near;
  std::string recipe = testing_support::BridgeConfig(near.port());
  const std::string v5 = "bridge_protocol_version mqttv50\n";
  ASSERT_NE(recipe.find(v5), std::string::npos) << recipe;
  recipe.erase(recipe.find(v5), v5.size());
  Broker far(recipe);
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim(near.url(), "", trace, dir);
  RawClient on_near(near.port(), "sim/#");
  RawClient on_far(far.port(), "sim/#");
  ASSERT_TRUE(on_near.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim->Stderr();
  ASSERT_TRUE(testing_support::WaitForBridge(on_far, on_near, "sim/bridge-probe")) << far.Log();
  ASSERT_TRUE(on_far.WaitFor(kRoot + "alliance/red?", "true", kWait));
  ASSERT_TRUE(on_far.LastProperties(kRoot + "alliance/red?").empty()) << "the bridge kept them";

  auto run = testing_support::RunTelvane({"--url", far.url(), "station", "2"},
                                         {{"KESSA_URL", ""}, {"KESSA_NAMESPACE", ""}}, dir);
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  EXPECT_NE(run.err.find("bridge_protocol_version mqttv50"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("does not answer"), std::string::npos) << run.err;
  EXPECT_EQ(HostValue(trace, "AllianceStationId"), "") << "written although not answered";
}

// The simulator's link to its broker is half-open when an operator there writes an e-stop as
// telvane and the console do (retained, QoS 1); the broker takes it, bridges it, and is killed.
// The simulator moves to the other broker of its KESSA_URL, finds the stop there and obeys it.
TEST(BridgeRecipe, AStopTheDeadBrokerTookReachesTheRobotThroughTheOther) {
  TempDir dir;
  Broker first;
  TcpRelay link(first.port());
  Broker second(testing_support::BridgeConfig(first.port()));
  std::string trace = dir.path() + "/trace.jsonl";
  auto sim = StartSim("mqtt://127.0.0.1:" + std::to_string(link.port()) + "," + second.url(), "",
                      trace, dir);
  RawClient on_first(first.port(), "sim/#");
  RawClient on_second(second.port(), "sim/#");
  ASSERT_TRUE(on_first.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim->Stderr();
  ASSERT_TRUE(testing_support::WaitForBridge(on_second, on_first, "sim/bridge-probe"))
      << second.Log();
  ASSERT_TRUE(on_second.WaitFor(kRoot + "alliance/red?", "true", kWait));

  link.HoldBackBoth();
  on_first.Publish(kRoot + "mode/estop?", "true");
  ASSERT_TRUE(on_first.WaitUnacknowledgedAtMost(0, kWait));
  ASSERT_TRUE(on_second.WaitFor(kRoot + "mode/estop?", "true", kWait)) << "not bridged";
  first.Signal(SIGKILL);
  link.Cut();

  EXPECT_TRUE(WaitUntil([&] { return HostValue(trace, "EStop") == "1"; })) << sim->Stderr();
  EXPECT_TRUE(TableSettles(second.port(), trace, {{"mode/estop?", "true"}})) << sim->Stderr();
  // The other broker kept a session for the simulator all along.
  EXPECT_EQ(sim->Stderr().find("kept no session"), std::string::npos) << sim->Stderr();
}

}  // namespace

// The simulator itself names a bridge that strips its stamps: whenever a bridge (re)connects,
// each side hands the other its retained values, so the simulator hears copies of its own
// values, which a bridge that speaks MQTT 3.1.1 hands on unstamped. It hears them live when the
// far broker restarts, and in the far broker's snapshot when it fails over there. Through the
// recipe as printed the copies keep the stamp and it says nothing, nor for a person's unstamped
// write of one of its values; and an enabled robot that fails over stays as it was, none of its
// own values taken for a client's write made while it was away. (Over 3.1.1 they are, and the
// robot is stopped: the safe side.)
TEST(BridgeRecipe, OwnValuesBackThroughTheRecipeStopNothingAndStrippedOnesAreNamed) {
  const std::string kLine = "bridge_protocol_version mqttv50";
  const std::string kMode = "sim/DS_STATE/mode";
  const struct {
    const char* name;
    bool v5;
    bool fail_over;
  } cases[] = {{"3.1.1, the far broker restarts", false, false},
               {"3.1.1, fail-over to the far broker", false, true},
               {"the recipe, the far broker restarts", true, false},
               {"the recipe, fail-over to the far broker", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Broker near;
    std::string recipe = testing_support::BridgeConfig(near.port());
    const std::string v5 = "bridge_protocol_version mqttv50\n";
    if (!c.v5) recipe.erase(recipe.find(v5), v5.size());
    Broker far(recipe);
    std::string trace = dir.path() + "/trace.jsonl";
    auto sim = StartSim(c.fail_over ? near.url() + "," + far.url() : near.url(), "", trace, dir);
    auto on_near = std::make_unique<RawClient>(near.port(), "sim/#");
    RawClient on_far(far.port(), "sim/#");
    ASSERT_TRUE(on_near->WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim->Stderr();
    ASSERT_TRUE(testing_support::WaitForBridge(on_far, *on_near, "sim/bridge-probe")) << far.Log();
    ASSERT_TRUE(on_far.WaitFor(kRoot + "alliance/red?", "true", kWait));
    on_near->Publish(kRoot + "mode/enabled?", "true", false);
    ASSERT_TRUE(WaitUntil([&] { return HostValue(trace, "Enabled") == "1"; })) << sim->Stderr();
    ASSERT_TRUE(on_far.WaitFor(kRoot + "mode/enabled?", "true", kWait)) << "not bridged";
    auto mode = on_near->Last(kMode);
    ASSERT_TRUE(mode.has_value());
    if (c.v5) {
      // Answered (a client may not write the host's view): so it was judged.
      int said = on_near->Count(kMode);
      on_near->Publish(kMode, *mode, true, {});
      ASSERT_TRUE(WaitUntil([&] { return on_near->Count(kMode) > said; })) << sim->Stderr();
    }

    // Something the simulator answers on the broker it uses: once the answer is back, it has
    // judged everything that broker handed it before.
    RawClient* now_on = on_near.get();
    int copies = on_near->Count(kMode);
    if (c.fail_over) {
      near.Signal(SIGKILL);
      on_near.reset();
      now_on = &on_far;
    } else {
      far.Stop();
      far.Start();
      ASSERT_TRUE(WaitUntil([&] { return on_near->Count(kMode) > copies; }))
          << "no copy came back: " << far.Log();
    }
    // Not retained, and again until answered: one sent before the simulator subscribed there
    // is gone.
    ASSERT_TRUE(WaitUntil([&] {
      now_on->Publish(kRoot + "alliance/station", "7", false);
      return now_on->WaitFor(kRoot + "alliance/station", "3", std::chrono::milliseconds(200));
    })) << sim->Stderr();
    if (c.v5) {
      EXPECT_EQ(sim->Stderr().find(kLine), std::string::npos) << sim->Stderr();
      EXPECT_EQ(HostValue(trace, "EStop"), "0") << sim->Stderr();
      EXPECT_EQ(HostValue(trace, "Enabled"), "1") << sim->Stderr();
      EXPECT_TRUE(TableSettles(now_on == &on_far ? far.port() : near.port(), trace,
                               {{"mode/enabled?", "true"}, {"mode/estop?", "false"}}));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return sim->Stderr().find(kLine) != std::string::npos; }))
          << sim->Stderr();
      auto err = sim->Stderr();
      EXPECT_EQ(err.find(kLine), err.rfind(kLine)) << "said more than once: " << err;
    }
  }
}
