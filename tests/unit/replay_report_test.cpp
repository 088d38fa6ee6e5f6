// The instance below its interface, on a transport the test plays by hand: which replay report
// it takes for the end of the broker's replay.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instance.h"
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

}  // namespace
}  // namespace kessa
