// Ownership on the in-process hub: an owner plays the simulator's extension (listeners that
// clamp or refuse and answer at once), client instances play consoles and scripts, and a
// fresh client made after the fact shows what a late console would read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kessa/codec.h"
#include "kessa/table.h"
#include "wait.h"

namespace kessa {
namespace {

using testing_support::WaitUntil;

using ValuePtr = std::shared_ptr<const Value>;

ValuePtr Num(double v) { return MakeDouble(v); }
ValuePtr Bool(bool v) { return MakeBoolean(v); }
ValuePtr Str(std::string v) { return MakeString(std::move(v)); }

// Type and payload, so that a failure shows a number apart from a string.
std::string Text(const ValuePtr& v) {
  if (!v) return "(none)";
  const char* type = v->IsBoolean() ? "boolean " : v->IsDouble() ? "double " : "string ";
  return type + EncodePayload(*v);
}

// A long automatic flush: whatever leaves before it was sent by an explicit Flush or by the
// owner's own answer to a change.
InstanceOptions Options(InstanceRole role, int flush_ms = 60000, std::string liveness = "") {
  InstanceOptions o;
  o.role = role;
  o.flush_ms = flush_ms;
  o.liveness = std::move(liveness);
  return o;
}
InstanceOptions Client() { return Options(InstanceRole::kClient); }

void Send(InstanceHandle from, const std::string& name, ValuePtr value) {
  SetEntryTypeValue(GetEntry(from, name), std::move(value));
  Flush(from);
}

std::string UniqueUrl(const std::string& suffix) {
  return "memory://ownership-" + std::to_string(getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + suffix;
}

// An owner that also answers pings: a write of sim/ping/<tag> is copied to sim/pong/<tag> from
// inside the listener, so the copy leaves after everything the owner had to answer for the
// changes that arrived before the ping. Seeing it means the owner has caught up.
class Owner {
 public:
  explicit Owner(const std::string& url, InstanceOptions options = Options(InstanceRole::kOwner),
                 bool share = true)
      : instance_(url, options), tag_(std::to_string(++count_)) {
    InstanceHandle h = instance_.handle();
    std::string pong = "sim/pong/" + tag_;
    AddEntryListener(
        GetEntry(h, "sim/ping/" + tag_),
        [h, pong](const EntryNotification& n) {
          SetEntryTypeValue(GetEntry(h, pong), n.value);
          Flush(h);
        },
        kNotifyRemote);
    if (share) Share();
  }

  void Share() { instance_.get().GetTable("sim"); }
  InstanceHandle handle() const { return instance_.handle(); }
  const std::string& tag() const { return tag_; }
  ValuePtr InForce(const std::string& name) const {
    return GetEntryValue(GetEntry(handle(), name));
  }

 private:
  static inline int count_ = 0;
  OwnedInstance instance_;
  std::string tag_;
};

// A hub of its own, with a console that writes commands and an observer that never writes and
// has no listener, so its cache holds the last value the hub delivered for every topic.
class Hub {
 public:
  explicit Hub(std::string url)
      : url_(std::move(url)), console_(url_, Client()), observer_(url_, Client()) {
    observer_.get().GetTable("sim");
  }

  const std::string& url() const { return url_; }
  InstanceHandle console() const { return console_.handle(); }

  void Write(const std::string& name, ValuePtr value) { Send(console(), name, std::move(value)); }

  ValuePtr Heard(const std::string& name) const {
    return GetEntryValue(GetEntry(observer_.handle(), name));
  }
  // Messages the hub delivered for the topic since the observer joined.
  uint64_t Messages(const std::string& name) const {
    return GetEntryVersion(GetEntry(observer_.handle(), name));
  }

  ValuePtr LateRead(const std::string& name) const {
    OwnedInstance late(url_, Client());
    late.get().GetTable("sim");
    return GetEntryValue(GetEntry(late.handle(), name));
  }

  void CatchUp(const Owner& owner) {
    double n = ++pings_;
    Write("sim/ping/" + owner.tag(), Num(n));
    std::string pong = "sim/pong/" + owner.tag();
    bool answered = WaitUntil([&] {
      ValuePtr v = Heard(pong);
      return v && v->GetDouble() == n;
    });
    if (!answered) ADD_FAILURE() << "owner " << owner.tag() << " never answered ping " << n;
  }

 private:
  std::string url_;
  OwnedInstance console_;
  OwnedInstance observer_;
  int pings_ = 0;
};

// What the extension takes from a client's write: the value as written, a clamped number, or
// for a value of the wrong type the state it already has.
using Rule = ValuePtr (*)(const Value& written, const ValuePtr& state);

ValuePtr Clamp(const Value& w, const ValuePtr& state, double lo, double hi) {
  if (!w.IsDouble()) return state;
  return Num(std::clamp(*w.GetDouble(), lo, hi));
}
ValuePtr Station(const Value& w, const ValuePtr& s) { return Clamp(w, s, 1, 3); }
ValuePtr Rate(const Value& w, const ValuePtr& s) { return Clamp(w, s, 1, 100); }
ValuePtr Flag(const Value& w, const ValuePtr& s) {
  return w.IsBoolean() ? MakeBoolean(*w.GetBoolean()) : s;
}
ValuePtr Level(const Value& w, const ValuePtr& s) {
  return w.IsDouble() && *w.GetDouble() >= 0 && *w.GetDouble() <= 10 ? Num(*w.GetDouble()) : s;
}

// An owned entry with the extension's listener: a write it does not take as given is answered
// at once with what it takes instead, and the state it took is kept. `always_answer` rewrites
// even a value taken as given, as the extension does with its mode buttons.
class Guarded {
 public:
  Guarded(const Owner& owner, std::string name, ValuePtr start, Rule rule,
          bool always_answer = false)
      : owner_(owner.handle()), name_(std::move(name)), s_(std::make_shared<Shared>()) {
    s_->state = start;
    SetEntryTypeValue(GetEntry(owner_, name_), start);
    InstanceHandle h = owner_;
    auto s = s_;
    AddEntryListener(
        GetEntry(owner_, name_),
        [h, s, rule, always_answer](const EntryNotification& n) {
          std::lock_guard<std::mutex> lock(s->mu);
          ValuePtr taken = rule(*n.value, s->state);
          if (always_answer || !(*taken == *n.value)) {
            SetEntryTypeValue(n.entry, taken);
            Flush(h);
          }
          s->state = taken;
          s->heard.push_back(Text(n.value));
        },
        kNotifyRemote);
  }

  // The owner's own change of state, as its tick would make it.
  void Set(ValuePtr value) const {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->state = value;
    SetEntryTypeValue(GetEntry(owner_, name_), value);
    Flush(owner_);
  }
  std::vector<std::string> Heard() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->heard;
  }
  ValuePtr State() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->state;
  }

