// What the transport says, fed to the instance: messages (to the entry table, to OwnerCore for
// an owned entry, or as the answer to a command), connections and replays, acknowledgements.
//
// Threads: called on the transport's own threads (MQTT) or on the publishing thread (memory
// hub); each takes mu_ itself. A message may wait, letting mu_ go, for room in the
// dispatcher's queue (QueueRemoteLocked).
#include "instance.h"

#include <cstdio>

#include "kessa/codec.h"
#include "wall_clock.h"

namespace kessa {
namespace {

const char* WhyIgnored(OwnerCore::Why why) {
  switch (why) {
    case OwnerCore::Why::kReplay:
      return "a client's value the broker replayed, written before this owner heard it";
    case OwnerCore::Why::kOwnOld:
      return "a value stamped by this owner that is not in force (its old state, or a copy)";
    case OwnerCore::Why::kOtherOwner:
      return "a value stamped by another owner";
    case OwnerCore::Why::kExpired:
      return "a command past its deadline";
    default:
      return "a value no client may set";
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
  switch (verdict.kind) {
    case OwnerCore::Kind::kCommand:
      core_.CommandQueued(entry);
      // A live command (a stop too) may ask for an answer; a replay's stored request is stale.
      QueueRemoteLocked(entry, DecodePayload(verdict.apply),
                        delivery == Delivery::kLive ? stamp : Stamp{}, true);
      return;
    case OwnerCore::Kind::kRefused:
      // At the first start, values left on the broker are expected: not worth a word.
      if (config_.report && (reconnected_ || delivery == Delivery::kLive) &&
          core_.FirstReport(entry, verdict.why)) {
        std::string shown(payload.substr(0, 64));
        std::fprintf(stderr,
                     "kessa: ignored '%s' = '%s': %s%s%s; the value in force stands (said once "
                     "per entry)\n",
                     entries_[entry].name.c_str(), shown.c_str(), WhyIgnored(verdict.why),
                     stamp.owner.empty() ? "" : " ", stamp.owner.c_str());
      }
      // The refused command hears the value in force at once.
      if (delivery == Delivery::kLive && !stamp.reply_to.empty()) AnswerLocked(entry, stamp);
      break;
    default:
      // Nothing to apply, also for a late command that asks what it already is: it is answered
      // all the same, or its client would wait for nothing.
      if (delivery == Delivery::kLive && !stamp.reply_to.empty()) AnswerLocked(entry, stamp);
      break;
  }
  RestateLocked(entry);
  RequestFlushLocked();
}

void InstanceImpl::OnMessage(std::string_view topic, std::string_view payload, Delivery delivery,
                             bool retained, const Stamp& stamp) {
  if (!reply_topic_.empty() && topic == reply_topic_) {
    {
      telvane::MutexLock lock(mu_);
      OnAnswerLocked(payload, stamp);
    }
    changed_.NotifyAll();
    return;
  }
  auto name = NameForTopic(settings_.ns, topic);
  if (!name) return;
  telvane::MutexLock lock(mu_);
  if (stopping_) return;
  uint32_t entry = AdmitRemoteLocked(*name, payload.size());
  if (entry == UINT32_MAX) return;
  EntryData& e = entries_[entry];
  if (config_.role == InstanceRole::kClient && !stamp.owner.empty()) e.owner_seen = stamp.owner;
  if (config_.role == InstanceRole::kOwner && e.remote_bytes == 0) {
    auto verdict = core_.Hear(entry, payload, delivery, retained, stamp, WallClockMs());
    if (verdict.kind != OwnerCore::Kind::kNotOwned) {
      HearOwnedLocked(entry, verdict, payload, delivery, stamp);
      return;
    }
  }
  if (delivery == Delivery::kReplay) {
    // A replay fills what we do not know yet and never counts as a change by a client. A
    // client's replay after a reconnection is news, though: what happened while its link was
    // down (an e-stop it missed), told to its listeners like any change.
    bool news = config_.role == InstanceRole::kClient && ever_replayed_ && e.value &&
                EncodePayload(*e.value) != payload && !e.command;
    if (news) {
      QueueRemoteLocked(entry, DecodePayload(payload), Stamp{}, false);
      lock.Unlock();
      changed_.NotifyAll();
      return;
    }
    if (!e.value) {
      ApplyRemoteLocked(entry, DecodePayload(payload));
      lock.Unlock();
      changed_.NotifyAll();
    }
    return;
  }
  QueueRemoteLocked(entry, DecodePayload(payload), Stamp{}, false);
  lock.Unlock();
  changed_.NotifyAll();
}

void InstanceImpl::OnConnected() {
  telvane::MutexLock lock(mu_);
  link_ = LinkStatus{};
  reconnected_ = ever_connected_;
  ever_connected_ = true;
  connected_ = true;
  replayed_ = false;
  core_.Connected();
}

void InstanceImpl::OnReplayed(size_t subscriptions) {
  {
    telvane::MutexLock lock(mu_);
    if (!connected_) return;
    // A subscription asked for after the transport found its replays done (a root shared
    // just as the connection came up) is still on its way: its own report follows. Taken as
    // done, a client would read the table before the broker's values for it arrived.
    if (subscriptions < subscriptions_) return;
    replayed_ = true;
    ever_replayed_ = true;
    core_.Replayed();
    for (uint32_t entry = 0; entry < entries_.size(); ++entry) {
      if (entries_[entry].owned) RestateLocked(entry);
    }
    RequestFlushLocked();
  }
  changed_.NotifyAll();
}

void InstanceImpl::OnDisconnected() {
  {
    telvane::MutexLock lock(mu_);
    connected_ = false;
    replayed_ = false;
    core_.Disconnected();
    // The session is clean: an answer that was on its way is lost with the link.
    // (One not sent yet is settled by its flush: sent on a new link, or dropped.)
    for (auto it = commands_.begin(); it != commands_.end();) {
      EntryData& e = entries_[it->second];
      if (e.command_unsent) {
        ++it;
        continue;
      }
      if (e.command_id == it->first && e.result.outcome == CommandOutcome::kWaiting) {
        e.result.outcome = CommandOutcome::kLinkLost;
      }
      it = commands_.erase(it);
    }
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
  auto name = NameForTopic(settings_.ns, topic);
  if (!name) return;
  telvane::MutexLock lock(mu_);
  auto it = by_name_.find(*name);
  if (it == by_name_.end()) return;
  EntryData& e = entries_[it->second];
  if (e.owned) core_.Acked(it->second, reason);
  if (reason >= kFirstRefusal && e.command_id != 0 &&
      e.result.outcome == CommandOutcome::kWaiting) {
    // A client's command the broker refused (an ACL): no owner will ever answer it.
    commands_.erase(e.command_id);
    e.result = CommandResult{CommandOutcome::kRefused, nullptr, reason};
    changed_.NotifyAll();
  }
  changed_.NotifyAll();  // Stop may wait for the last answers
}

}  // namespace kessa
