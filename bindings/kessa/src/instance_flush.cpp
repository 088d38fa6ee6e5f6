// The flusher: what the Outbox lists (writes, periodic writes, restatements, answers) is
// collected and handed to the transport, by Flush and its kin on the caller's thread and by the
// automatic flush thread, which also runs the periodic writer and says again what an owner put off.
//
// Threads: flush_mu_ is held from collecting to handing over, so that publishes leave in write
// order; mu_ only while collecting, never while the transport is called.
#include "instance.h"

#include <algorithm>
#include <chrono>

#include "flush_timer.h"
#include "kessa/codec.h"

namespace kessa {

void InstanceImpl::CollectLocked(const std::vector<uint32_t>& list, bool writes, int64_t now_ms,
                                 std::vector<Outgoing>* out) {
  // Most flushes find some of their lists empty; the deferred answers are a scan of every
  // entry.
  if (list.empty()) return;
  // A correction the core puts off to the end of its gap: the flusher is told once, when that
  // brings its next wake-up forward, not for every write of a flood.
  const int64_t deferred_before = core_.NextDeferredMs();
  CollectEach(list, writes, now_ms, out);
  const int64_t deferred = core_.NextDeferredMs();
  if (deferred != 0 && (deferred_before == 0 || deferred < deferred_before)) {
    flush_cv_.NotifyOne();
  }
}

void InstanceImpl::CollectEach(const std::vector<uint32_t>& list, bool writes, int64_t now_ms,
                               std::vector<Outgoing>* out) {
  for (uint32_t entry : list) {
    if (!core_.Owns(entry)) {
      // A client's command, as it was written, whatever arrived for the entry since. One made
      // while cut off is dropped rather than sent late.
      if (!writes || !table_.Cached(entry)) continue;
      bool changed = false;
      auto command = commands_.Take(entry, core_.IsConnected(), &changed, now_ms);
      if (changed) changed_.NotifyAll();
      if (command) {
        // Built in place: a message is seven strings, each move of it a copy of their bytes.
        Outgoing& o = out->emplace_back();
        o.topic = TopicForName(settings_.ns, table_.Name(entry));
        o.payload = std::move(command->payload);
        o.stamp = std::move(command->stamp);
      }
      continue;
    }
    // Remote changes still waiting for the dispatcher come first: the core publishes
    // nothing for the entry until their rules ran.
    auto publish = core_.Collect(entry, now_ms);
    if (!publish) continue;
    Outgoing& o = out->emplace_back();
    o.topic = TopicForName(settings_.ns, table_.Name(entry));
    o.payload = std::move(publish->payload);
    o.stamp.owner = owner_id_;
    o.stamp.seq = publish->seq;
    o.qos = publish->qos;
    o.retain = true;
    o.entry = entry;
  }
}

void InstanceImpl::Send(std::vector<Outgoing>& out) {
  if (!transport_ || out.empty()) return;
  std::vector<uint32_t> failed;
  for (const auto& o : out) {
    bool handed = transport_->Publish(o.topic, o.payload, o.retain, o.stamp, o.qos);
    if (!handed && o.entry != UINT32_MAX) failed.push_back(o.entry);
  }
  transport_->Push();
  if (failed.empty()) return;
  // Never assumed held: the next connection's replay says what the broker has.
  telvane::MutexLock lock(mu_);
  for (uint32_t entry : failed) core_.HandOverFailed(entry);
}

void InstanceImpl::Flush() { SendListed(true, false); }

int64_t InstanceImpl::NextDueMs() {
  telvane::MutexLock lock(mu_);
  return core_.NextDeferredMs();
}

void InstanceImpl::FlushDue() {
  {
    telvane::MutexLock lock(mu_);
    for (uint32_t entry : core_.TakeDeferredDue(config_.clock())) outbox_.Restate(entry);
  }
  Restate();
}

void InstanceImpl::FlushAll() { SendListed(true, true); }

void InstanceImpl::Restate() { SendListed(false, false); }

void InstanceImpl::SendListed(bool writes, bool periodic) {
  telvane::MutexLock flush_lock(flush_mu_);
  // The flushes' own list, emptied after each: a list of its own every time would cost an
  // allocation (and its growth) on every round.
  std::vector<Outgoing>& out = sending_;
  {
    telvane::MutexLock lock(mu_);
    // One reading of the clock for the whole flush, not one per entry.
    const int64_t now_ms = config_.clock();
    if (writes) CollectLocked(outbox_.TakeWrites(false), true, now_ms, &out);
    if (periodic) CollectLocked(outbox_.TakeWrites(true), true, now_ms, &out);
    CollectLocked(outbox_.TakeRestatements(), false, now_ms, &out);
    for (auto& answer : outbox_.TakeAnswers()) out.push_back(std::move(answer));
  }
  Send(out);
  out.clear();
}

void InstanceImpl::SetPeriodicWriter(std::function<void()> writer,
                                     std::chrono::milliseconds period) {
  {
    telvane::MutexLock lock(mu_);
    // A period of nothing would have the flush thread spin: no writer then.
    periodic_writer_ = period.count() > 0 ? std::move(writer) : nullptr;
    periodic_period_ = period;
  }
  flush_cv_.NotifyOne();
}

void InstanceImpl::FlushLoop() {
  using Clock = std::chrono::steady_clock;
  telvane::MutexLock lock(mu_);
  FlushTimer timer(std::chrono::milliseconds(settings_.flush_ms), Clock::now());
  auto pending = [this]() REQUIRES(mu_) { return outbox_.HasWrites(); };
  // An answer to another owner put off to the end of its gap (OwnerCore::NextDeferredMs).
  auto deferred_due = [this]() REQUIRES(mu_) {
    int64_t at = core_.NextDeferredMs();
    return at != 0 && config_.clock() >= at;
  };
  auto next_deferred = [this]() REQUIRES(mu_) {
    int64_t at = core_.NextDeferredMs();
    if (at == 0) return FlushTimer::kNever;
    return Clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, at - config_.clock()));
  };
  auto due = [&]() REQUIRES(mu_) {
    return stopping_ ||
           timer.Due(Clock::now(), periodic_writer_ != nullptr, pending(), deferred_due());
  };
  while (true) {
    timer.Writer(periodic_writer_ != nullptr, periodic_period_, Clock::now());
    // Asleep while nothing waits but the periodic writer: an idle instance costs no wake-ups
    // of its own.
    flusher_idle_ = true;
    while (!due()) {
      if (!flush_cv_.WaitUntil(mu_, timer.SleepUntil(next_deferred()))) break;
    }
    flusher_idle_ = false;
    if (stopping_) return;
    if (deferred_due()) {
      lock.Unlock();
      FlushDue();
      lock.Lock();
      continue;
    }
    auto now = Clock::now();
    if (timer.PeriodicDue(now, periodic_writer_ != nullptr)) {
      timer.PeriodicRan(now, periodic_period_);
      auto writer = periodic_writer_;
      lock.Unlock();
      writer();
      FlushAll();
      lock.Lock();
      timer.Flushed(Clock::now());
      continue;
    }
    if (!pending()) continue;
    auto until = timer.CoalesceUntil();
    while (!stopping_) {
      if (!flush_cv_.WaitUntil(mu_, until)) break;
    }
    if (stopping_) return;
    timer.Flushed(Clock::now());
    lock.Unlock();
    FlushAll();
    lock.Lock();
  }
}

}  // namespace kessa