 private:
  struct Shared {
    std::mutex mu;
    ValuePtr state;
    std::vector<std::string> heard;
  };
  InstanceHandle owner_;
  std::string name_;
  std::shared_ptr<Shared> s_;  // shared with the listener, which lives as long as the owner
};

int CountLines(const std::string& text, const std::string& needle,
               std::vector<std::string>* lines = nullptr) {
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) {
      ++n;
      if (lines) lines->push_back(line);
    }
    start = end + 1;
  }
  return n;
}

// The race this guards: the answer to a refused write used to land on the hub after the valid
// write that followed it, so the hub kept the clamp while the owner went on with the valid one.
TEST(Ownership, RefusedThenValidSettlesOnTheValidValueEverywhere) {
  struct Row {
    const char* name;
    Rule rule;
    ValuePtr start, refused, valid;
  };
  const std::vector<Row> rows = {
      {"sim/alliance/station", Station, Num(1), Num(7), Num(2)},
      {"sim/timing_hz", Rate, Num(50), Num(1000), Num(60)},
      {"sim/mode/enabled?", Flag, Bool(false), Str("yes"), Bool(true)},
  };
  constexpr int kRounds = 40;
  for (int writers : {1, 2}) {
    SCOPED_TRACE(testing::Message() << writers << " writer(s)");
    Hub hub(UniqueUrl(std::to_string(writers)));
    OwnedInstance second(hub.url(), Client());
    InstanceHandle valid_writer = writers == 1 ? hub.console() : second.handle();
    Owner owner(hub.url());
    std::vector<std::unique_ptr<Guarded>> guarded;
    for (const Row& r : rows) {
      guarded.push_back(std::make_unique<Guarded>(owner, r.name, r.start, r.rule));
    }
    Flush(owner.handle());
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      for (const Row& r : rows) {
        hub.Write(r.name, r.refused);
        Send(valid_writer, r.name, r.valid);
      }
      hub.CatchUp(owner);
      for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        std::vector<std::string> heard = guarded[i]->Heard();
        ASSERT_EQ(heard.size(), 2u * (round + 1));
        EXPECT_EQ(heard.back(), Text(r.valid));
        EXPECT_EQ(Text(guarded[i]->State()), Text(r.valid));
        EXPECT_EQ(Text(owner.InForce(r.name)), Text(r.valid));
        EXPECT_EQ(Text(hub.Heard(r.name)), Text(r.valid));
      }
      if (::testing::Test::HasFailure()) return;
    }
    for (const Row& r : rows) EXPECT_EQ(Text(hub.LateRead(r.name)), Text(r.valid)) << r.name;
  }
}

