// What the transport says, fed to the instance: messages (to the entry table, to OwnerCore for
// an owned entry, or as the answer to a command), connections and replays, acknowledgements.
//
// Threads: called on the transport's own threads (MQTT) or on the publishing thread (memory
// hub); each takes mu_ itself. A message may wait, letting mu_ go, for room in the
// dispatcher's queue (QueueRemoteLocked).
#include "instance.h"

#include <cstdio>

#include "kessa/codec.h"
#include "topic_name.h"
#include "wall_clock.h"

namespace kessa {
namespace {

// Why a value from the past was ignored: in words for the log and, short, for the answer.
struct Ignored {
  const char* said;
  const char* reason;
};
Ignored WhyIgnored(OwnerCore::Why why) {
  switch (why) {
    case OwnerCore::Why::kReplay:
      return {"a client's value the broker replayed, written before this owner heard it",
              "written before the owner heard it"};
    case OwnerCore::Why::kOwnOld:
      return {"a value stamped by this owner that is not in force (its old state, or a copy)",
              "a copy of an old value of the owner"};
    case OwnerCore::Why::kOtherOwner:
      return {
          "a value stamped by another owner (a second simulator on this namespace? give each "
          "its own KESSA_NAMESPACE)",
          "stamped by another owner"};
    case OwnerCore::Why::kExpired:
      return {"a command past its deadline", "past its deadline"};
    case OwnerCore::Why::kAwayWrite:
      return {
          "a client's write made while this owner was away (the broker kept it), with no "
          "deadline that still runs",
          "written while the owner was away"};
    case OwnerCore::Why::kRepeated:
      return {"a command delivered again, already obeyed or refused", "delivered again"};
    default:
      return {"a value no client may set", "no client may set it"};
  }
}

}  // namespace

void InstanceImpl::HearOwnedLocked(uint32_t entry, const OwnerCore::Verdict& verdict,
                                   std::string_view payload, Delivery delivery,
                                   const Stamp& stamp) {
  // The flusher sleeps until an answer put off for another owner is due.
  if (verdict.why == OwnerCore::Why::kOtherOwner && core_.NextDeferredMs() != 0) {
    flush_cv_.NotifyOne();
  }
  if (verdict.kind == OwnerCore::Kind::kCommand) {
    Stamp asker;
    if (verdict.answer) {
      asker.reply_to = stamp.reply_to;
      asker.correlation = stamp.correlation;
    }
    asker.deadline_ms = verdict.deadline_ms;
    QueueCommandLocked(entry, DecodePayload(verdict.apply), asker);
    return;
  }
  // At the first start, values left on the broker are expected: not worth a word. Nor is
  // what a reconnection replays in this owner's own stamp: its will, its older state.
  bool own_past = delivery == Delivery::kReplay && !stamp.owner.empty() && stamp.owner == owner_id_;
  if (verdict.kind == OwnerCore::Kind::kRefused && config_.report &&
      (core_.Reconnected() || delivery != Delivery::kReplay) && !own_past &&
      core_.FirstReport(entry, verdict.why)) {
    std::string shown(payload.substr(0, 64));
    std::fprintf(stderr,
                 "kessa: ignored '%s' = '%s': %s%s%s; the value in force stands (said once "
                 "per entry)\n",
                 TopicForName(settings_.ns, table_.Name(entry)).c_str(), shown.c_str(),
                 WhyIgnored(verdict.why).said, stamp.owner.empty() ? "" : " ", stamp.owner.c_str());
  }
  // A refused command hears the value in force at once.
  if (verdict.answer) AnswerLocked(entry, stamp, WhyIgnored(verdict.why).reason);
  outbox_.Restate(entry);
  RequestFlushLocked();
}

void InstanceImpl::NoteStrippedCopyLocked(uint32_t entry, std::string_view payload) {
  if (!config_.report || !(core_.Pinned(entry) || core_.Periodic(entry)) ||
      core_.InForce(entry) != payload || !stripped_.Copy(entry)) {
    return;
  }
  // Unstamped, an old value of a control entry that such a bridge hands back as it reconnects
  // cannot be told from a client's command, so it is obeyed as one (an enable from before a
  // partition, say): only the bridge's setting mends that, hence the line.
  std::fprintf(stderr,
               "kessa: the broker hands this owner's own values back without its stamp (last "
               "'%s'): a bridge on the way speaks MQTT 3.1.1, which drops every MQTT 5 property, "
               "so clients across it get no answers, their late commands are not refused, and "
               "old values it hands back as it reconnects count as new commands; give it "
               "bridge_protocol_version mqttv50\n",
               TopicForName(settings_.ns, table_.Name(entry)).c_str());
}

void InstanceImpl::OnMessage(std::string_view topic, std::string_view payload, Delivery delivery,
                             bool retained, const Stamp& stamp) {
  telvane::MutexLock lock(mu_);
  if (!Owner() && topic == commands_.ReplyTopic()) {
    uint32_t entry = commands_.AnswerFor(stamp);
    if (entry == UINT32_MAX) return;
    const std::string& name = table_.Name(entry);
    bool shared = false;
    for (const auto& filter : roots_) shared = shared || TopicMatches(filter, name);
    if (commands_.Answer(payload, stamp, TopicForName(settings_.ns, name), shared)) {
      commands_.HeardOwnerClock(stamp.owner, stamp.now_ms, config_.clock());
    }
    lock.Unlock();
    changed_.NotifyAll();
    return;
  }
  auto name = NameInTopic(settings_.ns, topic);
  if (!name || stopping_) return;
  uint32_t entry = table_.Admit(*name, payload.size());
  if (entry == EntryTable::kNone) return;
  if (!Owner() && !stamp.owner.empty()) {
    commands_.SawOwner(entry, stamp.owner);
    // A replay's clock is as old as the message; only a live one says the owner's time now.
    if (delivery == Delivery::kLive) {
      commands_.HeardOwnerClock(stamp.owner, stamp.now_ms, config_.clock());
    }
  }
  if (Owner() && !table_.Stranger(entry)) {
    auto verdict = core_.Hear(entry, payload, delivery, retained, stamp, config_.clock());
    if (verdict.kind != OwnerCore::Kind::kNotOwned) {
      if (stamp.owner.empty() && (retained || delivery == Delivery::kReplay)) {
        NoteStrippedCopyLocked(entry, payload);
      }
      HearOwnedLocked(entry, verdict, payload, delivery, stamp);
      return;
    }
  }
  const auto& value = table_.Cached(entry);
  if (delivery == Delivery::kReplay) {
    // A replay fills what we do not know yet and never counts as a change by a client. A
    // client's replay after a reconnection is news, though: what happened while its link was
    // down (an e-stop it missed), told to its listeners like any change.
    bool news = !Owner() && core_.EverReplayed() && value && EncodePayload(*value) != payload &&
                !commands_.Unsent(entry);
    if (news) {
      QueueRemoteLocked(DispatchQueue::Pending{entry, DecodePayload(payload), {}, false});
    } else if (!value) {
      SetValueLocked(entry, DecodePayload(payload));
    } else {
      return;
    }
    lock.Unlock();
    changed_.NotifyAll();
    return;
  }
  QueueRemoteLocked(DispatchQueue::Pending{entry, DecodePayload(payload), {}, false});
  lock.Unlock();
  changed_.NotifyAll();
}

void InstanceImpl::OnConnected() {
  telvane::MutexLock lock(mu_);
  link_ = LinkStatus{};
  session_told_ = false;
  core_.Connected();
}

void InstanceImpl::OnSessionKept() {
  telvane::MutexLock lock(mu_);
  core_.SessionKept();
}

void InstanceImpl::OnReplayed(size_t subscriptions) {
  {
    telvane::MutexLock lock(mu_);
    if (!core_.Replayed(subscriptions)) return;
    if (keeps_session_ && core_.Reconnected() && !core_.SessionWasKept() && !session_told_ &&
        config_.report) {
      session_told_ = true;
      std::fprintf(stderr,
                   "kessa: the broker kept no session for this owner (it restarted without "
                   "keeping sessions, or it is another broker): writes made while the link was "
                   "down may have been lost; judging the broker's retained values instead\n");
    }
    for (uint32_t entry = 0; entry < table_.size(); ++entry) {
      if (core_.Owns(entry)) outbox_.Restate(entry);
    }
    RequestFlushLocked();
  }
  changed_.NotifyAll();
}

void InstanceImpl::OnDisconnected() {
  {
    telvane::MutexLock lock(mu_);
    core_.Disconnected();
    // The session is clean: an answer that was on its way is lost with the link.
    // (One not sent yet is settled by its flush: sent on a new link, or dropped.)
    commands_.LinkLost();
  }
  changed_.NotifyAll();
}

void InstanceImpl::OnConnectFailed(int reason, const std::string& why) {
  {
    telvane::MutexLock lock(mu_);
    link_.refusal = reason;
    link_.problem = why;
  }
  changed_.NotifyAll();
}

void InstanceImpl::OnPublished(std::string_view topic, int reason) {
  // A client owns nothing, and one of its writes the broker took settles nothing: only a
  // refusal tells it something.
  if (!Owner() && reason < kFirstRefusal) return;
  auto name = NameInTopic(settings_.ns, topic);
  if (!name) return;
  telvane::MutexLock lock(mu_);
  uint32_t entry = table_.Find(*name);
  if (entry == EntryTable::kNone) return;
  if (core_.Owns(entry)) core_.Acked(entry, reason);
  // A client's command the broker refused (an ACL): no owner will ever answer it.
  if (reason >= kFirstRefusal) commands_.Refused(entry, reason);
  changed_.NotifyAll();  // Stop may wait for the last answers
}

}  // namespace kessa
