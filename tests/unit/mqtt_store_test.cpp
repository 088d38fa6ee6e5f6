// The store's main paths over a real mosquitto broker on a private loopback port.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <memory>
#include <vector>

#include "broker.h"
#include "kessa/table.h"
#include "raw_client.h"
#include "wait.h"

namespace kessa {
namespace {

using testing_support::Broker;
using testing_support::RawClient;
using testing_support::WaitUntil;

constexpr auto kWait = testing_support::kDefaultWait;

InstanceOptions Options(const std::string& ns = "") {
  InstanceOptions o;
  o.ns = ns;
  o.flush_ms = 60000;
  return o;
}

TEST(MqttStore, ChangesReachOtherClientsButNeverTheWriter) {
  Broker broker;
  OwnedInstance a(broker.url(), Options()), b(broker.url(), Options());
  ASSERT_TRUE(WaitForConnection(a.handle(), kWait));
  ASSERT_TRUE(WaitForConnection(b.handle(), kWait));
  auto ta = a.get().GetTable("sim");
  auto tb = b.get().GetTable("sim");
  std::atomic<int> heard_by_a{0}, heard_by_b{0};
  ta->GetEntry("x").AddListener([&](const EntryNotification&) { ++heard_by_a; }, kNotifyRemote);
  tb->GetEntry("x").AddListener(
      [&](const EntryNotification& n) {
        if (n.value->GetBoolean() == true) ++heard_by_b;
      },
      kNotifyRemote);
  // The subscription must be in place at the broker before the first change is sent.
  RawClient probe(broker.port(), "");
  ASSERT_TRUE(probe.WaitConnected(kWait));
  ASSERT_TRUE(WaitUntil([&] {
    probe.Publish("sim/warmup", "1", false);
    return tb->GetEntry("warmup").GetValue() != nullptr;
  }));
  ta->GetEntry("x").ForceSetBoolean(true);
  a.get().Flush();
  ASSERT_TRUE(WaitUntil([&] { return heard_by_b == 1; }));
  EXPECT_EQ(heard_by_a, 0);
  // A value written by a plain MQTT tool is a typed change like any other.
  probe.Publish("sim/x", "12.5");
  ASSERT_TRUE(WaitUntil([&] { return heard_by_a == 1; }));
  EXPECT_EQ(*ta->GetEntry("x").GetValue()->GetDouble(), 12.5);
}

TEST(MqttStore, RetainedValuesFillALateClientWithoutCallingItsListener) {
  Broker broker;
  OwnedInstance a(broker.url(), Options());
  a.get().GetTable("sim")->GetSubTable("t")->GetEntry("kept").ForceSetDouble(3.0);
  a.get().Flush();
  RawClient watcher(broker.port(), "sim/#");
  ASSERT_TRUE(watcher.WaitFor("sim/t/kept", "3", kWait));

  OwnedInstance late(broker.url(), Options());
  EntryHandle h = GetEntry(late.handle(), "sim/t/kept");
  std::atomic<int> calls{0};
  AddEntryListener(
      h, [&](const EntryNotification&) { ++calls; }, kNotifyRemote);
  late.get().GetTable("sim");
  ASSERT_TRUE(WaitUntil([&] { return GetEntryValue(h) != nullptr; }));
  EXPECT_EQ(*GetEntryValue(h)->GetDouble(), 3.0);
  EXPECT_EQ(calls, 0);
}

TEST(MqttStore, EntriesComeBackAfterABrokerRestart) {
  Broker broker;
  OwnedInstance a(broker.url(), Options("lab"));
  ASSERT_TRUE(WaitForConnection(a.handle(), kWait));
  auto table = a.get().GetTable("sim");
  table->GetEntry("rate").ForceSetDouble(60.0);
  table->GetEntry("on?").ForceSetBoolean(true);
  a.get().Flush();
  {
    RawClient before(broker.port(), "lab/sim/#");
    ASSERT_TRUE(before.WaitFor("lab/sim/rate", "60", kWait));
  }
  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !IsConnected(a.handle()); }));
  broker.Start();  // empty: no persistence
  RawClient after(broker.port(), "lab/sim/#");
  EXPECT_TRUE(after.WaitFor("lab/sim/rate", "60", kWait));
  EXPECT_TRUE(after.WaitFor("lab/sim/on?", "true", kWait));
}

// The network thread sleeps until the keep-alive's ping is due rather than looking every
// second: a ping that came late would have the broker drop the link after 1.5 keep-alives and
// publish the will.
TEST(MqttStore, AnIdleLinkIsPingedOnTimeAndOutlivesTheBrokersKeepAlive) {
  Broker broker("log_type debug\n");
  RawClient watcher(broker.port(), "sim/#");
  ASSERT_TRUE(watcher.WaitConnected(kWait));
  InstanceOptions o = Options();
  o.liveness = "sim/alive?";
  OwnedInstance owner(broker.url(), o);
  ASSERT_TRUE(WaitForConnection(owner.handle(), kWait));
  ASSERT_TRUE(watcher.WaitFor("sim/alive?", "true", kWait));
  auto pings = [&] {
    std::string log = broker.Log();
    int n = 0;
    for (size_t at = log.find("Received PINGREQ"); at != std::string::npos;
         at = log.find("Received PINGREQ", at + 1)) {
      ++n;
    }
    return n;
  };
  // The watcher's keep-alive is 30 s: these are the owner's, the second well past the 7.5 s
  // after which a silent link is dropped.
  EXPECT_TRUE(WaitUntil([&] { return pings() >= 2; }, std::chrono::seconds(20))) << broker.Log();
  EXPECT_EQ(broker.Log().find("exceeded timeout"), std::string::npos) << broker.Log();
  EXPECT_EQ(watcher.Count("sim/alive?"), 1);
  EXPECT_TRUE(IsConnected(owner.handle()));
}