TEST(Ownership, EachClientWriteIsAnsweredOnceAndAnUnchangedRewriteCostsNothing) {
  Hub hub(UniqueUrl("hub"));
  Owner owner(hub.url());
  const std::string level = "sim/level";
  // Its listener answers every write, taken or not: an unchanged answer must cost nothing.
  Guarded guarded(owner, level, Num(5), Level, /*always_answer=*/true);
  // A command that sets the level through the owner, as a mode press rewrites every button.
  InstanceHandle h = owner.handle();
  AddEntryListener(
      GetEntry(h, "sim/command"), [guarded](const EntryNotification& n) { guarded.Set(n.value); },
      kNotifyRemote);
  Flush(h);
  hub.CatchUp(owner);

  enum Who { kOwner, kCommand, kClient };
  struct Step {
    const char* what;
    Who who;
    double value;
    uint64_t messages;  // on the level's topic, whoever sent them
    double after;
  };
  const Step steps[] = {
      {"the owner rewrites the value in force", kOwner, 5, 0, 5},
      {"the owner changes it", kOwner, 6, 1, 6},
      {"a command rewrites the value in force", kCommand, 6, 0, 6},
      {"a command changes it", kCommand, 4, 1, 4},
      // The owner's stamped answer replaces the client's write on the hub: one message per
      // command, also when it changes nothing, so replays are judged by stamp.
      {"a client writes the value in force", kClient, 4, 2, 4},
      {"a client's refused write is answered once", kClient, 20, 2, 4},
      {"a client's taken write is answered once", kClient, 8, 2, 8},
      {"the owner rewrites the taken value", kOwner, 8, 0, 8},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    uint64_t before = hub.Messages(level);
    switch (s.who) {
      case kOwner:
        guarded.Set(Num(s.value));
        break;
      case kCommand:
        hub.Write("sim/command", Num(s.value));
        break;
      case kClient:
        hub.Write(level, Num(s.value));
        break;
    }
    hub.CatchUp(owner);
    EXPECT_EQ(hub.Messages(level) - before, s.messages);
    EXPECT_EQ(Text(owner.InForce(level)), Text(Num(s.after)));
    EXPECT_EQ(Text(hub.Heard(level)), Text(Num(s.after)));
  }
}

TEST(Ownership, AClientWriteNobodyListensToBecomesTheValueInForce) {
  struct Row {
    const char* name;
    ValuePtr start;
    std::vector<ValuePtr> writes;  // from the console and a second client in turn
  };
  const std::vector<Row> rows = {
      {"sim/number", Num(1), {Num(2)}},
      {"sim/flag?", Bool(true), {Bool(false)}},
      {"sim/retyped", Num(1), {Str("text")}},
      {"sim/two_writers", Num(1), {Num(2), Num(3), Num(4)}},
  };
  Hub hub(UniqueUrl("hub"));
  OwnedInstance second(hub.url(), Client());
  Owner owner(hub.url());
  for (const Row& r : rows) SetEntryTypeValue(GetEntry(owner.handle(), r.name), r.start);
  Flush(owner.handle());
  hub.CatchUp(owner);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    uint64_t before = hub.Messages(r.name);
    for (size_t i = 0; i < r.writes.size(); ++i) {
      Send(i % 2 == 0 ? hub.console() : second.handle(), r.name, r.writes[i]);
    }
    hub.CatchUp(owner);
    const std::string last = Text(r.writes.back());
    EXPECT_EQ(Text(owner.InForce(r.name)), last);
    EXPECT_EQ(Text(hub.LateRead(r.name)), last);
    // Each write, and an answer to each that the owner's flushes did not coalesce.
    EXPECT_GE(hub.Messages(r.name) - before, r.writes.size() + 1);
    EXPECT_LE(hub.Messages(r.name) - before, 2 * r.writes.size());
  }
}

