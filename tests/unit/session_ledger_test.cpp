// The fail-over sessions' ledger alone, with the time handed in: which copy another broker of
// the list hands over is news, when news is handed to the owner, what it remembers how long,
// and a bridge that strips the stamps.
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
  ledger.Took(from, /*away=*/false, m.topic, m.payload, m.retained, m.stamp, now);
}

// Whether `m`, handed over by broker `from`'s session to the owner's connection, is delivered
// at once.
bool AwayNews(SessionLedger& ledger, size_t from, const HeldMessage& m, int64_t now = 0) {
  return ledger.Took(from, /*away=*/true, m.topic, m.payload, m.retained, m.stamp, now);
}

// A visit to broker 1 at `now` that reads `messages`, to its marker.
void Visit(SessionLedger& ledger, int64_t now, const std::vector<HeldMessage>& messages) {
  ledger.VisitBegins(1, now);
  for (const auto& m : messages) ledger.Collected(1, m, now);
  ledger.VisitEnds(1, true);
}

std::vector<std::string> Payloads(const std::vector<HeldMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.payload);
  return out;
}

// Broker 0 is in use, broker 1 queues bridged copies of everything written.
TEST(SessionLedger, ACopyOfWhatTheOwnerTookIsNotNewsAndEqualWritesAreCounted) {
  SessionLedger ledger(2, "owner-a");
  auto command = [](int64_t deadline_ms) {
    auto m = Write("false");
    m.stamp.deadline_ms = deadline_ms;
    return m;
  };
  Take(ledger, 0, Write("true"), 0);
  Take(ledger, 0, Write("false"), 0);
  Take(ledger, 0, Write("true"), 0);
  Take(ledger, 0, command(5000), 0);
  ledger.Sent(Write("true").topic, "true", 9, 1);  // the owner's restatement after them
  // The bridge's copies, the broker's expiry counted down on them, then the restatement's:
  // struck off, but a third "true" and a command of another deadline are news.
  for (const auto& m : {Write("true", 0, 5), Write("false"), Write("true"), Write("true"),
                        command(5000), command(6000), Write("true", 9)}) {
    ledger.Collected(1, m, 2);
  }
  EXPECT_EQ(Payloads(ledger.TakeAll(1, 2)), (std::vector<std::string>{"true", "false"}));
}

TEST(SessionLedger, AnUnheardCopyWaitsForTheBrokerInUseAndIsHandedOverOnce) {
  SessionLedger ledger(2, "owner-a");
  // Read off broker 1 before the owner heard it live on broker 0: not news after all.
  ledger.Collected(1, Write("true"), 0);
  Take(ledger, 0, Write("true"), SessionLedger::kGraceNs / 2);
  EXPECT_TRUE(ledger.TakeDue(2 * kS, true).empty());

  // Never heard: handed over once its grace is over, and its copy on either broker is an echo.
  ledger.Collected(1, Write("true", 0, 2), 10 * kS);
  EXPECT_EQ(ledger.NextDueNs(true), 10 * kS + SessionLedger::kGraceNs);
  EXPECT_TRUE(ledger.TakeDue(10 * kS + SessionLedger::kGraceNs - 1, true).empty());
  // While the link in use still brings writes, the write may be among them: it waits longer.
  EXPECT_TRUE(ledger.TakeDue(10 * kS + SessionLedger::kGraceNs, false).empty());
  EXPECT_EQ(ledger.NextDueNs(false), 10 * kS + SessionLedger::kHoldNs);
  auto due = ledger.TakeDue(10 * kS + SessionLedger::kGraceNs, true);
  ASSERT_EQ(Payloads(due), std::vector<std::string>{"true"});
  EXPECT_EQ(ledger.NextDueNs(true), 0);
  // Its copy on either broker is held, and goes once that broker shows the owner's next
  // publish on the topic; an equal write after that is news.
  ledger.Sent(Write("true").topic, "true", 3, 12 * kS);
  auto m = Write("true");
  EXPECT_FALSE(AwayNews(ledger, 0, m));
  EXPECT_FALSE(AwayNews(ledger, 1, m));
  EXPECT_TRUE(AwayNews(ledger, 1, Write("true", 3)));  // judged by the owner, as ever
  EXPECT_TRUE(AwayNews(ledger, 1, m));  // and it strikes off the echo held on broker 0
  EXPECT_TRUE(ledger.TakeDue(100 * kS, true).empty());

  // A command whose expiry ran out while it waited here is late, whatever its deadline says.
  auto late = Write("false", 0, 2);
  late.stamp.deadline_ms = 1'000'000'000'000'000;
  ledger.Collected(1, late, 20 * kS);
  auto held = ledger.TakeAll(1, 23 * kS);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].stamp.deadline_ms, 1);
}

