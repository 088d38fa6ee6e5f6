// The dispatcher's queue: remote changes waiting for their listeners, taken one at a time and
// in order, with the decision of what the dispatcher does next (call a change's listeners,
// refuse a command that waited past its deadline, or say again what the changes listed), and
// which thread has the dispatching role. The listeners themselves are called by the instance,
// outside its lock; a thread (the instance's dispatcher, or a transport's that drains) or a
// test calls Next step by step.
//
// Threads: none of its own and no lock; the instance calls it with its own lock held.
#pragma once

#include <deque>

#include "owner_core.h"  // Stamp, Value and the judgement of a deadline

namespace kessa {

class DispatchQueue {
 public:
  struct Pending {
    uint32_t entry = 0;
    std::shared_ptr<const Value> value;
    // A command OwnerCore handed over: its asker's reply topic and correlation (empty: none
    // to answer) and its deadline (0: none). CommandDone once its listeners ran.
    Stamp asker;
    bool owned = false;
  };
  // Notifications waiting beyond which a transport's own thread waits while another of its
  // threads runs a listener (see Transport::Drains): a flood then costs a bounded amount of
  // memory here and backs up into the broker's queue for this client instead.
  static constexpr size_t kMaxPending = 1024;
  // Dispatched notifications after which the dispatcher reconciles even while more wait, so a
  // flood delays the owner's answer by a bounded amount.
  static constexpr int kReconcileEvery = 32;

  enum class Do {
    kNothing,     // the queue is empty and nothing was asked to be said again
    kReconcile,   // publish the restatements and answers listed so far, then ask again
    kRefuseLate,  // `pending` waited past its deadline: not applied, answered as refused
    kApply,       // apply `pending` and call its listeners
  };
  struct Step {
    Do what = Do::kNothing;
    Pending pending;
    bool room = false;  // the queue fell below half full: wake whoever waits for room
  };

  void Push(Pending pending) { queue_.push_back(std::move(pending)); }
  // The restatements listed will be published by the dispatcher (its next kReconcile).
  void RequestReconcile() { reconcile_ = true; }
  bool HasWork() const { return !queue_.empty() || reconcile_; }
  bool Empty() const { return queue_.empty(); }
  bool Full() const { return queue_.size() >= kMaxPending; }
  bool HasRoom() const { return queue_.size() < kMaxPending / 2; }

  // The dispatching role: listeners run one at a time, on whichever thread takes it.
  bool TakeRole() {
    if (dispatching_) return false;
    dispatching_ = true;
    since_reconcile_ = 0;
    return true;
  }
  void ReleaseRole() { dispatching_ = false; }
  bool Dispatching() const { return dispatching_; }

  // What to do next at `now_ms`. Whether a command may still be applied is OwnerCore's
  // judgement (StillValid), made at dispatch, since it may have waited behind a slow listener.
  Step Next(const OwnerCore& core, int64_t now_ms);

 private:
  std::deque<Pending> queue_;
  bool reconcile_ = false;
  bool dispatching_ = false;
  int since_reconcile_ = 0;
};

}  // namespace kessa