// What a client wrote while the owner was cut off comes back as the hub's replay: from the
// past, so it may only stop. Any write to an entry with a stop counts as that stop (an e-stop
// and its clear made meanwhile must not cancel out); anything else is answered with the value
// in force.
TEST(Ownership, AWriteMadeWhileTheOwnerWasCutOffMayOnlyStop) {
  const std::string station = "sim/alliance/station";
  const std::string estop = "sim/estop?";
  struct Row {
    const char* what;
    std::string name;
    std::vector<ValuePtr> client_writes;  // made while the owner is cut off
    std::optional<double> owner_sets;     // the owner's own change of the station meanwhile
    std::vector<std::string> heard;       // by the owner's listener once back
    std::string after;
  };
  const std::vector<Row> rows = {
      {"a valid station", station, {Num(2)}, {}, {}, Text(Num(1))},
      {"the last of two stations", station, {Num(7), Num(2)}, {}, {}, Text(Num(1))},
      {"the owner changes it meanwhile", station, {Num(2)}, 3, {}, Text(Num(3))},
      {"nobody writes: its own value comes back", station, {}, {}, {}, Text(Num(1))},
      {"an e-stop", estop, {Bool(true)}, {}, {Text(Bool(true))}, Text(Bool(true))},
      {"an e-stop and its clear",
       estop,
       {Bool(true), Bool(false)},
       {},
       {Text(Bool(true))},
       Text(Bool(true))},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    Hub hub(UniqueUrl(std::to_string(i)));
    Owner owner(hub.url());
    Guarded guarded(owner, station, Num(1), Station);
    Guarded stop(owner, estop, Bool(false), Flag);
    SetEntrySafeValue(GetEntry(owner.handle(), estop), Bool(true));
    Flush(owner.handle());
    hub.CatchUp(owner);

    SetMemoryLinkUp(owner.handle(), false);
    for (const ValuePtr& v : r.client_writes) hub.Write(r.name, v);
    if (r.owner_sets) guarded.Set(Num(*r.owner_sets));
    SetMemoryLinkUp(owner.handle(), true);
    hub.CatchUp(owner);

    const Guarded& watched = r.name == station ? guarded : stop;
    EXPECT_EQ(watched.Heard(), r.heard);
    EXPECT_EQ(Text(owner.InForce(r.name)), r.after);
    EXPECT_EQ(Text(hub.LateRead(r.name)), r.after);
    EXPECT_EQ(Text(hub.Heard(r.name)), r.after);
  }
}