TEST(SessionLedger, ForgettingAnOldEntryKeepsANewerEqualOne) {
  SessionLedger ledger(2, "owner-a");
  auto m = Write("false");
  m.stamp.deadline_ms = 5000;  // a command: its copy is known at once
  Take(ledger, 0, m, 0);
  EXPECT_FALSE(AwayNews(ledger, 1, m));                        // its copy came
  Take(ledger, 0, m, SessionLedger::kKeepNs);                  // an equal write, much later
  Take(ledger, 0, Write("true"), SessionLedger::kKeepNs + 1);  // forgets the first
  EXPECT_FALSE(AwayNews(ledger, 1, m));
  // Past its age the second goes too: its copy would be judged as a write made while away.
  Take(ledger, 0, Write("true"), 3 * SessionLedger::kKeepNs);
  EXPECT_TRUE(AwayNews(ledger, 1, m));
}

TEST(SessionLedger, TheOwnersOwnStampFromAnotherBrokerIsItsPast) {
  SessionLedger ledger(2, "owner-a");
  // Read off broker 1 during the run on broker 0: never news.
  ledger.Collected(1, Write("true", 5), 0);
  EXPECT_TRUE(ledger.TakeAll(1, 0).empty());
  // Broker 1's queue at the fail-over: the owner's restatements made on broker 0 are its past.
  ledger.SessionOn(0);
  ledger.SessionOn(1);
  EXPECT_FALSE(AwayNews(ledger, 1, Write("true", 6)));
  EXPECT_TRUE(AwayNews(ledger, 1, Write("true")));
  // Back on the broker it never left, a copy in its stamp is judged by the owner, as ever.
  ledger.SessionOn(1);
  EXPECT_TRUE(AwayNews(ledger, 1, Write("true", 6)));
}

