// The fail-over sessions' ledger alone, with the time handed in: which copy a standby broker
// hands over is news, when news is handed to the owner, and what it remembers how long.
#include "session_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kessa {
namespace {

constexpr int64_t kS = 1'000'000'000;

HeldMessage Write(const std::string& payload, uint64_t seq = 0, uint32_t expiry_s = 0) {
  HeldMessage m{"sim/DS_CONTROL/mode/estop?", payload, false, {}};
  if (seq != 0) {
    m.stamp.owner = "owner-a";
    m.stamp.seq = seq;
  }
  m.stamp.expiry_s = expiry_s;
  return m;
}

void Take(SessionLedger& ledger, size_t from, const HeldMessage& m, int64_t now) {
  ledger.Took(from, m.topic, m.payload, m.stamp, now);
}

std::vector<std::string> Payloads(const std::vector<HeldMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.payload);
  return out;
}

// Broker 0 is in use, broker 1 queues bridged copies of everything written.
TEST(SessionLedger, ACopyOfWhatTheOwnerTookIsNotNewsAndEqualWritesAreCounted) {
  SessionLedger ledger(2);
  Take(ledger, 0, Write("true"), 0);
  Take(ledger, 0, Write("false"), 0);
  Take(ledger, 0, Write("true"), 0);
  Take(ledger, 0, Write("false", 7), 0);
  // The bridge's copies, the broker's expiry counted down on them: struck off, but a third
  // "true", a payload nobody took and another seq of ours are news.
  for (const auto& m : {Write("true", 0, 5), Write("false"), Write("true"), Write("true"),
                        Write("false", 7), Write("false", 8)}) {
    ledger.Collected(1, m, 0);
  }
  EXPECT_EQ(Payloads(ledger.TakeAll(1, 0)), (std::vector<std::string>{"true", "false"}));
}

TEST(SessionLedger, AnUnheardCopyWaitsForTheBrokerInUseAndIsHandedOverOnce) {
  SessionLedger ledger(2);
  // Read off broker 1 before the owner heard it live on broker 0: not news after all.
  ledger.Collected(1, Write("true"), 0);
  Take(ledger, 0, Write("true"), SessionLedger::kGraceNs / 2);
  EXPECT_TRUE(ledger.TakeDue(2 * kS).empty());

  // Never heard: handed over once its grace is over, and its copy on either broker is an echo.
  ledger.Collected(1, Write("true", 0, 2), 10 * kS);
  EXPECT_EQ(ledger.NextDueNs(), 10 * kS + SessionLedger::kGraceNs);
  EXPECT_TRUE(ledger.TakeDue(10 * kS + SessionLedger::kGraceNs - 1).empty());
  auto due = ledger.TakeDue(10 * kS + SessionLedger::kGraceNs);
  ASSERT_EQ(Payloads(due), std::vector<std::string>{"true"});
  EXPECT_EQ(ledger.NextDueNs(), 0);
  auto m = Write("true");
  EXPECT_TRUE(ledger.Echo(0, m.topic, m.payload, m.stamp));
  EXPECT_TRUE(ledger.Echo(1, m.topic, m.payload, m.stamp));
  EXPECT_FALSE(ledger.Echo(1, m.topic, m.payload, m.stamp));

  // A command whose expiry ran out while it waited here is late, whatever its deadline says.
  auto late = Write("false", 0, 2);
  late.stamp.deadline_ms = 1'000'000'000'000'000;
  ledger.Collected(1, late, 20 * kS);
  auto held = ledger.TakeAll(1, 23 * kS);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].stamp.deadline_ms, 1);
}

TEST(SessionLedger, ForgettingAnOldEntryKeepsANewerEqualOne) {
  SessionLedger ledger(2);
  auto m = Write("false");
  Take(ledger, 0, m, 0);
  EXPECT_TRUE(ledger.Echo(1, m.topic, m.payload, m.stamp));    // its copy came
  Take(ledger, 0, m, SessionLedger::kKeepNs);                  // an equal write, much later
  Take(ledger, 0, Write("true"), SessionLedger::kKeepNs + 1);  // forgets the first
  EXPECT_TRUE(ledger.Echo(1, m.topic, m.payload, m.stamp));
  // Past its age the second goes too: its copy would be judged as a write made while away.
  Take(ledger, 0, Write("true"), 3 * SessionLedger::kKeepNs);
  EXPECT_FALSE(ledger.Echo(1, m.topic, m.payload, m.stamp));
}

}  // namespace
}  // namespace kessa
