// `telvane status` reads every field it shows: it waits, within --timeout, until each has a
// value, and says "unknown" (null in JSON) only of a field still missing at the timeout.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "broker.h"
#include "process.h"
#include "raw_client.h"
#include "telvane_run.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::RawClient;
using testing_support::RunTelvane;
using testing_support::TempDir;

// A host's heartbeat, live and stamped as an owner stamps it, ten times a second: enough for
// telvane's question to be answered, while the host writes nothing else.
class Beating {
 public:
  explicit Beating(int port) : client_(port, "") {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      for (int beat = 1; !stop_; ++beat) {
        client_.Publish("sim/DS_STATE/heartbeat", std::to_string(beat), false,
                        {{"kessa-owner", "1.00000000.fake-host.1"}});
        stop_changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
      }
    });
  }
  ~Beating() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    stop_changed_.notify_all();
    thread_.join();
  }
  bool WaitConnected() { return client_.WaitConnected(testing_support::kDefaultWait); }

 private:
  RawClient client_;
  std::mutex mu_;
  std::condition_variable stop_changed_;
  bool stop_ = false;
  std::thread thread_;
};

TEST(StatusTest, AFreshSimulatorIsShownWithEveryField) {
  TempDir dir;
  Broker broker;
  std::map<std::string, std::string> env = {{"KESSA_URL", broker.url()}, {"KESSA_NAMESPACE", ""}};
  // Asked at once, each time: the host's clock and the control table come in after the
  // simulator is seen running, and used to be read before.
  for (int round = 0; round < 3; ++round) {
    auto sim = testing_support::StartSim(broker.url(), "", "", dir);
    // The moment it is seen running, however slowly it started (a sanitizer's build).
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      return testing_support::RetainedSnapshot(
                 broker.port(), "sim/DS_STATE/alive?")["sim/DS_STATE/alive?"] == "true";
    }));
    auto run = RunTelvane({"--json", "--timeout", "10", "status"}, env, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("{\"schema\":\"telvane.status/1\",", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find("null"), std::string::npos) << "round " << round << ": " << run.out;
    auto text = RunTelvane({"--timeout", "10", "status"}, env, dir);
    EXPECT_EQ(text.out.find("unknown"), std::string::npos) << text.out;
    sim->Stop(SIGTERM, std::chrono::milliseconds(5000));
  }
}

// A host that answers and wrote its liveness and its mode and nothing else: status waits its
// whole timeout for the rest, then shows what it has.
TEST(StatusTest, AFieldWithoutAValueAtTheTimeoutIsUnknown) {
  TempDir dir;
  Broker broker;
  RawClient host(broker.port(), "");
  ASSERT_TRUE(host.WaitConnected(testing_support::kDefaultWait));
  host.Publish("sim/DS_STATE/alive?", "true");
  host.Publish("sim/DS_STATE/mode", "auto");
  host.Publish("sim/DS_STATE/enabled?", "false");
  host.Publish("sim/DS_CONTROL/alliance/station", "2");
  ASSERT_TRUE(host.WaitUnacknowledgedAtMost(0, testing_support::kDefaultWait));
  Beating beating(broker.port());
  ASSERT_TRUE(beating.WaitConnected());
  std::map<std::string, std::string> env = {{"KESSA_URL", broker.url()}, {"KESSA_NAMESPACE", ""}};

  auto text = RunTelvane({"--timeout", "2", "status"}, env, dir);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("simulator: running"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("robot:     auto, disabled, unknown, station unknown, match time "
                          "unknown ms, unknown ticks"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("control:   unknown, unknown, unknown, unknown station 2,"),
            std::string::npos)
      << text.out;
  auto json = RunTelvane({"--json", "--timeout", "2", "status"}, env, dir);
  EXPECT_NE(json.out.find("\"host\":{\"mode\":\"auto\",\"enabled\":false,\"estop\":null,"),
            std::string::npos)
      << json.out;
}

}  // namespace
