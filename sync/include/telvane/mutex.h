// A mutex that clang's thread-safety analysis follows (thread_annotations.h), the lock that
// holds it for a scope, and a condition variable that waits on it.
//
// The waits have no predicate form: the analysis does not look into a predicate called from
// inside the wait. A caller loops on its condition itself, where the analysis sees it read with
// the lock held: `while (!ready) { if (!cv.WaitUntil(mu, deadline)) break; }`.
//
// Threads: a Mutex and a CondVar are used from any thread; a MutexLock by the thread that made
// it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "telvane/thread_annotations.h"

namespace telvane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // True when it took the lock.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For the analysis only, where it cannot see the lock taken (a callback from code that holds
  // it): from here on the lock counts as held. Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to the end of the scope. Unlock and Lock let it go and take it
// again within the scope; the destructor releases it only if held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  // Takes over a lock already held, such as one that TryLock took.
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable on a Mutex. Each wait lets `mu` go while it waits and holds it again
// when it returns, also for a spurious wake-up: the caller checks its condition again.
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // False when it returned because `deadline` passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace telvane
