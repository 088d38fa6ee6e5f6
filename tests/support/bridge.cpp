#include "bridge.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace testing_support {

std::string BridgeConfig(int remote_port, const std::string& topic_pattern, bool v5) {
  // The README's recipe, as printed there, with the remote broker's address.
  std::ifstream readme(README_PATH);
  std::string line, recipe;
  bool in = false;
  while (std::getline(readme, line)) {
    if (!in && line == "connection telvane-bridge") in = true;
    if (!in) continue;
    if (line.rfind("```", 0) == 0) break;
    recipe += line + "\n";
  }
  if (recipe.empty()) throw std::runtime_error("the README's bridge recipe moved");
  // The remote broker knows a bridge by its connection name: two with the same name would take
  // turns throwing each other off, within a test or between tests running side by side.
  static std::atomic<int> counter{0};
  std::string name = "test-bridge-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  auto replace = [&](const std::string& from, const std::string& to) {
    size_t at = recipe.find(from);
    if (at == std::string::npos) throw std::runtime_error("no '" + from + "' in the recipe");
    recipe.replace(at, from.size(), to);
  };
  replace("connection telvane-bridge", "connection " + name);
  replace("address B-HOST:1883", "address 127.0.0.1:" + std::to_string(remote_port));
  if (topic_pattern != "sim/#") replace("topic sim/# both 1", "topic " + topic_pattern + " both 1");
  if (!v5) replace("bridge_protocol_version mqttv50\n", "");
  // Not the recipe's, only the test's pace: with a single value, meant as a constant delay,
  // 2.0.11 retries after five to six seconds whatever the value; a base and cap of one second
  // retry about every two.
  return recipe + "restart_timeout 1 1\n";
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
