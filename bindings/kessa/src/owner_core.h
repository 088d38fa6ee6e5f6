// The owner's protocol, as a state machine: what this owner knows of what the broker holds for
// each entry, how it classifies every message it hears, whom it answers and what it must
// publish. It is the one place where an instance keeps which entries it owns, pins or sends
// periodically, the value in force of each owned entry, and the state of the link (up, its
// replays complete); a client instance keeps its link state here too and owns nothing. It has
// no threads, locks, clock or I/O: the caller passes the time in, hands over what Collect
// returns and reports the broker's acknowledgements. InstanceImpl drives it under its own lock;
// the seeded simulation in tests/unit/owner_simulation_test.cpp drives that instance through
// every fault a network can make.
//
// The rules it keeps, for every entry it owns:
//   - A stop is honoured at once, from anyone, however it arrives: live, replayed after an
//     outage, restored by a broker, carried by a bridge, copied with anyone's stamp. A stop is
//     the entry's safe value (DeclareSafe); an entry without one has no stops. One exception:
//     a replay that is an exact copy of the last publish of ours the broker took (our stamp,
//     its seq, its payload; or our newest one, whose answer a lost link took: held by the
//     broker, it was the last it took) is our own past, not a stop (see Judge), since our
//     value in force may have moved on from it by a command obeyed since. Such a copy can hide a
//     stop only where the broker lost it: with a kept session the broker's log hands us every write
//     made while we were away, the stop among them, before the replay; with a new session
//     only the snapshot is left, and a stop that the snapshot no longer shows is lost by the
//     broker, not by us.
//   - Only a fresh, live command changes anything else: a message that a client published
//     while this owner was subscribed, without an owner's stamp, and within its deadline.
//     Everything else comes from the past (a replay, our own old state, another owner's
//     state, a copy of a stamped message, a command past its deadline): it may stop, and is
//     otherwise answered with the value in force.
//   - What was written while this owner was away comes from the broker's log when it kept our
//     session (Delivery::kAway): every write, in order. A stop among them is honoured; nothing
//     else among them changes anything unless it is a client's command whose deadline has not
//     passed; the rest is answered with the value in force.
//   - With the broker's snapshot (a new session: the first start, a broker that lost its
//     sessions; or a retained value the session's log did not show, such as a QoS 0 write the
//     broker sent into a link that had died unnoticed), a client's write to a stop entry made while
//     this owner was away (a replayed value with no stamp, or with our stamp on a publish the
//     broker did not take from us last) is taken as a stop, whatever its value: the broker keeps
//     only the last write, so an e-stop followed by a clear while we were away would otherwise be
//     lost, and after a loss the robot stays stopped until told again.
//   - What the broker holds changes here only on its acknowledgement of our publish, or on a
//     retained value we hear; a publish that could not be handed over leaves it unknown.
//   - After any client message on an entry, the value in force is published once more, so
//     that the broker and every live subscriber end on it; a rewrite that changes nothing on
//     the broker costs nothing on the wire.
//   - A command delivered twice (the same reply topic and correlation among the last few
//     heard for the entry; asking for no answer, the same deadline and value) is obeyed and
//     answered once: a broker resends what it is not sure was taken (a retained value's replay
//     too, behind what was written since), and a copy obeyed after its first delivery was
//     answered "not done", or after a later stop, would take effect after all.
//   - No message makes the owner stop answering: another owner's messages are answered as
//     well, at most once per entry per kOtherOwnerGapMs, so that two owners on one namespace
//     never loop.
//   - A periodic entry is the owner's telemetry (the host's own view): a client's write to it
//     is refused, never applied. A flood costs a bounded amount: the value in force is said
//     again at once the first time, then at most once per kCorrectionGapMs, the writes of a
//     gap answered together at its end, so that the last word is always ours. A change of
//     the value in force goes out at once as ever.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kessa/value.h"
#include "transport.h"

