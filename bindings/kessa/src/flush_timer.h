// When the automatic flush runs: the periodic writer's next turn, and the coalescing of
// writes. Automatic flushes are a period apart at least, and a write waits one period at
// most: a writer that writes less often than that is sent at once, with one wake-up of the
// flush thread; a faster one is coalesced to one flush per period. Time is handed in, so that
// a test can step it; the flush thread (InstanceImpl::FlushLoop) waits and flushes as it says.
//
// Threads: none of its own and no lock; the instance calls it with its own lock held.
#pragma once

#include <algorithm>
#include <chrono>

namespace kessa {

class FlushTimer {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr Time kNever = Time::max();

  FlushTimer(std::chrono::milliseconds period, Time now) : period_(period), last_(now) {}

  // At the start of each round: whether a periodic writer is set, and its period. A new
  // writer has its first turn a period from now.
  void Writer(bool present, std::chrono::milliseconds writer_period, Time now) {
    if (!present) {
      next_periodic_ = kNever;
    } else if (next_periodic_ == kNever) {
      next_periodic_ = now + writer_period;
    }
  }
  // Something is to be done now: writes are listed, an answer put off is due, or the
  // periodic writer's turn has come (or it was just set).
  bool Due(Time now, bool writer, bool pending, bool deferred_due) const {
    return pending || deferred_due ||
           (writer && (next_periodic_ == kNever || now >= next_periodic_));
  }
  // How long to sleep while nothing is due: until the writer's turn or the answer put off
  // (`deferred_at`), whichever comes first.
  Time SleepUntil(Time deferred_at) const { return std::min(next_periodic_, deferred_at); }
  bool PeriodicDue(Time now, bool writer) const { return writer && now >= next_periodic_; }
  // The writer's turn began at `now`; the next is a writer's period later.
  void PeriodicRan(Time now, std::chrono::milliseconds writer_period) {
    next_periodic_ = now + writer_period;
  }
  // Listed writes wait until then: a period after the last automatic flush, or the writer's
  // turn if that comes first.
  Time CoalesceUntil() const { return std::min(last_ + period_, next_periodic_); }
  // An automatic flush was made at `now`.
  void Flushed(Time now) { last_ = now; }

 private:
  const std::chrono::milliseconds period_;
  Time last_;
  Time next_periodic_ = kNever;
};

}  // namespace kessa
