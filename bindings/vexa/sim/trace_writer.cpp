/*
 * Carries host calls from the thread that makes them to the trace file on a writer thread. The
 * observer's Append queues a call in pending_ and moves deadline_; WriteLoop swaps the queue out
 * under mu_, then formats and writes it without the lock. Two atomic flags flow back from the
 * writer to Append: one drops the tick's calls near the limit, the other drops everything once
 * writing has ended. An object serves one Start and Stop, since stopping_ is not reset.
 */
#include "trace_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "trace_file.h"
#include "trace_format.h"

namespace vexa_sim {

namespace {

bool IsTick(const vexa::HostCall& call) {
  return call.fn == vexa::HostFunction::kNewData || call.fn == vexa::HostFunction::kMatchTime;
}

}  // namespace

std::string TraceWriter::Start(const std::string& path, uint64_t limit_bytes) {
  limit_ = limit_bytes;
  std::string error;
  fd_ = OpenTraceFile(path, &error);
  if (fd_ < 0) return error;
  path_ = path;
  // The writer reads fd_, path_ and limit_ without a lock, so they are set before its thread
  // exists.
  writer_ = std::thread([this] { WriteLoop(); });
  observer_ = vexa::AddCallObserver([this](const vexa::HostCall& call) { Append(call); });
  return std::string();
}

void TraceWriter::Append(const vexa::HostCall& call) {
  // A stale read of either flag only queues a call too many: the writer tests both again before it
  // writes.
  if (failed_.load(std::memory_order_relaxed)) return;
  const bool tick = IsTick(call);
  if (tick && setters_only_.load(std::memory_order_relaxed)) return;
  // The call's time is CLOCK_MONOTONIC, which is the steady clock's too.
  const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(call.t_ns)) +
                   (tick ? kQuietPeriod : kChangePeriod);
  telvane::MutexLock lock(mu_);
  pending_.push_back(call);
  // Wakes the writer only if this call is due sooner than planned. With the deadline at 1000 ms, a
  // setter at 200 ms moves it to 250 and wakes; a second at 220 would be due at 270 and wakes
  // nobody.
  if (due < deadline_) {
    deadline_ = due;
    wake_.NotifyOne();
  } else if (pending_.size() >= kUrgentCalls && !urged_) {
    urged_ = true;
    wake_.NotifyOne();
  }
}

void TraceWriter::WriteLoop() {
  using Clock = std::chrono::steady_clock;
  std::vector<vexa::HostCall> calls;
  std::string batch;
  telvane::MutexLock lock(mu_);
  while (true) {
    while (!stopping_ && !urged_ && Clock::now() < deadline_) {
      if (deadline_ == Clock::time_point::max()) {
        wake_.Wait(mu_);
      } else {
        wake_.WaitUntil(mu_, deadline_);
      }
    }
    // Stopping returns only on an empty queue, so calls still waiting at Stop go through one more
    // round first.
    if (pending_.empty()) {
      if (stopping_) return;
      // A whole period without a call: no deadline until the next one.
      deadline_ = Clock::time_point::max();
      continue;
    }
    // `calls` was cleared in the last round, so pending_ gets back an empty vector whose memory is
    // reused.
    calls.swap(pending_);
    urged_ = false;
    // The tick's next lines are due then; a change that comes sooner brings it forward.
    deadline_ = Clock::now() + kQuietPeriod;
    // Append runs under the host's lock; holding mu_ during a slow write would stall the host's
    // callers.
    lock.Unlock();
    FormatBatch(calls, &batch);
    if (!failed_.load(std::memory_order_relaxed) && !WriteBatch(batch)) {
      failed_.store(true, std::memory_order_relaxed);
    }
    calls.clear();
    batch.clear();
    lock.Lock();
  }
}

bool TraceWriter::WriteBatch(const std::string& batch) {
  const char* data = batch.data();
  size_t left = batch.size();
  bool full = false;
  if (written_ + left > limit_) {
    // Whole lines only, so that a reader never meets half a call.
    size_t room = static_cast<size_t>(limit_ - written_);
    // With 10 bytes of room and line breaks at offsets 7 and 15, the search from 9 back finds 7,
    // and 8 bytes are written. Room 0 is set apart because room - 1 would wrap round and find the
    // last line.
    size_t end = room == 0 ? std::string::npos : batch.rfind('\n', room - 1);
    left = end == std::string::npos ? 0 : end + 1;
    full = true;
  }
  while (left > 0) {
    ssize_t n = write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const char* why = n < 0 ? std::strerror(errno) : "the file takes no more";
      std::fprintf(stderr,
                   "vexa-sim: cannot write trace file '%s': %s; the trace stops here, the "
                   "simulator runs on\n",
                   path_.c_str(), why);
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  if (full) {
    std::fprintf(stderr,
                 "vexa-sim: trace file '%s' reached its limit of %llu MiB (--trace-limit); the "
                 "trace stops here, the simulator runs on\n",
                 path_.c_str(), static_cast<unsigned long long>(limit_ >> 20));
    return false;
  }
  return true;
}

void TraceWriter::FormatBatch(const std::vector<vexa::HostCall>& calls, std::string* batch) {
  bool setters_only = setters_only_.load(std::memory_order_relaxed);
  for (const auto& call : calls) {
    if (setters_only && IsTick(call)) continue;
    AppendTraceLine(call, batch);
    // Counts the lines formatted but not yet written too. The line that crosses the mark is kept;
    // the tick's lines after it are left out, even in this batch.
    if (!setters_only && written_ + batch->size() > limit_ / 10 * 9) {
      setters_only = true;
      setters_only_.store(true, std::memory_order_relaxed);
      std::fprintf(stderr,
                   "vexa-sim: trace file '%s' is at nine tenths of its limit of %llu MiB "
                   "(--trace-limit); the rest is kept for the calls that change what the robot "
                   "is told, the tick's lines are left out\n",
                   path_.c_str(), static_cast<unsigned long long>(limit_ >> 20));
    }
  }
}

void TraceWriter::Stop() {
  // Removal takes the lock that observers run under, so no Append is running or can follow once it
  // returns. Only then can the writer drain the queue for good.
  if (observer_ != 0) vexa::RemoveCallObserver(observer_);
  observer_ = 0;
  if (writer_.joinable()) {
    {
      telvane::MutexLock lock(mu_);
      // Set under mu_, or the writer could test it, miss the notice and then sleep on, and join
      // would hang.
      stopping_ = true;
    }
    wake_.NotifyOne();
    writer_.join();
  }
  // Closed after the join, as the writer uses fd_ until it ends. A second Stop, as from the
  // destructor, finds nothing left to do.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace vexa_sim
