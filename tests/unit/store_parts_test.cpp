// The store's parts, each alone: the entry table's budget, the command tracker's judgement of
// answers and the owners' clocks, the dispatch queue's order and deadlines, the outbox's lists,
// the automatic flush's timer, the MQTT transport's publish window and replay barrier, and the
// link and start-up rules that OwnerCore keeps for the instance, and rules of the core that the
// seeded simulation (owner_simulation_test) found wanting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_tracker.h"
#include "dispatch_queue.h"
#include "entry_table.h"
#include "flush_timer.h"
#include "kessa/codec.h"
#include "outbox.h"
#include "owner_clock.h"
#include "owner_core.h"
#include "publish_window.h"
#include "replay_barrier.h"

namespace kessa {
namespace {

Stamp StampOf(std::string owner, uint64_t seq, std::string reply_to = "",
              std::string correlation = "") {
  Stamp stamp;
  stamp.owner = std::move(owner);
  stamp.seq = seq;
  stamp.reply_to = std::move(reply_to);
  stamp.correlation = std::move(correlation);
  return stamp;
}

TEST(EntryTable, StrangersShareABudgetThatALookUpLeaves) {
  EntryTable table;
  std::vector<uint32_t> strangers;
  for (size_t i = 0; i < EntryTable::kMaxRemoteOnlyEntries; ++i) {
    uint32_t entry = table.Admit("s/" + std::to_string(i), 1);
    ASSERT_NE(entry, EntryTable::kNone) << i;
    strangers.push_back(entry);
  }
  EXPECT_EQ(table.Admit("s/one-more", 1), EntryTable::kNone);
  // A name looked up here is no stranger's: it leaves the budget, and a new stranger fits.
  uint32_t looked_up = table.FindOrAdd("s/0");
  EXPECT_EQ(looked_up, strangers[0]);
  EXPECT_FALSE(table.Stranger(looked_up));
  EXPECT_NE(table.Admit("s/one-more", 1), EntryTable::kNone);
  // Names looked up are never limited.
  EXPECT_NE(table.FindOrAdd("mine"), EntryTable::kNone);
}

TEST(EntryTable, AValueOverTheByteBudgetIsForgottenAndTheNameKept) {
  EntryTable table;
  uint32_t big = table.Admit("big", EntryTable::kMaxRemoteOnlyBytes / 2);
  ASSERT_NE(big, EntryTable::kNone);
  table.SetValue(big, MakeString("x"));
  uint32_t other = table.Admit("other", EntryTable::kMaxRemoteOnlyBytes / 2 - 1024);
  ASSERT_NE(other, EntryTable::kNone);
  uint64_t version = table.Version(big);
  // The same stranger growing past what is left: its value goes, the version says so.
  EXPECT_EQ(table.Admit("big", EntryTable::kMaxRemoteOnlyBytes / 2 + 4096), EntryTable::kNone);
  EXPECT_EQ(table.Cached(big), nullptr);
  EXPECT_GT(table.Version(big), version);
  EXPECT_EQ(table.Find("big"), big);
}

TEST(EntryTable, OnlyRemoteListenersAreCalledForRemoteChanges) {
  EntryTable table;
  uint32_t entry = table.FindOrAdd("e");
  EXPECT_FALSE(table.ListensRemote(entry));
  table.AddListener(
      entry, [](const EntryNotification&) {}, 0);
  EXPECT_FALSE(table.ListensRemote(entry));
  uint32_t id = table.AddListener(
      entry, [](const EntryNotification&) {}, kNotifyRemote);
  EXPECT_TRUE(table.ListensRemote(entry));
  // The list is emptied first: what a former call left in it is not called again.
  std::vector<std::pair<uint32_t, EntryTable::Callback>> calls(2);
  table.RemoteListeners(entry, &calls);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, id);
}

TEST(CommandTracker, AnAnswerSettlesOnlyItsOwnCommand) {
  const std::string topic = "ns/t/e";
  struct Case {
    const char* what;
    std::string correlation;
    std::string owner;
    std::string answers;
    bool shared;
    bool settles;
  };
  // The owner seen for the entry is "o1".
  const std::vector<Case> cases = {
      {"the owner's answer", "", "o1", topic, true, true},
      {"from nobody", "", "", topic, false, false},
      {"another owner, entry shared", "", "o2", topic, true, false},
      {"another owner, entry not shared", "", "o2", topic, false, true},
      {"about another entry", "", "o1", "ns/t/other", true, false},
      {"an old correlation", "old", "o1", topic, true, false},
      {"a malformed correlation", "12x", "o1", topic, true, false},
  };
  for (const auto& c : cases) {
    CommandTracker tracker("kessa-reply/u/1", 100);
    tracker.SawOwner(0, "o1");
    tracker.Send(0, "true", 0);   // correlation 101
    tracker.Send(0, "false", 0);  // 102 replaces it
    bool changed = false;
    auto out = tracker.Take(0, true, &changed);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stamp.correlation, "102");
    Stamp answer;
    answer.owner = c.owner;
    answer.seq = 1;
    answer.correlation = c.correlation.empty() ? "102" : c.correlation;
    answer.answers = c.answers;
    if (c.correlation == "old") answer.correlation = "101";
    bool settled =
        tracker.AnswerFor(answer) == 0 && tracker.Answer("false", answer, topic, c.shared);
    EXPECT_EQ(settled, c.settles) << c.what;
    EXPECT_EQ(tracker.Result(0).outcome,
              c.settles ? CommandOutcome::kAnswered : CommandOutcome::kWaiting)
        << c.what;
  }
}

