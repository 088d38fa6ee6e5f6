// Writes every host call as one line of the trace (trace_format.h), in call order.
//
// The calling thread only formats the line into a buffer; a writer thread of its own writes and
// flushes what has gathered, so the host's caller (a listener answering a command, the tick)
// never waits for the disk and a push of seven calls costs one write. While calls come, the
// writer looks every kLinger (a line is in the file within a quarter of a millisecond) without
// being woken; kLingerFor after the last line it sleeps until the next, which wakes it.
//
// Threads: Start and Stop from the main thread; the observer runs under the host's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "telvane/mutex.h"
#include "vexa/host.h"

namespace vexa_sim {

class TraceWriter {
 public:
  // Returns "" on success, else why the file cannot be opened.
  std::string Start(const std::string& path);
  // Detaches from the host, writes what is left, then closes the file; no line is written
  // after it returns.
  void Stop() EXCLUDES(mu_);
  ~TraceWriter() { Stop(); }

 private:
  void WriteLoop() EXCLUDES(mu_);

  std::FILE* file_ = nullptr;  // the writer thread's, between Start and Stop
  int observer_ = 0;
  std::thread writer_;
  static constexpr std::chrono::microseconds kLinger{250};
  static constexpr std::chrono::milliseconds kLingerFor{10};

  telvane::Mutex mu_;
  telvane::CondVar wake_;
  std::string pending_ GUARDED_BY(mu_);  // formatted lines not yet written
  bool asleep_ GUARDED_BY(mu_) = false;  // the writer waits for a wake-up, not for kLinger
  bool stopping_ GUARDED_BY(mu_) = false;
  // pending_ is not empty; written with mu_ held, read without it.
  std::atomic<bool> has_pending_{false};
};

}  // namespace vexa_sim