namespace kessa {

class OwnerCore {
 public:
  // How often an entry is answered that another owner keeps publishing.
  static constexpr int64_t kOtherOwnerGapMs = 1000;
  // How often a periodic entry that clients keep writing is corrected.
  static constexpr int64_t kCorrectionGapMs = 250;
  // Publishes per entry whose answer lost links took, remembered until one is answered.
  static constexpr size_t kUnansweredKept = 64;
  // Distinct values from others heard per entry before its stop is declared.
  static constexpr size_t kEarlyKept = 8;
  // Commands per entry whose asker is remembered, so that one delivered twice (a broker
  // resends what it is not sure was taken) is obeyed once: answered "not done", it must not
  // take effect when its copy comes.
  static constexpr size_t kAskersKept = 16;

  enum class Kind {
    kNotOwned,  // the entry is not ours: the caller treats it as a plain cache entry
    kNothing,   // our own value in force, or a value equal to it: nothing to apply
    kCommand,   // apply it: run the entry's rules (listeners) on the value
    kRefused,   // from the past: not applied; the value in force is published again
  };
  enum class Why {
    kNone,
    kStop,        // a stop (kCommand)
    kLive,        // a fresh, live command (kCommand)
    kReplay,      // a client's value the broker replayed: written before we heard it
    kAway,        // a client's write to a stop entry made while we were away: a stop
    kOwnOld,      // a value with our own stamp that is not in force: our old state, or a copy
    kOtherOwner,  // another owner's stamp
    kExpired,     // a live command past its deadline
    kPinned,      // an entry no client may change
    kAwayWrite,   // a client's write the broker kept for us while away, with no deadline left
    kRepeated,    // a command heard before (its asker and correlation): delivered again
  };
  struct Verdict {
    Kind kind = Kind::kNotOwned;
    Why why = Why::kNone;
    // For kCommand: the value to apply (a client's write to a stop entry made while we were
    // away applies the entry's safe value instead of what it wrote).
    std::string apply;
    // The message's asker (its reply topic) is answered with the value in force: a kCommand
    // once its rules ran, anything else at once. Only a live message asks, or one the broker
    // kept for us while we were away: a replay's stored request is stale.
    bool answer = false;
    // For kCommand: past this (ms since the epoch; 0: never) its rules no longer run (see
    // StillValid). A replayed command keeps no deadline: only a stop is ever applied from one.
    int64_t deadline_ms = 0;
  };
  struct Publish {
    std::string payload;
    uint64_t seq = 0;
    int qos = 1;
  };

  explicit OwnerCore(std::string owner_id);

  const std::string& OwnerId() const { return owner_id_; }

  // The entry is ours from now on. Entries are numbered by the caller, densely from 0.
  void Own(uint32_t entry);
  bool Owns(uint32_t entry) const {
    const Entry* e = Find(entry);
    return e != nullptr && e->owned;
  }
  // No client changes it (a liveness entry).
  void Pin(uint32_t entry);
  bool Pinned(uint32_t entry) const {
    const Entry* e = Find(entry);
    return e != nullptr && e->pinned;
  }
  // Telemetry: once the broker has taken it at QoS 1 on a connection, it goes at QoS 0. (A
  // client's periodic entries are kept here too: its automatic flush alone sends them.)
  void MakePeriodic(uint32_t entry);
  bool Periodic(uint32_t entry) const {
    const Entry* e = Find(entry);
    return e != nullptr && e->periodic;
  }
  // `payload` is the entry's stop. Returns true when a value heard before this call (Hear
  // keeps them) was that stop and the entry is already ours: the caller then applies
  // `payload` as a command now. For an entry not ours yet, such a stop waits for its first
  // value in force (StopLeft).
  bool DeclareSafe(uint32_t entry, std::string payload);
  // Once, after the entry's first value in force: true when a stop left on the broker before
  // the entry was ours must now be applied (it differs from that value); the caller applies
  // the stop (Safe) as a command.
  bool StopLeft(uint32_t entry) {
    const Entry* e = Find(entry);  // inline: every write asks, and nearly always in vain
    return e != nullptr && e->stop_left && TakeStopLeft(entry);
  }
  const std::optional<std::string>& Safe(uint32_t entry) const;