TEST(CommandTracker, ACommandEndsNotSentLinkLostOrRefused) {
  CommandTracker tracker("kessa-reply/u/1", 0);
  bool changed = false;
  // Made while cut off: dropped, not sent late.
  tracker.Send(0, "true", 0);
  EXPECT_FALSE(tracker.Take(0, false, &changed).has_value());
  EXPECT_TRUE(changed);
  EXPECT_EQ(tracker.Result(0).outcome, CommandOutcome::kNotSent);
  // Sent, then the link goes: its answer is lost with it. One still unsent waits for its flush.
  tracker.Send(0, "true", 0);
  tracker.Send(1, "true", 0);
  ASSERT_TRUE(tracker.Take(0, true, &changed).has_value());
  tracker.LinkLost();
  EXPECT_EQ(tracker.Result(0).outcome, CommandOutcome::kLinkLost);
  EXPECT_EQ(tracker.Result(1).outcome, CommandOutcome::kWaiting);
  EXPECT_TRUE(tracker.Unsent(1));
  EXPECT_TRUE(tracker.Refused(1, 0x87));
  EXPECT_EQ(tracker.Result(1).reason, 0x87);
  EXPECT_FALSE(tracker.Refused(1, 0x87));  // settled once
  // A plain write carries no reply topic.
  tracker.Write(2, "7");
  auto plain = tracker.Take(2, true, &changed);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->stamp.reply_to.empty());
}

