// A simulator given two bridged brokers goes on through the second when the one it uses dies:
// it keeps publishing its table and hearing the clients of the broker that is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "bridge.h"
#include "broker.h"
#include "process.h"
#include "raw_client.h"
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

}  // namespace
