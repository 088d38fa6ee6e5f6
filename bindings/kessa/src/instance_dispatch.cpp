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
// Why the listeners running now left a value other than the one the change asked for
// (SetAnswerReason), for the answer to its command.
thread_local std::string* tls_reason = nullptr;

}  // namespace

void SetAnswerReason(std::string_view words) {
  if (tls_reason != nullptr) tls_reason->assign(words);
}

void InstanceImpl::SettleCommandLocked(uint32_t entry, const Stamp& asker,
                                       const std::string& reason) {
  outbox_.Restate(entry);
  if (!asker.reply_to.empty()) AnswerLocked(entry, asker, reason);
}

void InstanceImpl::RefuseLateLocked(const DispatchQueue::Pending& late) {
  core_.CommandDone(late.entry);
  if (config_.report && core_.FirstReport(late.entry, OwnerCore::Why::kExpired)) {
    std::fprintf(stderr,
                 "kessa: ignored '%s': a command past its deadline; the value in force stands "
                 "(said once per entry)\n",
                 table_.Name(late.entry).c_str());
  }
  SettleCommandLocked(late.entry, late.asker, "past its deadline");
  queue_.RequestReconcile();
}

void InstanceImpl::MarkWrittenLocked(uint32_t entry) {
  if (!outbox_.MarkWritten(entry, core_.Periodic(entry))) return;
  // A listener's writes are nearly always flushed by the listener itself: the flusher hears
  // of them only if they are still waiting when the listener returns (RunQueueLocked), which
  // spares a command's answer the wake-up of another thread.
  if (!flusher_idle_) return;
  if (tls_dispatching == this) {
    listener_left_writes_ = true;
  } else {
    flush_cv_.NotifyOne();
  }
}

void InstanceImpl::RequestFlushLocked() {
  queue_.RequestReconcile();
  has_work_ = true;
  if (!transport_ || !transport_->Drains()) queue_cv_.NotifyOne();
}

void InstanceImpl::QueueCommandLocked(uint32_t entry, std::shared_ptr<const Value> value,
                                      const Stamp& asker) {
  core_.CommandQueued(entry);
  QueueRemoteLocked(DispatchQueue::Pending{entry, std::move(value), asker, true});
}

void InstanceImpl::QueueRemoteLocked(DispatchQueue::Pending pending) {
  if (!table_.ListensRemote(pending.entry)) {
    SetValueLocked(pending.entry, std::move(pending.value));
    if (pending.owned) {
      core_.CommandDone(pending.entry);
      SettleCommandLocked(pending.entry, pending.asker);
      RequestFlushLocked();
    }
    return;
  }
  // Applied when dispatched, in order with the listeners' own writes: a rewrite made for an
  // earlier change must not land on top of a later one.
  queue_.Push(std::move(pending));
  has_work_ = true;
  if (!transport_->Drains()) {
    queue_cv_.NotifyOne();
    return;
  }
  // Only while another of the transport's threads runs a listener: the one calling here
  // drains what it queued itself once the batch is read.
  if (queue_.Full() && queue_.Dispatching()) {
    while (!draining_ && queue_.Dispatching() && !queue_.HasRoom()) space_cv_.Wait(mu_);
  }
}

void InstanceImpl::RunQueueLocked() {
  while (!stopping_ && queue_.HasWork()) {
    // Only a queued change may be a command whose deadline is judged now; saying the
    // restatements again judges none, and needs no reading of the clock.
    DispatchQueue::Step step = queue_.Next(core_, queue_.Empty() ? 0 : config_.clock());
    if (step.room) space_cv_.NotifyAll();
    if (step.what == DispatchQueue::Do::kNothing) break;
    if (step.what == DispatchQueue::Do::kReconcile) {
      // Say again what the remote changes and replays listed: the owner's answer goes out
      // now, not with the next automatic flush.
      mu_.Unlock();
      Restate();
      mu_.Lock();
      continue;
    }
    DispatchQueue::Pending& next = step.pending;
    if (step.what == DispatchQueue::Do::kRefuseLate) {
      RefuseLateLocked(next);
      continue;
    }
    SetValueLocked(next.entry, next.value);
    // Made in the room the last change's left: a name is longer than a string holds in place.
    DispatchRoom room = std::move(dispatch_room_);
    table_.RemoteListeners(next.entry, &room.calls);
    EntryNotification& n = room.notification;
    n.entry = EntryHandleOf(next.entry);
    n.name = table_.Name(next.entry);
    n.value = next.value;
    n.flags = kNotifyRemote;
    mu_.Unlock();
    changed_.NotifyAll();
    std::string reason;
    tls_dispatching = this;
    // Only an answer says the reason: without an asker, what a listener says is not kept.
    tls_reason = next.asker.reply_to.empty() ? nullptr : &reason;
    for (auto& [id, callback] : room.calls) {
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
    tls_reason = nullptr;
    room.calls.clear();
    n.value.reset();
    mu_.Lock();
    dispatch_room_ = std::move(room);
    if (listener_left_writes_) {
      listener_left_writes_ = false;
      if (flusher_idle_ && outbox_.HasWrites()) flush_cv_.NotifyOne();
    }
    if (next.owned) core_.CommandDone(next.entry);
    if (core_.Owns(next.entry)) {
      SettleCommandLocked(next.entry, next.asker, reason);
      queue_.RequestReconcile();
    }
  }
  has_work_ = queue_.HasWork();
}

void InstanceImpl::DispatchLoop() {
  telvane::MutexLock lock(mu_);
  while (true) {
    while (!stopping_ && !queue_.HasWork()) queue_cv_.Wait(mu_);
    if (stopping_) return;
    queue_.TakeRole();
    RunQueueLocked();
    queue_.ReleaseRole();
  }
}

bool InstanceImpl::HasWork() { return has_work_; }

void InstanceImpl::Drain() {
  telvane::MutexLock lock(mu_);
  if (!queue_.TakeRole()) return;
  RunQueueLocked();
  queue_.ReleaseRole();
  space_cv_.NotifyAll();
}

}  // namespace kessa