// A command's deadline on the clock of the entry's owner, learnt from its kessa-now; the
// broker's expiry is the answer time, whatever the clocks say.
TEST(CommandTracker, ADeadlineIsWrittenOnTheOwnersClock) {
  const int64_t here = 1'700'000'000'000;
  for (int64_t offset : {0LL, 30'000LL, -30'000LL, 5 * 3600'000LL}) {
    CommandTracker tracker("kessa-reply/u/1", 0);
    tracker.SawOwner(0, "o1");
    EXPECT_EQ(tracker.OwnerOffsetMs(0), 0) << "not heard yet: this host's clock";
    tracker.HeardOwnerClock("o1", here + offset, here);
    tracker.HeardOwnerClock("o2", here - 999'999, here);  // another owner's clock is its own
    ASSERT_EQ(tracker.OwnerOffsetMs(0), offset);
    tracker.Send(0, "true", here + tracker.OwnerOffsetMs(0) + 3000);
    bool changed = false;
    auto out = tracker.Take(0, true, &changed, here + 100);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stamp.deadline_ms, here + offset + 3000) << offset;
    EXPECT_EQ(out->stamp.expiry_s, 3u) << offset;
  }
}

// Each owner keeps the offset it said last, heard again at once or after others, also across
// the forgetting of a full map.
TEST(OwnerClock, EachOwnerKeepsTheOffsetItSaidLast) {
  OwnerClock clock;
  const struct {
    const char* owner;
    int64_t offset;
  } heard[] = {{"a", 10}, {"a", 20}, {"b", -5}, {"a", 30}, {"a", 40}, {"b", -6}};
  for (const auto& h : heard) clock.Learn(h.owner, 1'000'000 + h.offset, 1'000'000);
  EXPECT_EQ(clock.OffsetMs("a"), 40);
  EXPECT_EQ(clock.OffsetMs("b"), -6);
  EXPECT_EQ(clock.OffsetMs("never"), -6) << "the last one learnt";
  // A new owner past the limit forgets the rest; the last one heard is learnt anew after it.
  for (size_t i = 0; i <= OwnerClock::kOwnersKept; ++i) {
    clock.Learn("o" + std::to_string(i), 1'000'000 + 1000 + static_cast<int64_t>(i), 1'000'000);
  }
  clock.Learn("b", 1'000'000 - 7, 1'000'000);
  clock.Learn("b", 1'000'000 - 8, 1'000'000);
  EXPECT_EQ(clock.OffsetMs("b"), -8);
  EXPECT_EQ(clock.OffsetMs("a"), -8) << "forgotten: the last one learnt";
  EXPECT_EQ(clock.OffsetMs("o256"), 1256);
}

TEST(DispatchQueue, ChangesInOrderAReconcileBetweenFloodsAndLateCommandsRefused) {
  DispatchQueue queue;
  EXPECT_TRUE(queue.TakeRole());
  EXPECT_FALSE(queue.TakeRole());  // one dispatcher at a time
  const int n = DispatchQueue::kReconcileEvery + 2;
  for (int i = 0; i < n; ++i) {
    Stamp asker;
    asker.deadline_ms = i == 1 ? 10 : 0;
    queue.Push(DispatchQueue::Pending{static_cast<uint32_t>(i), nullptr, asker, i == 1});
  }
  OwnerCore core("o");
  const int64_t now_ms = 20;  // past the deadline of the command on entry 1
  std::vector<std::string> seen;
  for (DispatchQueue::Step step = queue.Next(core, now_ms);
       step.what != DispatchQueue::Do::kNothing; step = queue.Next(core, now_ms)) {
    switch (step.what) {
      case DispatchQueue::Do::kReconcile:
        seen.push_back("R");
        break;
      case DispatchQueue::Do::kRefuseLate:
        seen.push_back("late" + std::to_string(step.pending.entry));
        break;
      default:
        seen.push_back(std::to_string(step.pending.entry));
    }
  }
  std::vector<std::string> want = {"0", "late1"};
  for (int i = 2; i < DispatchQueue::kReconcileEvery; ++i) want.push_back(std::to_string(i));
  want.push_back("R");  // after kReconcileEvery, even while more wait
  want.push_back(std::to_string(n - 2));
  want.push_back(std::to_string(n - 1));
  want.push_back("R");  // the queue ran dry
  EXPECT_EQ(testing::PrintToString(seen), testing::PrintToString(want));
  // A reconcile asked for with nothing queued is one step.
  queue.RequestReconcile();
  EXPECT_EQ(queue.Next(core, now_ms).what, DispatchQueue::Do::kReconcile);
  EXPECT_EQ(queue.Next(core, now_ms).what, DispatchQueue::Do::kNothing);
}

TEST(Outbox, WritesKeepTheirOrderAndARestatementWaitsForItsWrite) {
  Outbox outbox;
  EXPECT_TRUE(outbox.MarkWritten(3, false));
  EXPECT_TRUE(outbox.MarkWritten(1, false));
  EXPECT_FALSE(outbox.MarkWritten(3, false));  // listed once
  EXPECT_TRUE(outbox.MarkWritten(2, true));
  outbox.Restate(1);
  outbox.Restate(4);
  outbox.Restate(4);
  // The restatements alone (Restate): the entry with an unsent write goes with its Flush.
  EXPECT_EQ(outbox.TakeRestatements(), std::vector<uint32_t>({4}));
  EXPECT_EQ(outbox.TakeWrites(false), std::vector<uint32_t>({3, 1}));
  EXPECT_EQ(outbox.TakeWrites(true), std::vector<uint32_t>({2}));
  EXPECT_FALSE(outbox.HasWrites());
  outbox.Restate(1);
  EXPECT_EQ(outbox.TakeRestatements(), std::vector<uint32_t>({1}));
}

TEST(OwnerCoreLink, AReplayReportMustCoverEverySubscription) {
  OwnerCore core("o");
  EXPECT_FALSE(core.Replayed(0));  // not connected
  core.Connected();
  core.Subscribing(true);
  EXPECT_FALSE(core.Replayed(0));
  EXPECT_FALSE(core.Ready());
  EXPECT_TRUE(core.Replayed(1));
  EXPECT_TRUE(core.Ready());
  EXPECT_FALSE(core.Reconnected());
  // A reply topic's subscription hides nothing of the table: still ready.
  core.Subscribing(false);
  EXPECT_TRUE(core.Ready());
  core.Disconnected();
  core.Connected();
  EXPECT_TRUE(core.Reconnected());
  EXPECT_TRUE(core.EverReplayed());
}

TEST(OwnerCoreStart, AStopLeftOnTheBrokerIsAppliedAtTheFirstValueUnlessItIsTheStop) {
  // Left by a client, or a copy in this owner's own stamp: a stop is a stop. Heard before the
  // entry has its stop, or after, while it is not ours yet.
  for (bool heard_first : {true, false})
    for (bool start_stopped : {false, true})
      for (const char* by : {"", "o"}) {
        OwnerCore core("o");
        core.Connected();
        if (!heard_first) {
          EXPECT_FALSE(core.DeclareSafe(0, "true"));
        }
        core.Hear(0, "true", Delivery::kReplay, true, StampOf(by, 3), 0);
        EXPECT_TRUE(core.Replayed(0));
        if (heard_first) {
          EXPECT_FALSE(core.DeclareSafe(0, "true"));  // not ours yet: it waits
        }
        core.Own(0);
        core.SetInForce(0, MakeBoolean(start_stopped));
        EXPECT_EQ(core.StopLeft(0), !start_stopped)
            << heard_first << start_stopped << " '" << by << "'";
        EXPECT_FALSE(core.StopLeft(0));  // once
        EXPECT_EQ(*core.Safe(0), "true");
      }
  // Declared on an entry already ours: applied now.
  OwnerCore core("o");
  core.Own(0);
  core.SetInForce(0, MakeBoolean(false));
  core.Connected();
  core.Hear(0, "true", Delivery::kReplay, true, Stamp{}, 0);
  EXPECT_TRUE(core.DeclareSafe(0, "true"));
}

// Rules the seeded simulation found wanting, each in the smallest schedule that shows it.

OwnerCore ConnectedOwner(const char* in_force, const char* safe) {
  OwnerCore core("me");
  core.Own(0);
  core.SetInForce(0, DecodePayload(in_force));
  if (safe != nullptr) core.DeclareSafe(0, safe);
  core.Connected();
  core.Replayed(0);
  return core;
}

TEST(OwnerCoreRules, ACommandDeliveredTwiceIsObeyedAndAnsweredOnce) {
  OwnerCore core = ConnectedOwner("false", "false");
  Stamp asker = StampOf("", 0, "kessa-reply/u/1", "7");
  auto first = core.Hear(0, "true", Delivery::kLive, false, asker, 0);
  EXPECT_EQ(first.kind, OwnerCore::Kind::kCommand);
  EXPECT_TRUE(first.answer);
  auto again = core.Hear(0, "true", Delivery::kLive, false, asker, 0);
  EXPECT_NE(again.kind, OwnerCore::Kind::kCommand);
  EXPECT_EQ(again.why, OwnerCore::Why::kRepeated);
  EXPECT_FALSE(again.answer);  // the first delivery's answer is the answer
  // Another command of the same client is a command.
  asker.correlation = "8";
  EXPECT_EQ(core.Hear(0, "true", Delivery::kLive, false, asker, 0).kind, OwnerCore::Kind::kCommand);
}

// A kept session resends what the link took before we read it, a retained value's replay
// too, after what was written since: the copy of a clear that asks for no answer is known by
// its deadline, and must not undo the stop heard after it.
TEST(OwnerCoreRules, ACopyOfAClearResentAfterAStopIsNotObeyedAgain) {
  Stamp clear;
  clear.deadline_ms = 5000;
  for (Delivery first : {Delivery::kAway, Delivery::kReplay}) {
    SCOPED_TRACE(first == Delivery::kAway ? "first kept while away" : "first replayed");
    OwnerCore core = ConnectedOwner("true", "true");
    core.Hear(0, "false", first, true, clear, 1000);
    core.SetInForce(0, DecodePayload("false"));
    ASSERT_EQ(core.Hear(0, "true", Delivery::kAway, false, Stamp{}, 1000).kind,
              OwnerCore::Kind::kCommand);
    core.SetInForce(0, DecodePayload("true"));
    auto copy = core.Hear(0, "false", Delivery::kAway, true, clear, 1100);
    EXPECT_NE(copy.kind, OwnerCore::Kind::kCommand);
    EXPECT_EQ(copy.why, OwnerCore::Why::kRepeated);
  }
  OwnerCore core = ConnectedOwner("true", "true");
  core.Hear(0, "false", Delivery::kAway, true, clear, 1000);
  // Another clear, with a deadline of its own, is a command.
  clear.deadline_ms = 5200;
  EXPECT_EQ(core.Hear(0, "false", Delivery::kAway, true, clear, 1200).kind,
            OwnerCore::Kind::kCommand);
}

// A client misled about our clock (a forged kessa-now) writes a deadline days ahead; what the
// broker says is left of the message's expiry bounds it, live and kept while away, both when
// the command is judged and when its queued turn comes. Without an expiry the deadline stands.
TEST(OwnerCoreRules, ADeadlineReachesNoFurtherThanTheExpiryTheBrokerLeft) {
  const int64_t now = 1'000'000;
  const int64_t days_ahead = now + 10LL * 24 * 3600 * 1000;
  struct Case {
    const char* name;
    Delivery delivery;
    uint32_t expiry_s;
    int64_t deadline_ms, valid_until_ms;
  };
  const Case cases[] = {
      {"live, 1 s left", Delivery::kLive, 1, days_ahead, now + 1000},
      {"kept while away, 2 s left", Delivery::kAway, 2, days_ahead, now + 2000},
      {"an earlier deadline stands", Delivery::kLive, 5, now + 300, now + 300},
      {"no expiry: the deadline alone", Delivery::kLive, 0, days_ahead, days_ahead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerCore core = ConnectedOwner("false", "false");
    Stamp asker = StampOf("", 0, "kessa-reply/u/1", "7");
    asker.deadline_ms = c.deadline_ms;
    asker.expiry_s = c.expiry_s;
    auto verdict = core.Hear(0, "true", c.delivery, false, asker, now);
    ASSERT_EQ(verdict.kind, OwnerCore::Kind::kCommand);
    EXPECT_EQ(verdict.deadline_ms, c.valid_until_ms);
    EXPECT_TRUE(core.StillValid(0, "true", verdict.deadline_ms, c.valid_until_ms));
    EXPECT_FALSE(core.StillValid(0, "true", verdict.deadline_ms, c.valid_until_ms + 1));
  }
}

TEST(OwnerCoreRules, AWriteMadeWhileAwayStopsEvenWhenStoppedWithAClearQueued) {
  OwnerCore core = ConnectedOwner("true", "true");
  // A clear heard live waits for its rules; the link drops, and a client writes meanwhile.
  auto clear = core.Hear(0, "false", Delivery::kLive, true, Stamp{}, 0);
  ASSERT_EQ(clear.kind, OwnerCore::Kind::kCommand);
  core.CommandQueued(0);
  core.Disconnected();
  core.Connected();
  auto away = core.Hear(0, "false", Delivery::kReplay, true, Stamp{}, 0);
  EXPECT_EQ(away.kind, OwnerCore::Kind::kCommand);
  EXPECT_EQ(away.apply, "true");  // after the clear, the stop
}

TEST(OwnerCoreRules, ANewValueIsSentWhileAnotherOwnersValueIsAnsweredOncePerGap) {
  OwnerCore core = ConnectedOwner("1", nullptr);
  Stamp other = StampOf("1.00000000.other.1", 5);
  core.Hear(0, "9", Delivery::kLive, true, other, 1000);
  auto answer = core.Collect(0, 1000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->payload, "1");
  // Within the gap the same value is not said again, but a new one is a write.
  EXPECT_FALSE(core.Collect(0, 1001).has_value());
  core.SetInForce(0, DecodePayload("2"));
  auto write = core.Collect(0, 1002);
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(write->payload, "2");
}

TEST(OwnerCoreRules, AQos1PublishOnItsWayIsNotTheLastWordAfterAQos0One) {
  OwnerCore core = ConnectedOwner("a", nullptr);
  core.MakePeriodic(0);
  auto say = [&](const char* value) {
    core.SetInForce(0, DecodePayload(value));
    return core.Collect(0, 0);
  };
  ASSERT_EQ(core.Collect(0, 0)->qos, 1);  // "a"
  ASSERT_EQ(say("b")->qos, 1);            // "b", still unanswered below
  core.Acked(0, 0);                       // "a" taken: QoS 0 from now on
  ASSERT_EQ(say("c")->qos, 0);            // may land after "b"
  auto back = say("b");
  ASSERT_TRUE(back.has_value()) << "b on its way is older than c";
  EXPECT_EQ(back->payload, "b");
}

TEST(OwnerCoreRules, ARetainedValueHeardIsNotTheLastWordWhileAQos0PublishIsOnItsWay) {
  OwnerCore core = ConnectedOwner("a", nullptr);
  core.MakePeriodic(0);
  ASSERT_EQ(core.Collect(0, 0)->qos, 1);  // "a"
  core.Acked(0, 0);                       // taken: QoS 0 from now on
  core.SetInForce(0, DecodePayload("c"));
  ASSERT_EQ(core.Collect(0, 0)->qos, 0);  // "c", which may land after anything heard
  // Back to "a" before the next flush, and our old "a" laid on the broker by a bridge, say,
  // before "c" lands.
  core.SetInForce(0, DecodePayload("a"));
  Stamp ours;
  ours.owner = core.OwnerId();
  ours.seq = 1;
  core.Hear(0, "a", Delivery::kLive, true, ours, 0);
  auto back = core.Collect(0, 0);
  ASSERT_TRUE(back.has_value()) << "c may be what the broker holds last";
  EXPECT_EQ(back->payload, "a");
}

// After a reconnection the broker replays the last publish of ours it took: our own past, not
// a stop, however the broker answered the others (one refused after it, one superseded while
// it was on the wire). Taken for a write made while away, it would stop the robot for nobody.
TEST(OwnerCoreRules, OurLastPublishTakenIsOurPastWhateverTheBrokerAnsweredTheOthers) {
  struct Case {
    const char* name;
    std::vector<const char*> values;  // set in force and collected in turn, "a" first
    std::vector<int> answers;         // the broker's answers, in order
  };
  const Case cases[] = {
      {"a later one refused", {"a", "b"}, {0, 0x87}},
      {"the one waiting behind it superseded", {"a", "b", "c"}, {kSuperseded, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerCore core = ConnectedOwner("a", "stop");
    uint64_t taken = 0;
    for (const char* value : c.values) {
      core.SetInForce(0, DecodePayload(value));
      auto sent = core.Collect(0, 0);
      ASSERT_TRUE(sent.has_value());
      if (taken == 0) taken = sent->seq;  // the first, "a", is the one the broker takes
    }
    for (int answer : c.answers) core.Acked(0, answer);
    core.Disconnected();
    core.Connected();
    auto verdict = core.Hear(0, "a", Delivery::kReplay, true, StampOf(core.OwnerId(), taken), 0);
    EXPECT_NE(verdict.kind, OwnerCore::Kind::kCommand) << "taken for a write made while away";
  }
}

// The link dies after the broker took our newest publish and before its answer came back, and
// a client's command kept for us while away is still queued when the broker replays that
// publish: as sent, it is our own past like the last one answered, and the command stands. An
// older publish of ours may be all that the broker got (the link died before the newer one),
// or a copy: that one stops.
TEST(OwnerCoreRules, OurNewestPublishWhoseAnswerTheLinkLostIsOurPastBehindAQueuedCommand) {
  const struct {
    const char* name;
    bool newest;
    bool stops;
  } cases[] = {{"the newest, as sent", true, false}, {"an older one", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerCore core = ConnectedOwner("false", "false");
    auto older = core.Collect(0, 0);
    ASSERT_TRUE(older.has_value());
    core.SetInForce(0, DecodePayload("true"));
    ASSERT_TRUE(core.Collect(0, 0).has_value());
    core.SetInForce(0, DecodePayload("false"));
    auto newest = core.Collect(0, 0);
    ASSERT_TRUE(newest.has_value());
    core.Disconnected();
    core.Connected();
    core.SessionKept();
    Stamp enable;
    enable.deadline_ms = 5000;
    ASSERT_EQ(core.Hear(0, "true", Delivery::kAway, false, enable, 1000).kind,
              OwnerCore::Kind::kCommand);
    core.CommandQueued(0);
    uint64_t seq = c.newest ? newest->seq : older->seq;
    auto replay =
        core.Hear(0, "false", Delivery::kReplay, true, StampOf(core.OwnerId(), seq), 1000);
    EXPECT_EQ(replay.kind == OwnerCore::Kind::kCommand, c.stops);
  }
}

TEST(PublishWindow, PastTheWindowOnePerTopicWaitsAndTheNewestGoesLast) {
  PublishWindow window;
  auto out = [](std::string topic, std::string payload, int qos = 1, std::string answers = "") {
    Stamp stamp;
    stamp.answers = std::move(answers);
    return PublishWindow::Outgoing{std::move(payload), true, stamp, qos, std::move(topic)};
  };
  for (int mid = 1; mid <= static_cast<int>(PublishWindow::kWindow); ++mid) {
    ASSERT_TRUE(window.Offer(out("t/" + std::to_string(mid), "x")).send_now);
    window.Sent(mid, "t/" + std::to_string(mid));
  }
  // Full: they wait, one per topic (and per entry an answer is about).
  EXPECT_FALSE(window.Offer(out("a", "1")).send_now);
  EXPECT_FALSE(window.Offer(out("b", "1", 0)).send_now);
  EXPECT_FALSE(window.Offer(out("reply", "1", 1, "t/x")).send_now);
  EXPECT_FALSE(window.Offer(out("reply", "1", 1, "t/y")).superseded);  // another entry's
  EXPECT_TRUE(window.Offer(out("a", "2")).superseded);                 // a QoS 1 one replaced
  EXPECT_FALSE(window.Offer(out("b", "2")).superseded);                // a QoS 0 one: nothing
  EXPECT_FALSE(window.Next().has_value());                             // no room yet
  EXPECT_FALSE(window.Acked(999).has_value());
  EXPECT_EQ(window.Acked(1).value_or(""), "t/1");
  std::vector<std::string> sent;
  for (int mid = 2; auto next = window.Next(); ++mid) {
    sent.push_back(next->topic + "=" + next->payload);
    window.Acked(mid);  // room for the next
  }
  EXPECT_EQ(sent, std::vector<std::string>({"reply=1", "reply=1", "a=2", "b=2"}));
  EXPECT_FALSE(window.Empty());  // what the loop acknowledged is not all that was in flight
  window.Clear();
  EXPECT_TRUE(window.Empty());
}

TEST(ReplayBarrier, ARetainedMessageIsAReplayUntilItsFiltersBarrierIsAnswered) {
  ReplayBarrier barrier;
  barrier.Add("ns/t/#");
  barrier.Add("ns/u");
  barrier.Sent("ns/t/#", 1, 2);
  barrier.Sent("ns/u", 3, 4);
  EXPECT_TRUE(barrier.IsReplay("ns/t/a/b"));
  EXPECT_TRUE(barrier.IsReplay("ns/u"));
  EXPECT_FALSE(barrier.IsReplay("ns/v"));
  EXPECT_EQ(barrier.Subscribed(1).value_or(""), "ns/t/#");
  EXPECT_FALSE(barrier.Subscribed(1).has_value());  // answered once
  EXPECT_FALSE(barrier.Answered(2));                // ns/u still replays
  EXPECT_FALSE(barrier.IsReplay("ns/t/a"));         // live from now on
  EXPECT_TRUE(barrier.IsReplay("ns/u"));
  EXPECT_TRUE(barrier.Answered(4));
  EXPECT_FALSE(barrier.Replaying());
  // A barrier that could not be sent leaves nothing to wait for; the filters stay for the
  // next connection, the barriers do not.
  barrier.Sent("ns/w", 5, 0);
  EXPECT_FALSE(barrier.Replaying());
  barrier.Sent("ns/w", 6, 7);
  barrier.Clear();
  EXPECT_FALSE(barrier.Replaying());
  EXPECT_EQ(barrier.Filters().size(), 2u);
}

TEST(FlushTimer, AWriteWaitsAPeriodAtMostAndThePeriodicWriterKeepsItsTurn) {
  using std::chrono::milliseconds;
  const FlushTimer::Time t0{};
  FlushTimer timer(milliseconds(20), t0);
  // Nothing set and nothing written: asleep for good, no wake-ups of its own.
  timer.Writer(false, milliseconds(0), t0);
  EXPECT_FALSE(timer.Due(t0, false, false, false));
  EXPECT_EQ(timer.SleepUntil(FlushTimer::kNever), FlushTimer::kNever);
  // A write long after the last flush goes at once; one right after waits out the period.
  EXPECT_TRUE(timer.Due(t0 + milliseconds(50), false, true, false));
  EXPECT_EQ(timer.CoalesceUntil(), t0 + milliseconds(20));
  timer.Flushed(t0 + milliseconds(50));
  EXPECT_EQ(timer.CoalesceUntil(), t0 + milliseconds(70));
  // A writer set now has its first turn a writer's period later; a write then waits for the
  // turn if that comes first.
  EXPECT_TRUE(timer.Due(t0 + milliseconds(55), true, false, false));  // just set
  timer.Writer(true, milliseconds(10), t0 + milliseconds(55));
  EXPECT_FALSE(timer.Due(t0 + milliseconds(60), true, false, false));
  EXPECT_EQ(timer.SleepUntil(FlushTimer::kNever), t0 + milliseconds(65));
  EXPECT_EQ(timer.SleepUntil(t0 + milliseconds(61)), t0 + milliseconds(61));  // put off first
  EXPECT_EQ(timer.CoalesceUntil(), t0 + milliseconds(65));
  EXPECT_FALSE(timer.PeriodicDue(t0 + milliseconds(64), true));
  EXPECT_TRUE(timer.PeriodicDue(t0 + milliseconds(65), true));
  timer.PeriodicRan(t0 + milliseconds(66), milliseconds(10));
  EXPECT_EQ(timer.SleepUntil(FlushTimer::kNever), t0 + milliseconds(76));
  // The writer gone: its turn with it.
  timer.Writer(false, milliseconds(0), t0 + milliseconds(70));
  EXPECT_EQ(timer.SleepUntil(FlushTimer::kNever), FlushTimer::kNever);
}

}  // namespace
}  // namespace kessa