// The hub keeps the owner's session as a broker does: what was written while it was away comes
// in order. A stop stands whatever was written over it, a command still within its deadline is
// obeyed (one whose answer time ran out is not), and the owner's own past is no stop.
TEST(Ownership, AKeptSessionHandsOverWhatWasWrittenWhileAway) {
  const std::string station = "sim/alliance/station";
  const std::string rate = "sim/timing_hz";
  const std::string estop = "sim/estop?";
  Hub hub(UniqueUrl("hub"));
  Owner owner(hub.url());
  Guarded guarded(owner, station, Num(1), Station);
  Guarded hz(owner, rate, Num(50), Rate);
  Guarded stop(owner, estop, Bool(false), Flag);
  SetEntrySafeValue(GetEntry(owner.handle(), estop), Bool(true));
  Flush(owner.handle());
  hub.CatchUp(owner);

  SetMemoryLinkUp(owner.handle(), false);
  SendCommand(GetEntry(hub.console(), station), Num(2), std::chrono::seconds(60));
  SendCommand(GetEntry(hub.console(), rate), Num(20), std::chrono::milliseconds(1));
  hub.Write(estop, Bool(true));
  hub.Write(estop, Bool(false));
  // The rate's answer time runs out while the owner is away.
  auto sent = std::chrono::steady_clock::now();
  WaitUntil(
      [&] { return std::chrono::steady_clock::now() - sent > std::chrono::milliseconds(20); });
  SetMemoryLinkUp(owner.handle(), true);
  hub.CatchUp(owner);

  EXPECT_EQ(Text(owner.InForce(station)), Text(Num(2)));
  EXPECT_EQ(Text(owner.InForce(rate)), Text(Num(50)));
  EXPECT_EQ(stop.Heard(), std::vector<std::string>{Text(Bool(true))});
  for (const auto& [name, value] :
       {std::pair{station, Num(2)}, {rate, Num(50)}, {estop, Bool(true)}}) {
    EXPECT_EQ(Text(hub.LateRead(name)), Text(value)) << name;
    EXPECT_EQ(Text(hub.Heard(name)), Text(value)) << name;
  }
  auto answered = WaitForCommandResult(GetEntry(hub.console(), station), std::chrono::seconds(5));
  EXPECT_EQ(answered.outcome, CommandOutcome::kAnswered);
}

