// The relay that partition tests cut and restore: it must drop a link on both sides at once,
// keep it down while cut, and carry a bridge between two brokers again once restored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "bridge.h"
#include "broker.h"
#include "raw_client.h"
#include "tcp_relay.h"
#include "wait.h"

namespace {

using testing_support::BridgeConfig;
using testing_support::Broker;
using testing_support::RawClient;
using testing_support::TcpRelay;

constexpr auto kWait = testing_support::kDefaultWait;

// An MQTT 3.1.1 CONNECT, clean session, no client id, with a will of "gone" on sim/will.
const std::string kConnectWithWill(
    "\x10\x1c\x00\x04MQTT\x04\x06\x00\x3c\x00\x00\x00\x08sim/will\x00\x04gone", 30);
const std::string kConnackAccepted("\x20\x02\x00\x00", 4);

class Connection {
 public:
  explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { close(fd_); }

  bool Send(const std::string& bytes) {
    return connected_ && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }

  // What arrives until `size` bytes came, the peer closed or the wait ran out.
  std::string Receive(size_t size) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (connected_ && got.size() < size) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[256];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

TEST(TcpRelay, CutDropsBothSidesAndRefusesConnectionsUntilRestored) {
  Broker broker;
  TcpRelay relay(broker.port());
  RawClient watcher(broker.port(), "sim/#");
  ASSERT_TRUE(watcher.WaitConnected(kWait));
  // The will is not retained: the watcher's subscription must be in place before it goes out.
  RawClient probe(broker.port(), "");
  ASSERT_TRUE(probe.WaitConnected(kWait));
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    probe.Publish("sim/probe", "1", false);
    return watcher.Last("sim/probe").has_value();
  }));

  Connection link(relay.port());
  ASSERT_TRUE(link.Send(kConnectWithWill));
  ASSERT_EQ(link.Receive(kConnackAccepted.size()), kConnackAccepted);

  relay.Cut();
  EXPECT_EQ(link.Receive(1), "");
  EXPECT_TRUE(link.closed());
  // The broker lost its side too: only then does it publish the will.
  EXPECT_TRUE(watcher.WaitFor("sim/will", "gone", kWait));

  Connection refused(relay.port());
  refused.Send(kConnectWithWill);
  EXPECT_EQ(refused.Receive(kConnackAccepted.size()), "");
  EXPECT_TRUE(refused.closed());

  relay.Restore();
  Connection again(relay.port());
  ASSERT_TRUE(again.Send(kConnectWithWill));
  EXPECT_EQ(again.Receive(kConnackAccepted.size()), kConnackAccepted);
}

TEST(TcpRelay, PartitionsABridgeAndHealsIt) {
  Broker a;
  TcpRelay relay(a.port());
  Broker b(BridgeConfig(relay.port()));
  RawClient on_a(a.port(), "");
  RawClient on_b(b.port(), "sim/#");
  ASSERT_TRUE(on_a.WaitConnected(kWait));
  ASSERT_TRUE(on_b.WaitConnected(kWait));
  ASSERT_TRUE(testing_support::WaitForBridge(on_a, on_b, "sim/probe")) << b.Log();

  on_a.Publish("sim/value", "before");
  ASSERT_TRUE(on_b.WaitFor("sim/value", "before", kWait));

  relay.Cut();
  on_a.Publish("sim/live", "lost", /*retain=*/false);
  on_a.Publish("sim/value", "during");
  // Both reach broker A before the link can come back, so neither can cross on the old one.
  ASSERT_TRUE(on_a.WaitUnacknowledgedAtMost(0, kWait));
  relay.Restore();

  EXPECT_TRUE(on_b.WaitFor("sim/value", "during", kWait)) << b.Log();
  EXPECT_EQ(on_b.Count("sim/live"), 0);
}

}  // namespace