  // The value in force changed here: a local write, or a rule's outcome. Kept here only, as
  // the value and as the text that is published.
  void SetInForce(uint32_t entry, std::shared_ptr<const Value> value);
  const std::optional<std::string>& InForce(uint32_t entry) const;
  std::shared_ptr<const Value> InForceValue(uint32_t entry) const;

  // Classifies a message heard for `entry` and learns from it what the broker holds. `now_ms`
  // is the wall clock (ms since the Unix epoch) as the message came, against which deadlines
  // are judged; a deadline reaches no further than `now_ms` plus what the broker says is left
  // of the message's expiry (Stamp::expiry_s), so that a client misled about our clock cannot
  // have a command it gave up on taken later.
  Verdict Hear(uint32_t entry, std::string_view payload, Delivery delivery, bool retained,
               const Stamp& stamp, int64_t now_ms);

  // A kCommand was handed to the entry's rules, and they have run: until then nothing is
  // published for the entry, so that a rewrite made for an earlier command never lands on
  // top of a later one.
  void CommandQueued(uint32_t entry) { ++At(entry).pending; }
  void CommandDone(uint32_t entry) {
    Entry& e = At(entry);
    if (e.pending > 0) --e.pending;
  }

  // The link: up (subscriptions renewed, replays follow), every replay delivered, gone.
  void Connected();
  // Right after Connected: the broker kept our session, so every write made while we were
  // away comes to us (Delivery::kAway) before the replays.
  void SessionKept() { session_kept_ = true; }
  bool SessionWasKept() const { return session_kept_; }
  // The transport's report that the replays of its first `subscriptions` Subscribe calls are
  // in (TransportSink::OnReplayed). True when that makes the replay complete: a report that
  // does not cover every subscription counted here is stale, its own report follows.
  bool Replayed(size_t subscriptions);
  void Disconnected();
  // A Subscribe call about to be made. `hides_state`: until its replay is in, what the broker
  // holds below it is unknown (a table's filter, not a reply topic).
  void Subscribing(bool hides_state);
  bool IsConnected() const { return connected_; }
  bool Ready() const { return connected_ && replayed_; }
  // This connection is not the first.
  bool Reconnected() const { return reconnected_; }
  // A replay completed on some connection: a later one brings news.
  bool EverReplayed() const { return ever_replayed_; }

  // What has to be published for `entry` now, if anything, with its sequence number; it is
  // counted as handed over. The caller stamps it with OwnerId() and the seq.
  std::optional<Publish> Collect(uint32_t entry, int64_t now_ms);
  // The transport would not take the publish Collect just returned.
  void HandOverFailed(uint32_t entry);
  // The broker answered our oldest unanswered publish of `entry` (see TransportSink).
  void Acked(uint32_t entry, int reason);

  // True the first time an entry is refused for `why`: the caller says so once on stderr.
  bool FirstReport(uint32_t entry, Why why);

  // Answers put off by kOtherOwnerGapMs: the earliest time one is due (0: none), and the
  // entries due at `now_ms`, which the caller collects then.
  int64_t NextDeferredMs() const;
  // The entries whose put-off answer is due at `now_ms`, now counted as due answers: the
  // caller collects them once it can (a connection that is down, or a queued command, may
  // keep it waiting, but nothing is put off any more).
  std::vector<uint32_t> TakeDeferredDue(int64_t now_ms);

  // Whether a command handed to the rules may still be applied when its turn comes: a stop
  // always, anything else only within its deadline (ms since the epoch; 0: none). A command
  // that waited past it is refused like any late one.
  bool StillValid(uint32_t entry, std::string_view payload, int64_t deadline_ms,
                  int64_t now_ms) const;

  // Whether a publish of ours waits for the broker's answer.
  bool Unanswered() const;

