// The shipped broker configuration bounds what one client can cost it: a subscriber that
// never reads gets a queue of bounded bytes, not all that others publish, and a writer that
// retains a new name with every message keeps no more than its budget of them (the broker
// saves every retained value every second or two, in its only thread).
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
using testing_support::RetainedSnapshot;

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

// The budget of config: 1000 new names per client (and 1 MiB, which these do not reach).
TEST(BrokerLimits, OneClientKeepsNoMoreThanItsBudgetOfRetainedNamesAndStopsAreStillKept) {
  constexpr int kBudget = 1000;
  Broker broker;
  RawClient watcher(broker.port(), "flood/#");
  RawClient flooder(broker.port(), "");
  RawClient stopper(broker.port(), "");
  ASSERT_TRUE(watcher.WaitConnected(kWait));
  ASSERT_TRUE(flooder.WaitConnected(kWait));
  ASSERT_TRUE(stopper.WaitConnected(kWait));
  stopper.Publish("sim/DS_CONTROL/mode/estop?", "false");
  ASSERT_TRUE(stopper.WaitUnacknowledgedAtMost(0, kWait));
  for (int i = 0; i < kBudget + 50; ++i) {
    flooder.Publish("flood/" + std::to_string(i), "v");
    if (i % 64 == 0) {
      ASSERT_TRUE(flooder.WaitUnacknowledgedAtMost(256, kWait));
    }
  }
  ASSERT_TRUE(flooder.WaitUnacknowledgedAtMost(0, kWait));
  const std::string past = "flood/" + std::to_string(kBudget + 49);
  EXPECT_TRUE(watcher.WaitFor(past, "v", kWait)) << "a write past the budget is still delivered";
  EXPECT_EQ(RetainedSnapshot(broker.port(), "flood/#").size(), static_cast<size_t>(kBudget));

  // Over a value that exists, every write is kept, the spent client's too.
  flooder.Publish("sim/DS_CONTROL/mode/estop?", "true");
  flooder.Publish("flood/0", "again");
  // A new name from a client with room, a stop where no simulator wrote its table yet.
  stopper.Publish("ns/sim/DS_CONTROL/mode/estop?", "true");
  // A deletion gives the flooder one name back.
  flooder.Publish("flood/1", "");
  flooder.Publish("flood/new", "v");
  ASSERT_TRUE(flooder.WaitUnacknowledgedAtMost(0, kWait));
  ASSERT_TRUE(stopper.WaitUnacknowledgedAtMost(0, kWait));
  auto kept = RetainedSnapshot(broker.port(), "#");
  EXPECT_EQ(kept["sim/DS_CONTROL/mode/estop?"], "true");
  EXPECT_EQ(kept["ns/sim/DS_CONTROL/mode/estop?"], "true");
  EXPECT_EQ(kept["flood/0"], "again");
  EXPECT_EQ(kept.count("flood/1"), 0u);
  EXPECT_EQ(kept["flood/new"], "v");
  EXPECT_EQ(kept.count(past), 0u);
  EXPECT_NE(broker.Log().find("telvane-retain-budget"), std::string::npos)
      << "the broker's log does not say whose writes it did not keep";
}

}  // namespace
