// The store contract on the in-process hub. The MQTT transport must behave the same; its main
// paths are checked against a real broker in mqtt_store_test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "kessa/table.h"
#include "wait.h"

namespace kessa {
namespace {

using testing_support::WaitUntil;

class MemoryStoreTest : public ::testing::Test {
 protected:
  // A long automatic flush: whatever reaches the other side was sent by an explicit Flush.
  InstanceOptions Slow() {
    InstanceOptions o;
    o.flush_ms = 60000;
    return o;
  }
  std::string url_ = "memory://store-test-" + std::to_string(getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(MemoryStoreTest, ForcedWritesReplaceValueAndTypeAcrossClients) {
  OwnedInstance a(url_, Slow()), b(url_, Slow());
  Entry ea = a.get().GetTable("sim")->GetEntry("x");
  Entry eb = b.get().GetTable("sim")->GetEntry("x");
  ea.ForceSetDouble(2.5);
  a.get().Flush();
  ASSERT_TRUE(WaitUntil([&] { return eb.GetValue() && eb.GetValue()->IsDouble(); }));
  EXPECT_EQ(*eb.GetValue()->GetDouble(), 2.5);
  ea.ForceSetBoolean(true);
  ea.ForceSetString("text");
  a.get().Flush();
  ASSERT_TRUE(WaitUntil([&] { return eb.GetValue()->IsString(); }));
  EXPECT_EQ(*eb.GetValue()->GetString(), "text");
  // Same key on the same table always names the same entry.
  EXPECT_EQ(a.get().GetTable("sim")->GetEntry("x").GetHandle(), ea.GetHandle());
}

TEST_F(MemoryStoreTest, WritesCoalesceUntilFlushAndOwnWritesNeverEcho) {
  InstanceOptions client = Slow();
  client.role = InstanceRole::kClient;
  // Before the instances: their listeners may still run (the owner answers b's last write)
  // until they are destroyed.
  std::mutex mu;
  std::vector<double> seen_by_b;
  std::atomic<int> seen_by_a{0};
  std::atomic<bool> marker{false};
  OwnedInstance a(url_, Slow()), b(url_, client);
  Entry ea = a.get().GetTable("sim")->GetEntry("n");
  Entry eb = b.get().GetTable("sim")->GetEntry("n");
  eb.AddListener(
      [&](const EntryNotification& n) {
        std::lock_guard<std::mutex> lock(mu);
        seen_by_b.push_back(*n.value->GetDouble());
      },
      kNotifyRemote);
  ea.AddListener([&](const EntryNotification&) { ++seen_by_a; }, kNotifyRemote);
  for (double v : {1.0, 2.0, 3.0}) ea.ForceSetDouble(v);
  EXPECT_EQ(*ea.GetValue()->GetDouble(), 3.0);  // local at once
  EXPECT_EQ(eb.GetValue(), nullptr);            // not sent yet
  a.get().Flush();
  // A later change on another entry is heard after the coalesced one, so once it is heard
  // every call for "n" has been made.
  b.get().GetTable("sim")->GetEntry("marker").AddListener(
      [&](const EntryNotification&) { marker = true; }, kNotifyRemote);
  a.get().GetTable("sim")->GetEntry("marker").ForceSetBoolean(true);
  a.get().Flush();
  ASSERT_TRUE(WaitUntil([&] { return marker.load(); }));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen_by_b, std::vector<double>{3.0});
  }
  EXPECT_EQ(seen_by_a, 0);
  eb.ForceSetDouble(9.0);
  b.get().Flush();
  ASSERT_TRUE(WaitUntil([&] { return seen_by_a == 1; }));
  EXPECT_EQ(*ea.GetValue()->GetDouble(), 9.0);
}

TEST_F(MemoryStoreTest, AutomaticFlushSendsWithoutAnExplicitFlush) {
  InstanceOptions fast;
  fast.flush_ms = 5;
  OwnedInstance a(url_, fast), b(url_, Slow());
  a.get().GetTable("sim")->GetEntry("auto").ForceSetBoolean(true);
  Entry eb = b.get().GetTable("sim")->GetEntry("auto");
  EXPECT_TRUE(WaitUntil([&] { return eb.GetValue() != nullptr; }));
}

TEST_F(MemoryStoreTest, RetainedReplayFillsTheCacheAndCallsNoListener) {
  OwnedInstance a(url_, Slow());
  a.get().GetTable("sim")->GetEntry("kept").ForceSetDouble(7.0);
  a.get().Flush();
  OwnedInstance late(url_, Slow());
  std::atomic<int> calls{0};
  // The listener exists before the table is shared, so the replay would reach it if it could.
  EntryHandle h = GetEntry(late.handle(), "sim/kept");
  AddEntryListener(
      h, [&](const EntryNotification&) { ++calls; }, kNotifyRemote);
  late.get().GetTable("sim");
  ASSERT_TRUE(WaitUntil([&] { return GetEntryValue(h) != nullptr; }));
  EXPECT_EQ(*GetEntryValue(h)->GetDouble(), 7.0);
  // A live change afterwards does call it.
  a.get().GetTable("sim")->GetEntry("kept").ForceSetDouble(8.0);
  a.get().Flush();
  EXPECT_TRUE(WaitUntil([&] { return calls == 1; }));
}

TEST_F(MemoryStoreTest, ListenersRunOneAtATimeInArrivalOrder) {
  OwnedInstance a(url_, Slow()), b(url_, Slow());
  auto table_b = b.get().GetTable("sim");
  std::atomic<int> inside{0}, most{0};
  std::mutex mu;
  std::vector<double> order;
  auto listener = [&](const EntryNotification& n) {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::yield();
    {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(*n.value->GetDouble());
    }
    --inside;
  };
  table_b->GetEntry("p").AddListener(listener, kNotifyRemote);
  table_b->GetEntry("q").AddListener(listener, kNotifyRemote);
  auto table_a = a.get().GetTable("sim");
  constexpr int kWrites = 400;
  for (int i = 0; i < kWrites; ++i) {
    table_a->GetEntry(i % 2 ? "p" : "q").ForceSetDouble(i);
    a.get().Flush();
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return order.size() == kWrites;
  }));
  EXPECT_EQ(most, 1);
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(MemoryStoreTest, AListenerMayLookUpWriteAndFlushFromInside) {
  OwnedInstance a(url_, Slow()), b(url_, Slow());
  auto table_b = b.get().GetTable("sim");
  table_b->GetEntry("ping").AddListener(
      [&](const EntryNotification& n) {
        table_b->GetSubTable("replies")->GetEntry("pong").ForceSetDouble(*n.value->GetDouble() + 1);
        b.get().Flush();
      },
      kNotifyRemote);
  auto table_a = a.get().GetTable("sim");
  table_a->GetEntry("ping").ForceSetDouble(41);
  a.get().Flush();
  Entry pong = table_a->GetSubTable("replies")->GetEntry("pong");
  ASSERT_TRUE(WaitUntil([&] { return pong.GetValue() != nullptr; }));
  EXPECT_EQ(*pong.GetValue()->GetDouble(), 42);
}

TEST_F(MemoryStoreTest, MalformedNamesAndDestroyedInstancesGiveEmptyResults) {
  OwnedInstance a(url_, Slow());
  EXPECT_EQ(GetEntry(a.handle(), "sim//x"), 0u);
  EXPECT_EQ(GetEntry(a.handle(), "sim/#"), 0u);
  EXPECT_EQ(a.get().GetTable("sim")->GetSubTable("a+b")->GetEntry("x").GetHandle(), 0u);
  EXPECT_FALSE(SetEntryTypeValue(0, MakeBoolean(true)));
  EntryHandle h;
  {
    OwnedInstance gone(url_, Slow());
    h = GetEntry(gone.handle(), "sim/x");
    ASSERT_NE(h, 0u);
  }
  EXPECT_FALSE(SetEntryTypeValue(h, MakeBoolean(true)));
  EXPECT_EQ(GetEntryValue(h), nullptr);
  // Nor does it reach an instance created later, whose first entry it would otherwise name.
  OwnedInstance next(url_, Slow());
  EntryHandle first = GetEntry(next.handle(), "sim/y");
  EXPECT_FALSE(SetEntryTypeValue(h, MakeBoolean(true)));
  EXPECT_EQ(GetEntryValue(first), nullptr);
}

// Names nobody here looked up are cached only up to a budget of bytes; clearing them (an
// empty value) gives the bytes back.
// (An owner hears only the entries it looked up, so it is a client that watches a root whole.)
TEST_F(MemoryStoreTest, StrangersEntriesShareABoundedBudgetThatClearingFrees) {
  InstanceOptions watching = Slow();
  watching.role = InstanceRole::kClient;
  OwnedInstance a(url_, Slow()), b(url_, watching);
  auto ta = a.get().GetTable("sim");
  auto tb = b.get().GetTable("sim");
  Entry marker = tb->GetEntry("marker");
  int round = 0;
  // Everything a wrote before has reached b once the marker's new value has.
  auto settle = [&] {
    ta->GetEntry("marker").ForceSetDouble(++round);
    a.get().Flush();
    ASSERT_TRUE(WaitUntil([&] {
      auto v = marker.GetValue();
      return v && v->GetDouble() == static_cast<double>(round);
    }));
  };
  const std::string big(64 * 1024, 'j');
  for (int i = 0; i < 100; ++i) ta->GetEntry("junk" + std::to_string(i)).ForceSetString(big);
  ta->GetEntry("late").ForceSetString(big);
  settle();
  EXPECT_EQ(tb->GetEntry("late").GetValue(), nullptr) << "cached past the budget";
  for (int i = 0; i < 100; ++i) ta->GetEntry("junk" + std::to_string(i)).ForceSetString("");
  ta->GetEntry("later").ForceSetString(big);
  settle();
  auto later = tb->GetEntry("later").GetValue();
  ASSERT_NE(later, nullptr) << "clearing gave nothing back";
  EXPECT_EQ(later->GetString()->size(), big.size());
}

// An owner hears only what it looked up: a stranger's new names below its root never reach it,
// however many, while its own entries, looked up before or after the root is shared, do.
TEST_F(MemoryStoreTest, AnOwnerHearsOnlyTheEntriesItLookedUp) {
  InstanceOptions watching = Slow();
  watching.role = InstanceRole::kClient;
  OwnedInstance owner(url_, Slow()), stranger(url_, watching);
  EntryHandle before = GetEntry(owner.handle(), "sim/before");
  ShareRoot(owner.handle(), "sim");
  EntryHandle after = GetEntry(owner.handle(), "sim/after");
  for (int i = 0; i < 50; ++i) {
    SetEntryTypeValue(GetEntry(stranger.handle(), "sim/junk" + std::to_string(i)), MakeDouble(i));
  }
  SetEntryTypeValue(GetEntry(stranger.handle(), "sim/before"), MakeDouble(1));
  SetEntryTypeValue(GetEntry(stranger.handle(), "sim/after"), MakeDouble(2));
  Flush(stranger.handle());
  ASSERT_TRUE(WaitUntil([&] {
    auto b = GetEntryValue(before), a = GetEntryValue(after);
    return b && a && b->GetDouble() == 1.0 && a->GetDouble() == 2.0;
  }));
  EXPECT_EQ(GetEntryNames(owner.handle()), (std::vector<std::string>{"sim/after", "sim/before"}));
}

}  // namespace
}  // namespace kessa