 private:
  enum class Held { kUnknown, kNothing, kOurs, kOthers };
  struct Entry {
    bool owned = false;
    bool pinned = false;
    bool periodic = false;
    std::optional<std::string> in_force;
    std::shared_ptr<const Value> in_force_value;  // in_force, decoded
    std::optional<std::string> safe;
    bool stop_left = false;  // a stop heard before DeclareSafe, before the entry was ours
    // What the broker keeps for the topic, as far as we know.
    Held held = Held::kUnknown;
    std::string held_payload;
    // Our QoS 1 publishes handed over on this connection and not answered yet, oldest first.
    std::deque<std::pair<std::string, uint64_t>> in_flight;  // payload, seq
    uint64_t taken_seq = 0;     // the last publish of ours the broker took
    std::string taken_payload;  // and what it said
    // Publishes whose answer a lost connection took with it: the broker may hold any.
    std::vector<uint64_t> unanswered_seqs;
    // The newest of them, as sent (payload, seq): if the broker holds it, it took it, and it
    // is the last publish of ours it took.
    std::optional<std::pair<std::string, uint64_t>> newest_unanswered;
    // Our last QoS 0 publish on this connection: nothing answers it.
    std::optional<std::string> sent_unanswered;
    std::optional<std::string> refused;  // a payload the broker refused: not sent again
    bool taken = false;                  // the broker took a QoS 1 publish on this connection
    // The last retained message heard for the entry (its payload and stamp), however it came,
    // since our last publish was handed over or taken: that replaced it on the broker.
    struct Heard {
      std::string payload;
      std::string owner;
      uint64_t seq;  // set with the others; an initializer keeps clang from emplacing one
    };
    std::optional<Heard> heard_retained;
    bool answer_due = false;  // a client wrote: publish the value in force again
    int pending = 0;          // commands handed to the rules, not done yet
    // Values from others heard before DeclareSafe (distinct, the first kEarlyKept): a stop
    // among them is applied once the entry has its stop.
    std::vector<std::string> early;
    int64_t next_other_owner_ms = 0;
    bool other_owner_holds = false;        // the broker's value is another owner's
    int64_t answer_at_ms = 0;              // an answer put off to the end of the gap (0: none)
    int64_t next_correction_ms = 0;        // a periodic entry's next correction at once, from then
    std::optional<std::string> last_sent;  // the value of our last publish, on any connection
    unsigned reported = 0;                 // bits of Why already said
    std::deque<std::string> askers;        // the last kAskersKept live askers' reply topic and id
  };

  Entry& At(uint32_t entry) {
    if (entry >= entries_.size()) Grow(entry);
    return entries_[entry];
  }
  void Grow(uint32_t entry);
  // StopLeft, once the entry has a stop left.
  bool TakeStopLeft(uint32_t entry);
  // Puts the entry's answer off until `at_ms` (0: no longer), counted in deferred_.
  void PutOff(Entry& e, int64_t at_ms);
  // Whether a live message with an asker (or, asking for none, its deadline and payload) was
  // heard before for the entry; remembers it if not.
  static bool Repeated(Entry& e, const Stamp& stamp, std::string_view payload);
  // Hear, before the asker's part of the verdict; `repeated`: see Repeated.
  Verdict Judge(uint32_t entry, std::string_view payload, Delivery delivery, bool retained,
                const Stamp& stamp, int64_t now_ms, bool repeated);
  void TakeDeferred(Entry& e, int64_t now_ms);
  // Inline, as Owns and its kin: every message and every flush asks them several times.
  const Entry* Find(uint32_t entry) const {
    return entry < entries_.size() ? &entries_[entry] : nullptr;
  }
  void Forget(Entry& e);  // what a new or lost connection makes unknown

  const std::string owner_id_;
  std::vector<Entry> entries_;
  uint64_t seq_ = 0;
  bool connected_ = false;
  bool replayed_ = false;
  bool connected_before_ = false;
  bool reconnected_ = false;
  bool ever_replayed_ = false;
  size_t subscriptions_ = 0;   // Subscribe calls made or about to be made (Subscribing)
  bool restate_all_ = false;   // a reconnection: every entry is said again once replayed
  bool session_kept_ = false;  // this connection resumed a session the broker kept
  // Entries whose answer is put off (answer_at_ms set): the flushes ask for the next one every
  // time, and nearly always there is none.
  size_t deferred_ = 0;
};

}  // namespace kessa
