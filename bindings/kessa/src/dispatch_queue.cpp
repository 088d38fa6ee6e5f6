#include "dispatch_queue.h"

#include <utility>

#include "kessa/codec.h"

namespace kessa {

DispatchQueue::Step DispatchQueue::Next(const OwnerCore& core, int64_t now_ms) {
  Step step;
  if (queue_.empty() && !reconcile_) return step;
  if (queue_.empty() || since_reconcile_ >= kReconcileEvery) {
    // The owner's answer goes out now, not with the next automatic flush.
    reconcile_ = false;
    since_reconcile_ = 0;
    step.what = Do::kReconcile;
    return step;
  }
  step.pending = std::move(queue_.front());
  queue_.pop_front();
  step.room = queue_.size() == kMaxPending / 2 - 1;
  ++since_reconcile_;
  step.what = Do::kApply;
  const Pending& p = step.pending;
  // A command that waited past its deadline (behind a slow listener or a flood): its client
  // has been told it was not done, so it is not done now either.
  if (p.owned && !core.StillValid(p.entry, p.value ? EncodePayload(*p.value) : std::string(),
                                  p.asker.deadline_ms, now_ms)) {
    step.what = Do::kRefuseLate;
  }
  return step;
}

}  // namespace kessa