TEST(MqttStore, WorksLocallyWhileTheBrokerIsAbsentAndPublishesOnceItAppears) {
  // Held all along, so that nobody answers there until the test's own broker does.
  testing_support::PortHold port;
  OwnedInstance a("mqtt://127.0.0.1:" + std::to_string(port.port()), Options());
  auto table = a.get().GetTable("sim");
  table->GetEntry("early").ForceSetDouble(1.5);
  a.get().Flush();
  EXPECT_EQ(*table->GetEntry("early").GetValue()->GetDouble(), 1.5);
  EXPECT_FALSE(IsConnected(a.handle()));
  // Bring a broker up on that very port.
  Broker broker("", port);
  RawClient watcher(broker.port(), "sim/#");
  EXPECT_TRUE(watcher.WaitFor("sim/early", "1.5", kWait));
}

// Telemetry (periodic entries, sent at QoS 0 once the broker took them) leaves in batches from
// the publishing thread; whatever the socket does not take must still reach the broker whole
// and in order. The link never drops here, so a broken packet would show as the broker's will
// for "alive?".
class Telemetry : public ::testing::Test {
 protected:
  void Start(const std::string& broker_config) {
    broker_ = std::make_unique<Broker>(broker_config);
    watcher_ = std::make_unique<RawClient>(broker_->port(), "sim/#");
    ASSERT_TRUE(watcher_->WaitConnected(kWait));
    InstanceOptions o = Options();
    o.liveness = "sim/alive?";
    owner_ = std::make_unique<OwnedInstance>(broker_->url(), o);
    ASSERT_TRUE(WaitForConnection(owner_->handle(), kWait));
  }

  // The owner's entry `name`, periodic; writes go out with FlushAll.
  void Set(const std::string& name, const std::string& value) {
    Entry e = owner_->get().GetTable("sim")->GetEntry(name);
    SetEntryPeriodic(e.GetHandle());
    e.ForceSetString(value);
  }

  // Writes every entry, twice with a round trip between: from the second write on the
  // broker has taken them at QoS 1, and they leave at QoS 0.
  void Prime(const std::vector<std::string>& names) {
    for (const char* round : {"first", "second"}) {
      for (const std::string& name : names) Set(name, round);
      FlushAll(owner_->handle());
      for (const std::string& name : names) {
        ASSERT_TRUE(watcher_->WaitFor("sim/" + name, round, kWait));
      }
    }
  }

  void ExpectLinkNeverDropped() {
    EXPECT_EQ(watcher_->Count("sim/alive?"), 1) << broker_->Log();
    EXPECT_EQ(watcher_->Last("sim/alive?"), "true");
  }

  std::unique_ptr<Broker> broker_;
  std::unique_ptr<RawClient> watcher_;
  std::unique_ptr<OwnedInstance> owner_;
};

TEST_F(Telemetry, WhatAFrozenBrokerCouldNotTakeArrivesWholeAndInOrderAfterIt) {
  Start("");
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("t" + std::to_string(i));
  Prime(names);
  broker_->Signal(SIGSTOP);
  // More than loopback's socket buffers hold, so that writes end part-way through a packet;
  // well within the keep-alive, so that the link stays up.
  const std::string bulk(15000, 'x');  // below the broker's largest packet
  for (int round = 0; round < 200; ++round) {
    for (const std::string& name : names) Set(name, bulk + std::to_string(round));
    FlushAll(owner_->handle());
  }
  for (const std::string& name : names) Set(name, "last " + name);
  FlushAll(owner_->handle());
  broker_->Signal(SIGCONT);
  for (const std::string& name : names) {
    EXPECT_TRUE(watcher_->WaitFor("sim/" + name, "last " + name, kWait));
  }
  ExpectLinkNeverDropped();
}

TEST_F(Telemetry, OneTooLargeForTheBrokerIsRefusedAndTheRestOfItsFlushStillArrives) {
  Start("max_packet_size 1000\n");
  Prime({"small", "large"});
  Set("small", "still small");
  Set("large", std::string(2000, 'x'));
  FlushAll(owner_->handle());
  EXPECT_TRUE(watcher_->WaitFor("sim/small", "still small", kWait));
  EXPECT_EQ(watcher_->Last("sim/large"), "second");
  ExpectLinkNeverDropped();
}

}  // namespace
}  // namespace kessa
