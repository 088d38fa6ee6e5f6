// The dispatcher: remote changes queue here and their listeners run one at a time, in order,
// on the dispatcher thread or (a transport that drains) on the transport's own threads; a
// write made meanwhile is listed for the flusher.
//
// Threads: RunQueueLocked is entered with mu_ held by the thread that took the dispatching
// role, and lets mu_ go while a listener runs and while it publishes; a listener may call any
// public method of the instance.
#include "instance.h"

#include <cstdio>
#include <exception>

#include "kessa/codec.h"
#include "wall_clock.h"

namespace kessa {
namespace {

// The instance whose listeners the thread is calling (RunQueueLocked), if any.
thread_local const InstanceImpl* tls_dispatching = nullptr;

// Dispatched notifications after which the dispatcher reconciles even while more wait, so a
// flood delays the owner's answer by a bounded amount.
constexpr int kReconcileEvery = 32;

}  // namespace

void InstanceImpl::RefuseLateLocked(const Pending& late) {
  EntryData& e = entries_[late.entry];
  --e.queued;
  core_.CommandDone(late.entry);
  if (config_.report && core_.FirstReport(late.entry, OwnerCore::Why::kExpired)) {
    std::fprintf(stderr,
                 "kessa: ignored '%s': a command past its deadline; the value in force stands "
                 "(said once per entry)\n",
                 e.name.c_str());
  }
  RestateLocked(late.entry);
  if (!late.asker.reply_to.empty()) AnswerLocked(late.entry, late.asker);
  flush_requested_ = true;
}

void InstanceImpl::MarkWrittenLocked(uint32_t entry) {
  EntryData& e = entries_[entry];
  if (e.written) return;
  e.written = true;
  // A listener's writes are nearly always flushed by the listener itself: the flusher hears
  // of them only if they are still waiting when the listener returns (RunQueueLocked), which
  // spares a command's answer the wake-up of another thread.
  (e.periodic ? periodic_dirty_ : dirty_).push_back(entry);
  if (!flusher_idle_) return;
  if (tls_dispatching == this) {
    listener_left_writes_ = true;
  } else {
    flush_cv_.NotifyOne();
  }
}

void InstanceImpl::RequestFlushLocked() {
  flush_requested_ = true;
  has_work_ = true;
  if (!transport_ || !transport_->Drains()) queue_cv_.NotifyOne();
}

void InstanceImpl::ApplyRemoteLocked(uint32_t entry, std::shared_ptr<const Value> value) {
  EntryData& e = entries_[entry];
  if (e.owned && value) core_.SetInForce(entry, EncodePayload(*value));
  e.value = std::move(value);
  ++e.version;
}

void InstanceImpl::QueueRemoteLocked(uint32_t entry, std::shared_ptr<const Value> value,
                                     const Stamp& asker, bool owned) {
  EntryData& e = entries_[entry];
  bool listened = false;
  for (uint32_t id : e.listeners) {
    listened = listened || (listeners_[id].flags & kNotifyRemote) != 0;
  }
  if (!listened) {
    ApplyRemoteLocked(entry, std::move(value));
    if (owned) {
      core_.CommandDone(entry);
      RestateLocked(entry);
      if (!asker.reply_to.empty()) AnswerLocked(entry, asker);
      RequestFlushLocked();
    }
    return;
  }
  // Applied when dispatched, in order with the listeners' own writes: a rewrite made for an
  // earlier change must not land on top of a later one.
  ++e.queued;
  queue_.push_back(Pending{entry, std::move(value), asker, owned});
  has_work_ = true;
  if (!transport_->Drains()) {
    queue_cv_.NotifyOne();
    return;
  }
  // Only while another of the transport's threads runs a listener: the one calling here
  // drains what it queued itself once the batch is read.
  if (queue_.size() >= kMaxPendingNotifications && dispatching_) {
    while (!draining_ && dispatching_ && queue_.size() >= kMaxPendingNotifications / 2) {
      space_cv_.Wait(mu_);
    }
  }
}

void InstanceImpl::RunQueueLocked() {
  int since_restate = 0;
  while (!stopping_ && (!queue_.empty() || flush_requested_)) {
    if (queue_.empty() || since_restate >= kReconcileEvery) {
      // Say again what the remote changes and replays listed: the owner's answer goes out
      // now, not with the next automatic flush.
      flush_requested_ = false;
      since_restate = 0;
      mu_.Unlock();
      Restate();
      mu_.Lock();
      continue;
    }
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.size() == kMaxPendingNotifications / 2 - 1) space_cv_.NotifyAll();
    if (next.owned && !core_.StillValid(next.entry, EncodePayload(*next.value),
                                        next.asker.deadline_ms, WallClockMs())) {
      // It waited in the queue past its deadline (behind a slow listener or a flood): its
      // client has been told it was not done, so it is not done now either.
      RefuseLateLocked(next);
      ++since_restate;
      continue;
    }
    ApplyRemoteLocked(next.entry, next.value);
    EntryData& e = entries_[next.entry];
    --e.queued;
    std::vector<std::pair<uint32_t, std::shared_ptr<EntryListenerCallback>>> calls;
    for (uint32_t id : e.listeners) {
      if (listeners_[id].flags & kNotifyRemote) calls.emplace_back(id, listeners_[id].callback);
    }
    EntryNotification n;
    n.entry = EntryHandleOf(next.entry);
    n.name = e.name;
    n.value = next.value;
    n.flags = kNotifyRemote;
    mu_.Unlock();
    changed_.NotifyAll();
    tls_dispatching = this;
    for (auto& [id, callback] : calls) {
      n.listener = (index_ << 24) | (id + 1);
      try {
        (*callback)(n);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "kessa: a listener of '%s' threw: %s\n", n.name.c_str(), ex.what());
      } catch (...) {
        std::fprintf(stderr, "kessa: a listener of '%s' threw\n", n.name.c_str());
      }
    }
    tls_dispatching = nullptr;
    mu_.Lock();
    if (listener_left_writes_) {
      listener_left_writes_ = false;
      if (flusher_idle_ && (!dirty_.empty() || !periodic_dirty_.empty())) flush_cv_.NotifyOne();
    }
    EntryData& after = entries_[next.entry];
    if (next.owned) core_.CommandDone(next.entry);
    if (after.owned) {
      RestateLocked(next.entry);
      if (!next.asker.reply_to.empty()) AnswerLocked(next.entry, next.asker);
      flush_requested_ = true;
    }
    ++since_restate;
  }
  has_work_ = !queue_.empty() || flush_requested_;
}

void InstanceImpl::DispatchLoop() {
  telvane::MutexLock lock(mu_);
  while (true) {
    while (!stopping_ && queue_.empty() && !flush_requested_) queue_cv_.Wait(mu_);
    if (stopping_) return;
    dispatching_ = true;
    RunQueueLocked();
    dispatching_ = false;
  }
}

bool InstanceImpl::HasWork() { return has_work_; }

void InstanceImpl::Drain() {
  telvane::MutexLock lock(mu_);
  if (dispatching_) return;
  dispatching_ = true;
  RunQueueLocked();
  dispatching_ = false;
  space_cv_.NotifyAll();
}

}  // namespace kessa
