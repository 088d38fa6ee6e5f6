// The instance below its interface, on a transport the test plays by hand: which replay report
// it takes for the end of the broker's replay, and what a reconnection's replay makes it say.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instance.h"
#include "kessa/codec.h"
#include "transport.h"

namespace kessa {
namespace {

// Connected at once; remembers what it was asked to subscribe, and reports nothing itself.
class ScriptedTransport : public Transport {
 public:
  explicit ScriptedTransport(TransportSink** sink) : sink_(sink) {}
  void Start(TransportSink* sink, std::optional<Will>) override { *sink_ = sink; }
  void Subscribe(const std::string& filter) override { filters.push_back(filter); }
  bool Publish(const std::string&, const std::string&, bool, const Stamp&, int) override {
    return true;
  }
  bool IsConnected() const override { return true; }
  bool Drains() const override { return false; }
  void Stop() override {}
  void SetLinkUp(bool) override {}

  std::vector<std::string> filters;

 private:
  TransportSink** sink_;
};

// A client shares its root just as its connection comes up: the transport found nothing to
// wait for before the subscription reached it, and says so after it. That report is stale;
// taken, the client would read the table before the broker's values for it came.
TEST(ReplayReport, OneThatMissesALaterSubscriptionIsNotTheEnd) {
  TransportSink* sink = nullptr;
  auto owned = std::make_unique<ScriptedTransport>(&sink);
  ScriptedTransport* transport = owned.get();
  Settings settings;
  InstanceConfig config;
  config.role = InstanceRole::kClient;
  InstanceImpl instance(1, settings, config, std::move(owned));
  instance.Start();
  ASSERT_NE(sink, nullptr);

  sink->OnConnected();
  instance.ShareRoot("sim");
  ASSERT_EQ(transport->filters.size(), 1u);
  sink->OnReplayed(0);  // decided before the Subscribe, told after it
  EXPECT_FALSE(instance.WaitForConnection(std::chrono::milliseconds(0)));
  sink->OnReplayed(1);  // the root's own replay is in
  EXPECT_TRUE(instance.WaitForConnection(std::chrono::milliseconds(0)));

  // A report that covers every subscription, and more than the instance counted, is the end.
  sink->OnDisconnected();
  sink->OnConnected();
  sink->OnReplayed(2);
  EXPECT_TRUE(instance.WaitForConnection(std::chrono::milliseconds(0)));
  instance.Stop();
}

// After a reconnection the broker replays the owner's own will and its older state, in its own
// stamp: expected, and not worth a word (nor named as something a client did). A live copy of
// its stamp is worth one.
TEST(ReplayReport, AReconnectionSaysNothingOfTheOwnersOwnPast) {
  TransportSink* sink = nullptr;
  Settings settings;
  InstanceConfig config;
  config.liveness = "t/alive";
  InstanceImpl instance(1, settings, config, std::make_unique<ScriptedTransport>(&sink));
  instance.StartTransport();
  ASSERT_NE(sink, nullptr);
  uint32_t mode = instance.GetEntry("t/mode");
  instance.Set(mode, MakeString("auto"));
  const std::string alive_topic = TopicForName(settings.ns, "t/alive");
  const std::string mode_topic = TopicForName(settings.ns, "t/mode");
  Stamp own;
  own.owner = instance.OwnerId();
  own.seq = 1;
  Stamp will = own;
  will.seq = 0;
  sink->OnConnected();
  sink->OnReplayed(0);
  sink->OnDisconnected();
  sink->OnConnected();
  testing::internal::CaptureStderr();
  sink->OnMessage(alive_topic, "false", Delivery::kReplay, true, will);
  sink->OnMessage(mode_topic, "teleop", Delivery::kReplay, true, own);
  sink->OnReplayed(0);
  std::string replayed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(replayed, "");
  testing::internal::CaptureStderr();
  sink->OnMessage(mode_topic, "teleop", Delivery::kLive, true, own);
  std::string live = testing::internal::GetCapturedStderr();
  EXPECT_NE(live.find("stamped by this owner"), std::string::npos) << live;
  sink->OnDisconnected();  // nothing left to wait for at the stop
  instance.Stop();
}

}  // namespace
}  // namespace kessa
