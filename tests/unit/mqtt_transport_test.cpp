// The MQTT transport on its own, below the instance: what it puts on the wire and reads back,
// how it connects, and what Stop leaves behind.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "failover_sessions.h"
#include "port_hold.h"
#include "raw_client.h"
#include "transport.h"
#include "unanswering_peers.h"
#include "wait.h"

namespace kessa {
namespace {

using testing_support::Broker;
using testing_support::ConnectPendingTo;
using testing_support::RefusingPort;
using testing_support::RetainedSnapshot;
using testing_support::SilentPeer;
using testing_support::WaitUntil;

// What a transport told its sink, for the test thread to look at.
class RecordingSink : public TransportSink {
 public:
  void OnMessage(std::string_view topic, std::string_view, Delivery, bool,
                 const Stamp& stamp) override {
    std::lock_guard lock(mu_);
    stamps_[std::string(topic)] = stamp;
  }
  void OnConnected() override {}
  void OnReplayed(size_t) override {
    std::lock_guard lock(mu_);
    ++replayed_;
  }
  void OnDisconnected() override {}
  void OnConnectFailed(int, const std::string& why) override {
    std::lock_guard lock(mu_);
    failures_.push_back(why);
  }
  void OnPublished(std::string_view, int) override {}
  void OnFatal(const std::string& why) override { OnConnectFailed(0, "fatal: " + why); }
  bool HasWork() override { return false; }
  void Drain() override {}