TEST(Ownership, AtFirstStartTheOwnersValuesStandOverWhatWasLeft) {
  const std::string station = "sim/alliance/station";
  const std::string alive = "sim/alive?";
  struct Row {
    const char* what;
    bool left_by_previous_run;  // else by a client
    ValuePtr left;
    bool start_before_sharing;  // else shares first, as the extension does
  };
  const std::vector<Row> rows = {
      {"a client's valid value", false, Num(2), false},
      {"a client's out-of-range value", false, Num(7), true},
      {"a client's value of the wrong type", false, Str("abc"), false},
      {"the previous run's values", true, Num(2), false},
      {"the previous run's values, start value set before sharing", true, Num(2), true},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    Hub hub(UniqueUrl(std::to_string(i)));
    if (r.left_by_previous_run) {
      Owner previous(hub.url(), Options(InstanceRole::kOwner, 60000, alive));
      Guarded left(previous, station, r.left, Station);
      Flush(previous.handle());
      hub.CatchUp(previous);
    } else {
      hub.Write(station, r.left);
    }
    ASSERT_EQ(Text(hub.LateRead(station)), Text(r.left));

    testing::internal::CaptureStderr();
    {
      Owner owner(hub.url(), Options(InstanceRole::kOwner, 60000, alive),
                  /*share=*/!r.start_before_sharing);
      Guarded guarded(owner, station, Num(1), Station);
      if (r.start_before_sharing) owner.Share();
      Flush(owner.handle());
      hub.CatchUp(owner);
      EXPECT_EQ(guarded.Heard(), std::vector<std::string>{});
      EXPECT_EQ(Text(owner.InForce(station)), Text(Num(1)));
      EXPECT_EQ(Text(hub.LateRead(station)), Text(Num(1)));
      EXPECT_EQ(Text(hub.LateRead(alive)), Text(Bool(true)));
    }
    // A previous run is not a second owner.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// Two owners on one namespace by mistake: neither can be made to stop answering (a copied or
// forged stamp could claim to be either), their exchange is bounded, and a client's stop
// reaches both.
TEST(Ownership, TwoOwnersOfAnEntryKeepAnsweringWithoutLooping) {
  const std::string station = "sim/alliance/station";
  const std::string estop = "sim/estop?";
  Hub hub(UniqueUrl("hub"));
  testing::internal::CaptureStderr();
  Owner first(hub.url());
  Guarded kept(first, station, Num(1), Station);
  Guarded first_stop(first, estop, Bool(false), Flag);
  SetEntrySafeValue(GetEntry(first.handle(), estop), Bool(true));
  Flush(first.handle());
  hub.CatchUp(first);
  uint64_t before = hub.Messages(station);

  Owner second(hub.url());
  Guarded contested(second, station, Num(2), Station);
  Guarded second_stop(second, estop, Bool(false), Flag);
  SetEntrySafeValue(GetEntry(second.handle(), estop), Bool(true));
  Flush(second.handle());
  auto settle = [&] {
    for (int i = 0; i < 4; ++i) {
      hub.CatchUp(first);
      hub.CatchUp(second);
    }
  };
  settle();
  // Each answers the other at most once a second per entry: no loop.
  EXPECT_LE(hub.Messages(station) - before, 4u);
  EXPECT_EQ(Text(first.InForce(station)), Text(Num(1)));
  EXPECT_EQ(Text(second.InForce(station)), Text(Num(2)));

  // Both hear a client's command, and both take a stop.
  hub.Write(station, Num(3));
  hub.Write(estop, Bool(true));
  settle();
  EXPECT_EQ(kept.Heard(), std::vector<std::string>{Text(Num(3))});
  EXPECT_EQ(contested.Heard(), std::vector<std::string>{Text(Num(3))});
  // A stop may reach an owner twice (the client's, then the other owner's answer): both stop.
  for (const Guarded* stop : {&first_stop, &second_stop}) {
    ASSERT_FALSE(stop->Heard().empty());
    for (const std::string& v : stop->Heard()) EXPECT_EQ(v, Text(Bool(true)));
  }
  EXPECT_EQ(Text(hub.LateRead(station)), Text(Num(3)));

  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GE(CountLines(err, "stamped by another owner"), 1) << err;
  EXPECT_LE(CountLines(err, "stamped by another owner"), 2) << err;  // once per owner
}

TEST(Ownership, LivenessIsTrueWhileTheOwnerIsReachable) {
  const std::string alive = "sim/alive?";
  Hub hub(UniqueUrl("hub"));
  auto owner = std::make_unique<Owner>(hub.url(), Options(InstanceRole::kOwner, 60000, alive));
  hub.CatchUp(*owner);
  EXPECT_EQ(Text(hub.LateRead(alive)), Text(Bool(true)));

  // A client cannot declare it dead.
  hub.Write(alive, Bool(false));
  hub.CatchUp(*owner);
  EXPECT_EQ(Text(hub.LateRead(alive)), Text(Bool(true)));

  SetMemoryLinkUp(owner->handle(), false);
  EXPECT_EQ(Text(hub.LateRead(alive)), Text(Bool(false)));
  EXPECT_EQ(Text(hub.Heard(alive)), Text(Bool(false)));

  SetMemoryLinkUp(owner->handle(), true);
  hub.CatchUp(*owner);
  EXPECT_EQ(Text(hub.LateRead(alive)), Text(Bool(true)));

  owner.reset();
  EXPECT_EQ(Text(hub.LateRead(alive)), Text(Bool(false)));
}

TEST(Ownership, PeriodicEntriesLeaveWithTheAutomaticFlushOnly) {
  const std::string telemetry = "sim/telemetry";
  const std::string answer = "sim/answer";
  {
    Hub hub(UniqueUrl("explicit"));
    Owner owner(hub.url());
    SetEntryPeriodic(GetEntry(owner.handle(), telemetry));
    SetEntryTypeValue(GetEntry(owner.handle(), telemetry), Num(1.5));
    SetEntryTypeValue(GetEntry(owner.handle(), answer), Num(1));
    Flush(owner.handle());
    hub.CatchUp(owner);
    EXPECT_EQ(Text(hub.Heard(answer)), Text(Num(1)));
    EXPECT_EQ(hub.Heard(telemetry), nullptr);
    FlushAll(owner.handle());
    EXPECT_EQ(Text(hub.LateRead(telemetry)), Text(Num(1.5)));
  }
  {
    Hub hub(UniqueUrl("automatic"));
    Owner owner(hub.url(), Options(InstanceRole::kOwner, 10));
    SetEntryPeriodic(GetEntry(owner.handle(), telemetry));
    SetEntryTypeValue(GetEntry(owner.handle(), telemetry), Num(2.5));
    EXPECT_TRUE(WaitUntil([&] { return hub.Heard(telemetry) != nullptr; }));
    EXPECT_EQ(Text(hub.LateRead(telemetry)), Text(Num(2.5)));
  }
}

// The owner's answer to a client (here: the liveness entry set back to true) restates what the
// broker holds wrongly and nothing else: a write still waiting for its Flush stays unsent.
TEST(Ownership, AnOwnersAnswerDoesNotCarryItsUnflushedWrites) {
  Hub hub(UniqueUrl("hub"));
  Owner owner(hub.url(), Options(InstanceRole::kOwner, 60000, "sim/alive?"));
  hub.CatchUp(owner);
  SetEntryTypeValue(GetEntry(owner.handle(), "sim/pending"), Num(1));  // no Flush
  hub.Write("sim/alive?", Bool(false));
  ASSERT_TRUE(WaitUntil([&] {
    ValuePtr v = hub.Heard("sim/alive?");
    return v && v->GetBoolean() == true;
  }));
  EXPECT_EQ(hub.Heard("sim/pending"), nullptr);
  Flush(owner.handle());
  hub.CatchUp(owner);
  EXPECT_EQ(Text(hub.Heard("sim/pending")), Text(Num(1)));
}

// A simulator started again over the values its previous run left: its start values equal
// them, so it publishes nothing but its answer, and a stop written during a later outage is
// still a stop.
TEST(Ownership, AnOutageStopReachesAnOwnerThatStartedOverItsOwnLeftovers) {
  const std::string estop = "sim/estop?";
  Hub hub(UniqueUrl("hub"));
  {
    Owner previous(hub.url());
    Guarded left(previous, estop, Bool(false), Flag);
    Flush(previous.handle());
    hub.CatchUp(previous);
  }
  // As the simulator does over a broker: its start value is written before the replay comes.
  Owner owner(hub.url(), Options(InstanceRole::kOwner), false);
  Guarded guarded(owner, estop, Bool(false), Flag);
  SetEntrySafeValue(GetEntry(owner.handle(), estop), Bool(true));
  owner.Share();
  Flush(owner.handle());
  hub.CatchUp(owner);
  EXPECT_EQ(guarded.Heard(), std::vector<std::string>{});
  SetMemoryLinkUp(owner.handle(), false);
  hub.Write(estop, Bool(true));
  SetMemoryLinkUp(owner.handle(), true);
  hub.CatchUp(owner);
  EXPECT_EQ(guarded.Heard(), std::vector<std::string>{Text(Bool(true))});
  EXPECT_EQ(Text(hub.LateRead(estop)), Text(Bool(true)));
}

// A stop left on the hub while no owner ran (a tool's e-stop for a simulator that is not
// running) is obeyed when the owner starts: a stop is never lost. Anything else left is not.
TEST(Ownership, AStopLeftBeforeTheOwnerStartedIsObeyed) {
  const std::string estop = "sim/estop?";
  for (bool left_stop : {true, false}) {
    SCOPED_TRACE(left_stop ? "a stop left" : "a clear left by a previous run");
    Hub hub(UniqueUrl(left_stop ? "stop" : "clear"));
    if (left_stop) {
      hub.Write(estop, Bool(true));
    } else {
      Owner previous(hub.url());
      Guarded left(previous, estop, Bool(false), Flag);
      Flush(previous.handle());
      hub.CatchUp(previous);
    }
    Owner owner(hub.url());
    Guarded guarded(owner, estop, Bool(false), Flag);
    SetEntrySafeValue(GetEntry(owner.handle(), estop), Bool(true));
    Flush(owner.handle());
    hub.CatchUp(owner);
    EXPECT_EQ(Text(owner.InForce(estop)), Text(Bool(left_stop)));
    EXPECT_EQ(Text(hub.LateRead(estop)), Text(Bool(left_stop)));
  }
}

// A listener of one instance that writes an entry of another without flushing it: the other
// instance's automatic flush sends it.
TEST(Ownership, AWriteFromAnotherInstancesListenerLeavesWithTheAutomaticFlush) {
  Hub hub(UniqueUrl("hub"));
  Owner listening(hub.url());
  Owner writing(hub.url(), Options(InstanceRole::kOwner, 10));
  hub.CatchUp(writing);
  EntryHandle target = GetEntry(writing.handle(), "sim/written");
  AddEntryListener(
      GetEntry(listening.handle(), "sim/trigger"),
      [target](const EntryNotification&) { SetEntryTypeValue(target, Num(5)); }, kNotifyRemote);
  hub.Write("sim/trigger", Num(1));
  EXPECT_TRUE(WaitUntil([&] { return hub.Heard("sim/written") != nullptr; }));
}

}  // namespace
}  // namespace kessa