// Only topics no client writes can show a bridge that strips stamps: on the others an unstamped
// write equal to one of our values may be a client's (a script that puts the robot in its safe
// state), handed over. Behind such a bridge, a value that is none of ours is a client's.
TEST(SessionLedger, UnstampedCopiesOfTheOwnersValuesShowAStrippingBridge) {
  const struct {
    const char* name;
    std::vector<std::string> bare_topics;  // unstamped copies of what the owner sent
    bool stripped;
    std::vector<std::string> handed;  // the topics handed over
  } cases[] = {
      {"a client's writes equal to ours, on two telemetry topics", {"t1", "t2"}, false, {"d"}},
      {"our values on three telemetry topics", {"t1", "t2", "t3"}, true, {"d"}},
      {"a client's safe state on control topics",
       {"estop", "enabled", "mode"},
       false,
       {"estop", "enabled", "mode", "d"}},
      // Beside them, an unstamped value of ours may be our own restatement, copied.
      {"our telemetry beside our own value", {"t1", "estop", "t2", "t3"}, true, {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionLedger ledger(2, "owner-a");
    for (const char* topic : {"t1", "t2", "t3"}) ledger.NoClientWrites(topic);
    uint64_t seq = 0;
    for (const char* topic : {"t1", "t2", "t3", "estop", "enabled", "mode"}) {
      ledger.Sent(topic, "1", ++seq, 0);
    }
    ledger.VisitBegins(1, 0);
    for (const auto& topic : c.bare_topics) {
      ledger.Collected(1, HeldMessage{topic, "1", false, {}}, 0);
    }
    ledger.Collected(1, HeldMessage{"d", "1", true, {}}, 0);  // a value we never sent
    EXPECT_EQ(ledger.VisitEnds(1, true), c.stripped);
    EXPECT_EQ(ledger.Stripped(1), c.stripped);
    std::vector<std::string> handed;
    for (const auto& m : ledger.TakeAll(1, 0)) handed.push_back(m.topic);
    EXPECT_EQ(handed, c.handed);
  }
}

// An unstamped write equal to one of our values, on a broker whose copies have not shown our
// stamp yet, waits long enough for a visit to show a bridge that strips them; where they have,
// it is a client's as any other.
TEST(SessionLedger, AValueOfOursWaitsToSeeWhetherTheBridgeStripsIt) {
  for (bool stamps_seen : {false, true}) {
    SCOPED_TRACE(stamps_seen ? "stamps seen" : "no stamp seen");
    SessionLedger ledger(2, "owner-a");
    ledger.Sent("sim/DS_CONTROL/mode/estop?", "true", 1, 0);
    if (stamps_seen) ledger.Collected(1, Write("false", 7), 0);
    ledger.Collected(1, Write("true"), 0);
    auto early = ledger.TakeDue(SessionLedger::kGraceNs, true);
    EXPECT_EQ(early.size(), stamps_seen ? 1u : 0u);
    if (!stamps_seen) {
      EXPECT_EQ(Payloads(ledger.TakeDue(SessionLedger::kHoldNs, true)),
                std::vector<std::string>{"true"});
    }
  }
}

// A plain stop is like every other: the owner's taking of one through broker 0 is no reason
// to drop an equal one on broker 1 unless broker 1 shows the owner's publish that followed the
// take behind it, which a healthy bridge brings (and a cleared stop stays cleared), and a
// partitioned one, no bridge, or a broker 0 that died before it bridged do not.
TEST(SessionLedger, APlainStopIsACopyOnlyWhenTheOwnersNextPublishFollowsIt) {
  const std::string estop = Write("true").topic;
  const struct {
    const char* name;
    bool bridged;    // broker 1 gets the copies and the owner's restatements
    bool fail_over;  // the owner moves to broker 1 before it shows them
    bool new_stop;   // a client writes "true" on broker 1 meanwhile
    bool handed;     // a stop reaches the owner
  } cases[] = {
      {"bridged, cleared on 0", true, false, false, false},
      {"bridged, cleared on 0, then a fail-over", true, true, false, false},
      {"partitioned, a new stop on 1", false, false, true, true},
      {"0 died before bridging, a new stop on 1", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionLedger ledger(2, "owner-a");
    ledger.SessionOn(0);
    Take(ledger, 0, Write("true"), 0);
    ledger.Sent(estop, "true", 1, kS / 10);
    Take(ledger, 0, Write("false"), kS);
    ledger.Sent(estop, "false", 2, kS + kS / 10);
    std::vector<HeldMessage> queue;  // what broker 1 has for the owner, in order
    if (c.bridged) queue = {Write("true"), Write("true", 1), Write("false"), Write("false", 2)};
    if (c.new_stop) queue.push_back(Write("true"));
    std::vector<std::string> handed;
    if (!c.fail_over) {
      Visit(ledger, 2 * kS, queue);
      Visit(ledger, 4 * kS, {});
      for (const auto& m : ledger.TakeDue(4 * kS + SessionLedger::kGraceNs, true)) {
        handed.push_back(m.payload);
      }
    } else {
      for (const auto& m : ledger.TakeAll(1, 2 * kS)) handed.push_back(m.payload);
      ledger.SessionOn(1);
      for (const auto& m : queue) {
        if (AwayNews(ledger, 1, m, 2 * kS)) handed.push_back(m.payload);
      }
      for (const auto& m : ledger.TakeDue(2 * kS + SessionLedger::kGraceNs, true)) {
        handed.push_back(m.payload);
      }
    }
    EXPECT_EQ(handed, c.handed ? std::vector<std::string>{"true"} : std::vector<std::string>{});
  }
}

// A stop on broker 1 that the owner took from there once, through a visit: an equal one written
// there later is news too, however it comes.
TEST(SessionLedger, ASecondPlainStopOnTheStandbyIsHandedOverToo) {
  SessionLedger ledger(2, "owner-a");
  ledger.SessionOn(0);
  Visit(ledger, 0, {Write("true")});
  ASSERT_EQ(Payloads(ledger.TakeDue(SessionLedger::kGraceNs, true)),
            std::vector<std::string>{"true"});
  ledger.Sent(Write("true").topic, "true", 1, SessionLedger::kGraceNs + 1);
  Take(ledger, 0, Write("false"), 2 * kS);  // the operator clears it, live, on broker 0
  ledger.Sent(Write("true").topic, "false", 2, 2 * kS + 1);
  Visit(ledger, 5 * kS, {Write("true")});
  EXPECT_EQ(Payloads(ledger.TakeDue(5 * kS + SessionLedger::kGraceNs, true)),
            std::vector<std::string>{"true"});
}

}  // namespace
}  // namespace kessa
