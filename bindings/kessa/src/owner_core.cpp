#include "owner_core.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kessa/codec.h"

namespace kessa {
OwnerCore::OwnerCore(std::string owner_id) : owner_id_(std::move(owner_id)) {}

void OwnerCore::Grow(uint32_t entry) { entries_.resize(entry + 1); }

void OwnerCore::PutOff(Entry& e, int64_t at_ms) {
  if (e.answer_at_ms == 0 && at_ms != 0) ++deferred_;
  if (e.answer_at_ms != 0 && at_ms == 0) --deferred_;
  e.answer_at_ms = at_ms;
}

void OwnerCore::Own(uint32_t entry) { At(entry).owned = true; }

void OwnerCore::Pin(uint32_t entry) { At(entry).pinned = true; }

void OwnerCore::MakePeriodic(uint32_t entry) { At(entry).periodic = true; }

bool OwnerCore::DeclareSafe(uint32_t entry, std::string payload) {
  Entry& e = At(entry);
  e.safe = std::move(payload);
  // Before the entry had its stop there was nothing a write could have stopped: only a stop
  // itself left for us counts.
  bool stop = false;
  for (const auto& p : e.early) stop = stop || p == *e.safe;
  e.early.clear();
  if (!stop) return false;
  // A stop the broker kept from before (left while no owner ran, or by our last run) is
  // honoured as any stop is: now, or once the entry is ours (its start value).
  if (!e.owned) {
    e.stop_left = true;
    return false;
  }
  return e.in_force != e.safe;
}

bool OwnerCore::TakeStopLeft(uint32_t entry) {
  Entry& e = At(entry);
  if (!e.stop_left || !e.owned || !e.in_force) return false;
  e.stop_left = false;
  return e.in_force != e.safe;
}

const std::optional<std::string>& OwnerCore::Safe(uint32_t entry) const {
  static const std::optional<std::string> kNone;
  const Entry* e = Find(entry);
  return e != nullptr ? e->safe : kNone;
}

void OwnerCore::SetInForce(uint32_t entry, std::shared_ptr<const Value> value) {
  Entry& e = At(entry);
  e.in_force = EncodePayload(*value);
  e.in_force_value = std::move(value);
}

const std::optional<std::string>& OwnerCore::InForce(uint32_t entry) const {
  static const std::optional<std::string> kNone;
  const Entry* e = Find(entry);
  return e != nullptr ? e->in_force : kNone;
}

std::shared_ptr<const Value> OwnerCore::InForceValue(uint32_t entry) const {
  const Entry* e = Find(entry);
  return e != nullptr ? e->in_force_value : nullptr;
}

OwnerCore::Verdict OwnerCore::Hear(uint32_t entry, std::string_view payload, Delivery delivery,
                                   bool retained, const Stamp& given, int64_t now_ms) {
  // A deadline is written on the clock its client believes is ours, and a forged kessa-now
  // can put that days ahead. What the broker says is left of the message's expiry depends on
  // nobody's clock: past it the command is late, whatever its deadline says.
  Stamp bounded;
  if (given.deadline_ms != 0 && given.expiry_s != 0) {
    bounded = given;
    bounded.deadline_ms = std::min(given.deadline_ms, now_ms + int64_t{given.expiry_s} * 1000);
  }
  const Stamp& stamp = given.deadline_ms != 0 && given.expiry_s != 0 ? bounded : given;
  // A message the broker kept for us while away may be one we heard before the link went: a
  // kept session delivers again what it is not sure we took, a retained value's replay too,
  // behind anything written since. A command is known by its asker, or, asking for no answer,
  // by its deadline as written (what is bounded above changes with the time it comes). A
  // replay is remembered too, so that its copy sent again is known, though it is judged as a
  // replay whatever was heard before.
  bool repeated = (!given.correlation.empty() || given.deadline_ms != 0) &&
                  Repeated(At(entry), given, payload) && delivery != Delivery::kReplay;
  Verdict verdict = Judge(entry, payload, delivery, retained, stamp, now_ms, repeated);
  if (verdict.kind == Kind::kNotOwned) return verdict;
  // A live message asks, and so does one the broker kept for us while we were away (its
  // deadline is looked at again when its turn comes); a replay's stored request is stale.
  bool asks = delivery != Delivery::kReplay;
  // Nothing to apply, also for a late command that asks what it already is: it is answered
  // all the same, or its client would wait for nothing.
  // A command delivered again is answered by its first delivery: an answer now, while that one
  // may wait for its rules, would tell its client "not done" before it is done.
  verdict.answer = asks && !stamp.reply_to.empty() && verdict.why != Why::kRepeated;
  if (verdict.kind == Kind::kCommand && asks) verdict.deadline_ms = stamp.deadline_ms;
  return verdict;
}

OwnerCore::Verdict OwnerCore::Judge(uint32_t entry, std::string_view payload, Delivery delivery,
                                    bool retained, const Stamp& stamp, int64_t now_ms,
                                    bool repeated) {
  Entry& e = At(entry);
  bool ours = !stamp.owner.empty() && stamp.owner == owner_id_;
  bool stamped = !stamp.owner.empty();
  if (delivery == Delivery::kReplay || retained) {
    // With a publish of ours unanswered the broker may have taken either last; after a write
    // kept while we were away, any of ours made since.
    if (!e.in_flight.empty() || delivery == Delivery::kAway) {
      e.held = Held::kUnknown;
    } else if (e.sent_unanswered) {
      // The same for a QoS 0 one, which nothing will answer: it is no longer known to be the
      // last word, and goes out again.
      e.held = Held::kUnknown;
      e.sent_unanswered.reset();
    } else {
      e.held = ours ? Held::kOurs : Held::kOthers;
      e.held_payload = std::string(payload);
    }
    e.other_owner_holds = stamped && !ours;
  }
  // On a session the broker kept, every retained write since the last one we heard came to us
  // (live, or kept while away): a replay of that last one says nothing new. A publish of ours
  // since replaced it (Collect, Acked forget it), so an equal write replayed later is a new one
  // that a dead link may have hidden the stop before.
  bool heard = false;
  if (retained) {
    // Compared and kept field by field, in the room the last one left: every retained message
    // comes here.
    auto& last = e.heard_retained;
    heard =
        last && last->seq == stamp.seq && last->owner == stamp.owner && last->payload == payload;
    if (!heard) {
      if (!last) last.emplace();
      last->payload.assign(payload);
      last->owner = stamp.owner;
      last->seq = stamp.seq;
    }
  }
  // Kept with any stamp, ours too: before the entry has its stop nothing of ours can be one,
  // so a stop in our stamp is a copy, and a stop is honoured from anyone.
  if (!e.safe && e.early.size() < kEarlyKept &&
      std::find(e.early.begin(), e.early.end(), payload) == e.early.end()) {
    e.early.emplace_back(payload);
  }
  // Once the entry has its stop, the list above keeps nothing: a stop heard before the entry
  // is ours waits for its first value in force all the same.
  if (e.safe && payload == *e.safe && !e.owned) e.stop_left = true;
  if (!e.owned) return Verdict{Kind::kNotOwned, Why::kNone, {}};
  if (e.pinned) {
    // Our stamp is in every message we send, the will's too: only our value in force is ours.
    if (ours && e.in_force && payload == *e.in_force)
      return Verdict{Kind::kNothing, Why::kNone, {}};
    e.answer_due = delivery != Delivery::kReplay || e.answer_due;
    return Verdict{Kind::kRefused, Why::kPinned, {}};
  }
  bool in_force = e.in_force && payload == *e.in_force;
  bool stop = e.safe && payload == *e.safe;
  if (delivery == Delivery::kReplay && session_kept_ && heard) {
    // We heard this write when it was made, and judged it then, a stop too.
    e.answer_due = e.answer_due || !in_force;
    return Verdict{Kind::kNothing, Why::kNone, {}};
  }
  const auto& lost = e.newest_unanswered;
  if (delivery == Delivery::kReplay && ours &&
      ((e.taken_seq != 0 && stamp.seq == e.taken_seq && payload == e.taken_payload) ||
       (lost && stamp.seq == lost->second && payload == lost->first))) {
    // The broker's value is the last publish of ours it took, as we sent it: nobody wrote
    // the entry since (what the broker kept for us while away came before it). Our own past,
    // not a stop of anyone's: a command we obeyed since stands, and is said again. That holds
    // as well for our newest publish whose answer the link lost: the broker would not hold it
    // had it not taken it, and it took nothing of ours after it.
    e.answer_due = e.answer_due || !in_force;
    return Verdict{Kind::kNothing, Why::kNone, {}};
  }
  // A command still queued may change the value in force before this one is looked at again:
  // a stop then is a stop whatever the value in force is now, even in our own stamp.
  if (stop && e.pending > 0) {
    e.answer_due = true;
    return Verdict{Kind::kCommand, Why::kStop, std::string(payload)};
  }
  if (ours && in_force) return Verdict{Kind::kNothing, Why::kNone, {}};
  if (stop && !in_force) {
    e.answer_due = true;
    return Verdict{Kind::kCommand, Why::kStop, std::string(payload)};
  }
  if (delivery == Delivery::kAway) {
    // The broker's log of what happened while we were away: the stop among it is honoured
    // above, in order with what came before and after it, whatever replaced it since. A
    // client's command is still one within its deadline; anything else is the past.
    bool running = stamp.deadline_ms != 0 && now_ms <= stamp.deadline_ms;
    if (!stamped && running && !repeated) {
      e.answer_due = true;
      return Verdict{Kind::kCommand, Why::kLive, std::string(payload)};
    }
    Why why = ours                     ? Why::kOwnOld
              : stamped                ? Why::kOtherOwner
              : repeated               ? Why::kRepeated
              : stamp.deadline_ms != 0 ? Why::kExpired
                                       : Why::kAwayWrite;
    e.answer_due = true;
    return Verdict{in_force ? Kind::kNothing : Kind::kRefused, why, {}};
  }
  if (e.safe && delivery == Delivery::kReplay && (!stamped || ours)) {
    // Written while we were away: a client's value, or our own stamp on a publish that is
    // not the last the broker took of ours (a copy put there meanwhile, or an older save of
    // the broker). A client's write whose answer a dropped link lost looks the same, and is
    // taken as a stop too: the safe side of a doubt.
    bool known = false;
    if (ours) {
      known = stamp.seq == e.taken_seq;
      for (uint64_t seq : e.unanswered_seqs) known = known || seq == stamp.seq;
    }
    // Already stopped, it changes nothing, unless a command still queued may clear the stop
    // before then: the write made while we were away came after that command.
    if (!known && (e.pending > 0 || !(e.in_force && *e.in_force == *e.safe))) {
      e.answer_due = true;
      return Verdict{Kind::kCommand, Why::kAway, *e.safe};
    }
  }
  Why why = Why::kNone;
  if (ours) {
    why = Why::kOwnOld;
  } else if (stamped) {
    why = Why::kOtherOwner;
  } else if (delivery == Delivery::kReplay) {
    why = Why::kReplay;
  } else if (stamp.deadline_ms != 0 && now_ms > stamp.deadline_ms) {
    why = Why::kExpired;
  } else if (repeated) {
    why = Why::kRepeated;
  }
  // An owner's telemetry is its own: a client's write to it is answered, never applied, so a
  // flood of them costs the listeners nothing and the wire a few corrections a second.
  if (why == Why::kNone && e.periodic) why = Why::kPinned;
  if (why == Why::kNone) {
    e.answer_due = true;
    return Verdict{Kind::kCommand, Why::kLive, std::string(payload)};
  }
  if (in_force) {
    // Nothing to apply, and a live subscriber already has the value in force. A client's
    // equal copy on the broker is replaced by ours (held above says so); another owner's
    // stamp is replaced once per gap, since between two owners that agree a rule of "not
    // ours, so publish" would never end.
    if (why == Why::kOtherOwner) {
      // An equal value is agreement, not a forger's last word: nothing is put off for it.
      if (delivery == Delivery::kLive && now_ms < e.next_other_owner_ms) {
        return Verdict{Kind::kNothing, why, {}};
      }
      if (delivery == Delivery::kLive) e.next_other_owner_ms = now_ms + kOtherOwnerGapMs;
      e.answer_due = true;
    }
    return Verdict{Kind::kNothing, why, {}};
  }
  if (why == Why::kOtherOwner && delivery == Delivery::kLive) {
    if (now_ms < e.next_other_owner_ms) {
      // Answered when the gap ends, so that the last word is never a forger's.
      PutOff(e, e.next_other_owner_ms);
      return Verdict{Kind::kNothing, why, {}};
    }
    e.next_other_owner_ms = now_ms + kOtherOwnerGapMs;
  }
  if (delivery == Delivery::kLive) e.answer_due = true;
  return Verdict{Kind::kRefused, why, {}};
}

bool OwnerCore::Repeated(Entry& e, const Stamp& stamp, std::string_view payload) {
  std::string asker = stamp.correlation.empty()
                          ? '\n' + std::to_string(stamp.deadline_ms) + '\n' + std::string(payload)
                          : stamp.reply_to + '\n' + stamp.correlation;
  if (std::find(e.askers.begin(), e.askers.end(), asker) != e.askers.end()) return true;
  if (e.askers.size() >= kAskersKept) e.askers.pop_front();
  e.askers.push_back(std::move(asker));
  return false;
}

void OwnerCore::Forget(Entry& e) {
  // The broker may have taken any of them; a replay that shows one is ours.
  for (const auto& [payload, seq] : e.in_flight) {
    if (e.unanswered_seqs.size() < kUnansweredKept) e.unanswered_seqs.push_back(seq);
  }
  if (!e.in_flight.empty()) e.newest_unanswered = std::move(e.in_flight.back());
  e.held = Held::kUnknown;
  e.other_owner_holds = false;
  e.in_flight.clear();
  e.sent_unanswered.reset();
  e.refused.reset();
  e.taken = false;
}

void OwnerCore::Connected() {
  session_kept_ = false;
  restate_all_ = connected_before_;
  reconnected_ = connected_before_;
  connected_before_ = true;
  connected_ = true;
  replayed_ = false;
  for (Entry& e : entries_) Forget(e);
}

void OwnerCore::Subscribing(bool hides_state) {
  ++subscriptions_;
  if (hides_state) replayed_ = false;
}

bool OwnerCore::Replayed(size_t subscriptions) {
  if (!connected_) return false;
  // A subscription asked for after the transport found its replays done (a root shared just
  // as the connection came up) is still on its way. Taken as done, a client would read the
  // table before the broker's values for it arrived.
  if (subscriptions < subscriptions_) return false;
  replayed_ = true;
  ever_replayed_ = true;
  // Whatever the replay did not mention, the broker keeps nothing of. Every entry is said
  // once more: while we were away a client may have published a value without retaining it,
  // which live subscribers took and no replay shows us.
  for (Entry& e : entries_) {
    if (e.held == Held::kUnknown && e.in_flight.empty()) e.held = Held::kNothing;
    if (restate_all_ && e.owned) e.answer_due = true;
  }
  restate_all_ = false;
  return true;
}

void OwnerCore::Disconnected() {
  connected_ = false;
  replayed_ = false;
  for (Entry& e : entries_) Forget(e);
}

std::optional<OwnerCore::Publish> OwnerCore::Collect(uint32_t entry, int64_t now_ms) {
  if (!Ready() || entry >= entries_.size()) return std::nullopt;
  Entry& e = entries_[entry];
  if (!e.owned || !e.in_force || e.pending > 0) return std::nullopt;
  TakeDeferred(e, now_ms);
  const std::string& value = *e.in_force;
  // Another owner's value on the broker is answered once per gap, not at every flush. A
  // value of ours that is new since our last publish is no answer to it, and goes out: a
  // heartbeat raised for a question must not wait a second behind someone's stamp.
  bool news = !e.last_sent || *e.last_sent != value;
  if (!e.answer_due && !news && e.held == Held::kOthers && e.other_owner_holds &&
      now_ms < e.next_other_owner_ms) {
    return std::nullopt;
  }
  // Another owner's equal value is agreement: answering it would only start an exchange.
  bool held = (e.held == Held::kOurs || (e.held == Held::kOthers && e.other_owner_holds)) &&
              e.held_payload == value;
  // A QoS 0 publish handed over after the last QoS 1 one may land after it: the latter is
  // then not the last word on its way.
  bool on_its_way = !e.in_flight.empty() && e.in_flight.back().first == value && !e.sent_unanswered;
  bool sent = e.sent_unanswered && *e.sent_unanswered == value;
  bool refused = e.refused && *e.refused == value;
  bool said = (held && e.in_flight.empty()) || on_its_way || sent || refused;
  if (!e.answer_due && said) return std::nullopt;
  if (e.periodic && !news) {
    // Telemetry said again unchanged: a correction of what a client wrote over it. Put off to
    // the end of its gap, where one publish answers every write of the gap (TakeDeferred makes
    // it due again).
    if (now_ms < e.next_correction_ms) {
      if (e.answer_at_ms == 0 || e.answer_at_ms > e.next_correction_ms)
        PutOff(e, e.next_correction_ms);
      e.answer_due = false;
      return std::nullopt;
    }
    e.next_correction_ms = now_ms + kCorrectionGapMs;
  }
  e.answer_due = false;
  e.last_sent = value;
  e.heard_retained.reset();
  int qos = e.periodic && e.taken ? 0 : 1;
  if (qos > 0) {
    e.in_flight.emplace_back(value, seq_ + 1);
    e.sent_unanswered.reset();
  } else {
    // Nothing will answer it: the broker holds it, or an older value, as far as we know.
    e.sent_unanswered = value;
    e.held = Held::kUnknown;
  }
  return Publish{value, ++seq_, qos};
}

void OwnerCore::HandOverFailed(uint32_t entry) {
  Entry& e = At(entry);
  if (!e.in_flight.empty()) e.in_flight.pop_back();
  e.sent_unanswered.reset();
  e.held = Held::kUnknown;
}

void OwnerCore::Acked(uint32_t entry, int reason) {
  Entry& e = At(entry);
  if (e.in_flight.empty()) return;
  if (reason == kSuperseded) {
    // The transport dropped the older of two publishes that waited to be sent: the one handed
    // over just before the newest, never the one on the wire.
    e.in_flight.erase(e.in_flight.size() >= 2 ? e.in_flight.end() - 2 : e.in_flight.begin());
    return;
  }
  auto [payload, seq] = std::move(e.in_flight.front());
  e.in_flight.pop_front();
  if (reason >= 0 && reason < kFirstRefusal) {
    // A QoS 0 publish handed over after this one may have replaced it on the broker.
    e.held = e.sent_unanswered ? Held::kUnknown : Held::kOurs;
    e.held_payload = std::move(payload);
    e.other_owner_holds = false;
    e.taken_seq = seq;
    e.taken_payload = e.held_payload;
    e.heard_retained.reset();
    e.unanswered_seqs.clear();
    e.newest_unanswered.reset();
    e.taken = true;
    e.refused.reset();
    return;
  }
  // Refused (an ACL): the broker keeps what it had. Sending it again would only be refused
  // again, so it waits for a new value or a new connection.
  e.refused = std::move(payload);
}

bool OwnerCore::FirstReport(uint32_t entry, Why why) {
  Entry& e = At(entry);
  unsigned bit = 1u << static_cast<unsigned>(why);
  if (e.reported & bit) return false;
  e.reported |= bit;
  return true;
}

void OwnerCore::TakeDeferred(Entry& e, int64_t now_ms) {
  if (e.answer_at_ms == 0 || now_ms < e.answer_at_ms) return;
  PutOff(e, 0);
  e.answer_due = true;
  e.next_other_owner_ms = now_ms + kOtherOwnerGapMs;
}

std::vector<uint32_t> OwnerCore::TakeDeferredDue(int64_t now_ms) {
  std::vector<uint32_t> due;
  if (deferred_ == 0) return due;
  for (uint32_t entry = 0; entry < entries_.size(); ++entry) {
    Entry& e = entries_[entry];
    if (e.answer_at_ms == 0 || now_ms < e.answer_at_ms) continue;
    TakeDeferred(e, now_ms);
    due.push_back(entry);
  }
  return due;
}

bool OwnerCore::StillValid(uint32_t entry, std::string_view payload, int64_t deadline_ms,
                           int64_t now_ms) const {
  const Entry* e = Find(entry);
  if (e != nullptr && e->safe && payload == *e->safe) return true;
  return deadline_ms == 0 || now_ms <= deadline_ms;
}

int64_t OwnerCore::NextDeferredMs() const {
  int64_t next = 0;
  if (deferred_ == 0) return next;
  for (const Entry& e : entries_) {
    if (e.answer_at_ms != 0 && (next == 0 || e.answer_at_ms < next)) next = e.answer_at_ms;
  }
  return next;
}

bool OwnerCore::Unanswered() const {
  for (const Entry& e : entries_) {
    if (!e.in_flight.empty()) return true;
  }
  return false;
}

}  // namespace kessa