  std::optional<Stamp> StampOf(const std::string& topic) {
    std::lock_guard lock(mu_);
    auto it = stamps_.find(topic);
    return it == stamps_.end() ? std::nullopt : std::optional<Stamp>(it->second);
  }
  int replayed() {
    std::lock_guard lock(mu_);
    return replayed_;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Stamp> stamps_;
  int replayed_ = 0;
  std::vector<std::string> failures_;
};

Settings At(int port, TransportKind kind = TransportKind::kMqtt) {
  Settings s;
  s.kind = kind;
  s.port = port;
  return s;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A plain libmosquitto client that publishes with properties of the test's choosing and
// records the message expiry of what it hears: the wire as another tool sees it.
class WireClient {
 public:
  // `filter` empty: subscribes to nothing.
  WireClient(int port, const std::string& filter) : filter_(filter) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(
        m_, [](mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
          auto* c = static_cast<WireClient*>(self);
          if (rc != 0) return;
          if (!c->filter_.empty()) {
            mosquitto_subscribe_v5(m, nullptr, c->filter_.c_str(), 1, 0, nullptr);
            return;
          }
          std::lock_guard lock(c->mu_);
          c->ready_ = true;
        });
    mosquitto_subscribe_v5_callback_set(
        m_, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
          auto* c = static_cast<WireClient*>(self);
          std::lock_guard lock(c->mu_);
          c->ready_ = true;
        });
    mosquitto_message_v5_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg,
                                             const mosquitto_property* props) {
      auto* c = static_cast<WireClient*>(self);
      uint32_t expiry = 0;
      bool has = mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry,
                                               false) != nullptr;
      std::lock_guard lock(c->mu_);
      c->expiry_[msg->topic] = has ? std::optional<uint32_t>(expiry) : std::nullopt;
    });
    mosquitto_connect_async(m_, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_);
  }
  ~WireClient() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }

  // Until connected and subscribed.
  bool WaitReady() {
    return WaitUntil([&] {
      std::lock_guard lock(mu_);
      return ready_;
    });
  }
  void PublishWithDeadline(const std::string& topic, const std::string& deadline) {
    mosquitto_property* props = nullptr;
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "kessa-deadline",
                                       deadline.c_str());
    mosquitto_publish_v5(m_, nullptr, topic.c_str(), 1, "1", 1, false, props);
    mosquitto_property_free_all(&props);
  }
  // Whether a message on `topic` came, and with which expiry (nullopt inside: none).
  std::optional<std::optional<uint32_t>> ExpiryOf(const std::string& topic) {
    std::lock_guard lock(mu_);
    auto it = expiry_.find(topic);
    if (it == expiry_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::string filter_;
  mosquitto* m_;
  std::mutex mu_;
  bool ready_ = false;
  std::map<std::string, std::optional<uint32_t>> expiry_;
};

// A started transport and its sink, stopped first when the test ends.
struct Started {
  RecordingSink sink;
  std::unique_ptr<Transport> transport;

  explicit Started(std::unique_ptr<Transport> t) : transport(std::move(t)) {
    transport->Start(&sink, std::nullopt);
  }
  ~Started() { transport->Stop(); }
};

// A command's deadline reaches the owner over both transports with the expiry left of it, and
// over MQTT it also bounds how long the broker keeps the command (rounded up to whole seconds,
// never 0, which would be none).
TEST(TransportDeadline, CrossesBothTransportsAndBoundsTheBrokersCopy) {
  Broker broker;
  WireClient wire(broker.port(), "cmd/#");
  ASSERT_TRUE(wire.WaitReady());
  struct Link {
    const char* name;
    std::function<std::unique_ptr<Transport>()> make;
  };
  const Link links[] = {
      {"memory", [] { return MakeMemoryTransport("deadline"); }},
      {"mqtt", [&] { return MakeMqttTransport(At(broker.port()), false); }},
  };
  struct Case {
    const char* topic;
    int64_t deadline_ms;
    std::optional<uint32_t> min_expiry, max_expiry;  // none: no expiry on the wire
  };
  const int64_t now = NowMs();
  const Case cases[] = {
      {"cmd/none", 0, std::nullopt, std::nullopt},
      {"cmd/in-ten-seconds", now + 10'000, 9, 10},
      {"cmd/in-a-second-and-a-half", now + 1'500, 1, 2},
      {"cmd/past", now - 5'000, 1, 1},
  };
  for (const Link& link : links) {
    SCOPED_TRACE(link.name);
    Started owner(link.make());
    Started client(link.make());
    owner.transport->Subscribe("cmd/#");
    ASSERT_TRUE(
        WaitUntil([&] { return owner.sink.replayed() > 0 && client.transport->IsConnected(); }));
    for (const Case& c : cases) {
      Stamp stamp;
      stamp.owner = "client";
      stamp.seq = 7;
      stamp.deadline_ms = c.deadline_ms;
      ASSERT_TRUE(client.transport->Publish(c.topic, "true", false, stamp, 1));
    }
    client.transport->Push();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.topic);
      ASSERT_TRUE(WaitUntil([&] { return owner.sink.StampOf(c.topic).has_value(); }));
      EXPECT_EQ(owner.sink.StampOf(c.topic)->deadline_ms, c.deadline_ms);
      EXPECT_EQ(owner.sink.StampOf(c.topic)->seq, 7u);
      // The owner reads what is left of the expiry, which bounds the deadline it judges.
      uint32_t heard = owner.sink.StampOf(c.topic)->expiry_s;
      EXPECT_GE(heard, c.min_expiry.value_or(0));
      EXPECT_LE(heard, c.max_expiry.value_or(0));
      if (std::string(link.name) != "mqtt") continue;
      ASSERT_TRUE(WaitUntil([&] { return wire.ExpiryOf(c.topic).has_value(); }));
      std::optional<uint32_t> expiry = *wire.ExpiryOf(c.topic);
      ASSERT_EQ(expiry.has_value(), c.min_expiry.has_value());
      if (expiry) {
        EXPECT_GE(*expiry, *c.min_expiry);
        EXPECT_LE(*expiry, *c.max_expiry);
      }
    }
  }
}

// Another tool's deadline that does not read as a time is taken as past, never as none.
TEST(TransportDeadline, OneThatDoesNotParseIsAlreadyPast) {
  Broker broker;
  Started owner(MakeMqttTransport(At(broker.port()), false));
  owner.transport->Subscribe("cmd/#");
  ASSERT_TRUE(WaitUntil([&] { return owner.sink.replayed() > 0; }));
  WireClient wire(broker.port(), "");
  ASSERT_TRUE(wire.WaitReady());
  struct Case {
    const char* text;
    int64_t deadline_ms;
  };
  const Case cases[] = {
      {"1766700000000", 1766700000000}, {"soon", 1}, {"", 1}, {"-5", 1}, {"0", 1}, {"12abc", 1},
      {"99999999999999999999", 1}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string topic = "cmd/" + std::to_string(i);
    wire.PublishWithDeadline(topic, cases[i].text);
    ASSERT_TRUE(WaitUntil([&] { return owner.sink.StampOf(topic).has_value(); })) << cases[i].text;
    EXPECT_EQ(owner.sink.StampOf(topic)->deadline_ms, cases[i].deadline_ms) << cases[i].text;
  }
}

const TransportKind kBothKinds[] = {TransportKind::kMqtt, TransportKind::kMqtts};

const char* Name(TransportKind kind) { return kind == TransportKind::kMqtts ? "mqtts" : "mqtt"; }

// An address that drops SYNs keeps a connect waiting for minutes; Stop must not wait for it
// (a command's --timeout, a simulator's exit).
TEST(TransportConnect, StopReturnsWhileAConnectWaitsForAnAnswer) {
  for (TransportKind kind : kBothKinds) {
    SCOPED_TRACE(Name(kind));
    auto peer = std::make_unique<SilentPeer>();
    RecordingSink sink;
    auto transport = MakeMqttTransport(At(peer->port(), kind), false);
    transport->Start(&sink, std::nullopt);
    ASSERT_TRUE(WaitUntil([&] { return ConnectPendingTo(peer->port()); }));
    auto stopped = std::async(std::launch::async, [&] { transport->Stop(); });
    bool prompt = stopped.wait_for(testing_support::kDefaultWait) == std::future_status::ready;
    // Otherwise the peer goes, its port answers the next SYN with a reset, and Stop ends.
    peer.reset();
    stopped.wait();
    EXPECT_TRUE(prompt);
  }
}

// A refusal is the peer's answer: reported as such, not after the attempt's deadline as a
// peer that never answered.
TEST(TransportConnect, ARefusedConnectionIsReportedAsRefused) {
  for (TransportKind kind : kBothKinds) {
    SCOPED_TRACE(Name(kind));
    RefusingPort port;
    Started started(MakeMqttTransport(At(port.port(), kind), false));
    ASSERT_TRUE(WaitUntil([&] { return !started.sink.failures().empty(); }));
    EXPECT_EQ(started.sink.failures().front(), std::strerror(ECONNREFUSED));
  }
}

// More publishes than the broker may have unacknowledged at once: most of them still wait in
// the transport when Stop is called, and must reach the broker before the link closes.
TEST(TransportStop, WhatWasHandedOverIsOnTheBrokerAfterwards) {
  Broker broker;
  {
    Started started(MakeMqttTransport(At(broker.port()), false));
    ASSERT_TRUE(WaitUntil([&] { return started.transport->IsConnected(); }));
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(started.transport->Publish("pending/" + std::to_string(i), std::to_string(i),
                                             true, Stamp{}, 1));
    }
    started.transport->Push();
  }
  auto retained = RetainedSnapshot(broker.port(), "pending/#");
  EXPECT_EQ(retained.size(), 200u);
  EXPECT_EQ(retained["pending/199"], "199");
}

// A peer that takes every connection and closes it at once, as a port whose broker is going
// down does: what each attempt meets is a connection closed before any answer. It keeps when
// each was taken.
class ClosingPeer {
 public:
  ClosingPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(hold_.port()));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0) {
      throw std::runtime_error(std::string("closing peer: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        close(c);
        std::lock_guard lock(mu_);
        taken_.push_back(std::chrono::steady_clock::now());
      }
    });
  }
  ~ClosingPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return hold_.port(); }
  std::vector<std::chrono::steady_clock::time_point> Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  testing_support::PortHold hold_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> taken_;
};

// A standby broker that is down while the ledger holds more entries than an early visit is
// made for: it is tried at the visits' pace, not as fast as a visit can fail.
TEST(FailoverVisits, ABrokerThatIsDownIsTriedAtTheVisitsPaceWhateverWaitsForIt) {
  ClosingPeer standby;
  RefusingPort in_use;
  Settings settings = At(in_use.port());
  std::vector<BrokerAddress> brokers{{"127.0.0.1", in_use.port()}, {"127.0.0.1", standby.port()}};
  FailoverSessions sessions(settings, brokers, "owner-down", 60, false, [] {});
  Stamp plain;
  for (size_t i = 0; i < FailoverSessions::kEarlyVisitEntries + 1000; ++i) {
    sessions.Took(0, false, "sim/x", "1", false, plain);
  }
  sessions.Start(0);
  ASSERT_TRUE(WaitUntil([&] { return standby.Taken().size() >= 3; }));
  sessions.Stop();
  auto taken = standby.Taken();
  EXPECT_GE(taken[2] - taken[0], std::chrono::nanoseconds(FailoverSessions::kVisitNs * 3 / 2));
}

}  // namespace
}  // namespace kessa
