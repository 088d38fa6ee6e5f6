/*
 * Passes calls from the host's threads to one writer thread through pending_, with mu_ guarding
 * the buffer, the deadline and the wake-up flags. Append adds a call and wakes the writer only
 * when the deadline moves forward or the buffer grows large; WriteLoop takes the whole buffer and
 * writes it with the lock released. Stop ends the flow from the source onwards: observer, writer,
 * then file.
 */
#include "trace_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "trace_file.h"
#include "trace_format.h"

namespace vexa_sim {

std::string TraceWriter::Start(const std::string& path) {
  std::string error;
  fd_ = OpenTraceFile(path, &error);
  if (fd_ < 0) return error;
  path_ = path;
  // fd_ and path_ are set before the thread starts, which lets it read them without the lock.
  writer_ = std::thread([this] { WriteLoop(); });
  observer_ = vexa::AddCallObserver([this](const vexa::HostCall& call) { Append(call); });
  return std::string();
}

void TraceWriter::Append(const vexa::HostCall& call) {
  if (failed_.load(std::memory_order_relaxed)) return;
  const bool tick =
      call.fn == vexa::HostFunction::kNewData || call.fn == vexa::HostFunction::kMatchTime;
  // The call's time is CLOCK_MONOTONIC, which is the steady clock's too.
  const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(call.t_ns)) +
                   (tick ? kQuietPeriod : kChangePeriod);
  telvane::MutexLock lock(mu_);
  pending_.push_back(call);
  // The deadline only moves earlier here. With the next write 1000 ms away, a tick's call changes
  // nothing, while a mode change pulls it to 50 ms after the call and wakes the writer.
  if (due < deadline_) {
    deadline_ = due;
    wake_.NotifyOne();
  } else if (pending_.size() >= kUrgentCalls && !urged_) {
    // Holds back further wake-ups for a full buffer until the writer has taken it.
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
    // Tested again after each wake-up, since the deadline may have moved while the thread waited.
    while (!stopping_ && !urged_ && Clock::now() < deadline_) {
      if (deadline_ == Clock::time_point::max()) {
        wake_.Wait(mu_);
      } else {
        wake_.WaitUntil(mu_, deadline_);
      }
    }
    // Stopping returns only once the buffer is empty, so calls still waiting get a last round
    // first.
    if (pending_.empty()) {
      if (stopping_) return;
      // A whole period without a call: no deadline until the next one.
      deadline_ = Clock::time_point::max();
      continue;
    }
    // The swap also hands back the vector emptied in the round before, whose storage is used
    // again.
    calls.swap(pending_);
    urged_ = false;
    // The tick's next lines are due then; a change that comes sooner brings it forward.
    deadline_ = Clock::now() + kQuietPeriod;
    lock.Unlock();
    for (const auto& call : calls) AppendTraceLine(call, &batch);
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
    // A write may take only part of the batch; the loop goes on with the rest.
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Can be called again, as the destructor does: each step is skipped once its member is reset, or
// if Start never ran.
void TraceWriter::Stop() {
  if (observer_ != 0) vexa::RemoveCallObserver(observer_);
  observer_ = 0;
  if (writer_.joinable()) {
    {
      // Set under the lock, so the writer cannot miss it between its test and its wait.
      telvane::MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.NotifyOne();
    writer_.join();
  }
  // Closed only after the join, because the writer uses fd_ until it returns.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace vexa_sim
