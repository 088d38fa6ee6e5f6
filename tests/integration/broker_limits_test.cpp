// The shipped broker configuration bounds what one client can cost it: a subscriber that
// never reads gets a queue of bounded bytes, not all that others publish.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "broker.h"
#include "process.h"
#include "raw_client.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::RawClient;

constexpr auto kWait = testing_support::kDefaultWait;

// An MQTT 3.1.1 client written by hand: it connects, subscribes to `filter` at QoS 1 and then
// never reads again, with the smallest receive buffer the kernel allows.
class DeafSubscriber {
 public:
  DeafSubscriber(int port, const std::string& filter) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr = testing_support::LoopbackAddress(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect";
      return;
    }
    // CONNECT: protocol "MQTT" level 4, clean session, no keep-alive, empty client id.
    const unsigned char connect_packet[] = {0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 0, 0, 0};
    std::string subscribe = {
        static_cast<char>(0x82),         static_cast<char>(2 + 2 + filter.size() + 1), 0, 1, 0,
        static_cast<char>(filter.size())};
    subscribe += filter;
    subscribe += static_cast<char>(1);
    Send(std::string(reinterpret_cast<const char*>(connect_packet), sizeof connect_packet));
    Send(subscribe);
  }
  ~DeafSubscriber() { close(fd_); }

 private:
  void Send(const std::string& bytes) {
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ADD_FAILURE() << "cannot send";
    }
  }
  int fd_ = -1;
};

TEST(BrokerLimits, ASubscriberThatNeverReadsCostsTheBrokerABoundedQueue) {
  Broker broker;
  DeafSubscriber deaf(broker.port(), "flood/#");
  RawClient writer(broker.port(), "");
  ASSERT_TRUE(writer.WaitConnected(kWait));
  // The subscription is in place once the broker has answered a later client's publish. The
  // probe hears only its own topic: a reader that fell behind the flood would have a queue of
  // its own in the broker.
  RawClient probe(broker.port(), "flood/probe");
  ASSERT_TRUE(probe.WaitConnected(kWait));
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    writer.Publish("flood/probe", "first", false);
    return probe.Last("flood/probe") == "first";
  }));

  long before = testing_support::RssKib(broker.pid());
  const std::string payload(1024, 'f');
  constexpr int kMessages = 100000;  // about 100 MiB for the deaf subscriber
  for (int i = 0; i < kMessages; ++i) {
    writer.Publish("flood/x", payload, false);
    if (i % 64 == 0) {
      ASSERT_TRUE(writer.WaitUnacknowledgedAtMost(256, kWait));
    }
  }
  ASSERT_TRUE(writer.WaitUnacknowledgedAtMost(0, kWait));
  long peak = testing_support::PeakRssKib(broker.pid());
  std::printf("deaf subscriber: %d messages of %zu bytes, broker RSS %ld KiB, peak %ld KiB\n",
              kMessages, payload.size(), before, peak);
  // The queue holds 16 MiB of payloads; each message costs the broker some bookkeeping too.
  EXPECT_LT(peak - before, 48 * 1024) << "the deaf subscriber cost the broker that much";
  // And the broker still serves everyone else.
  writer.Publish("flood/probe", "last", false);
  EXPECT_TRUE(probe.WaitFor("flood/probe", "last", kWait));
}

}  // namespace
