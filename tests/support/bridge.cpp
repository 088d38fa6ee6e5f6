#include "bridge.h"

#include <unistd.h>

#include <atomic>

namespace testing_support {

std::string BridgeConfig(int remote_port, const std::string& topic_pattern) {
  // The remote broker knows a bridge by its connection name: two with the same name would take
  // turns throwing each other off, within a test or between tests running side by side.
  static std::atomic<int> counter{0};
  std::string name = "test-bridge-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  std::string config = "connection " + name + "\n";
  config += "address 127.0.0.1:" + std::to_string(remote_port) + "\n";
  config += "bridge_protocol_version mqttv50\n";
  // The remote broker then does not send back what the bridge forwards to it.
  config += "try_private true\n";
  // Nothing is queued across a partition: a healed link brings back the retained state only.
  config += "cleansession true\n";
  // With a single value, meant as a constant delay, 2.0.11 retries after five to six seconds
  // whatever the value; a base and cap of one second retry about every two.
  config += "restart_timeout 1 1\n";
  config += "topic " + topic_pattern + " both 1\n";
  return config;
}

bool WaitForBridge(RawClient& publisher, RawClient& subscriber, const std::string& probe_topic,
                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int n = 0;; ++n) {
    // A probe sent before the bridge subscribed is gone for good, so keep sending new ones.
    std::string payload = "probe-" + std::to_string(n);
    publisher.Publish(probe_topic, payload, /*retain=*/false);
    if (subscriber.WaitFor(probe_topic, payload, std::chrono::milliseconds(200))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace testing_support
