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
  writer_ = std::thread([this] { WriteLoop(); });
  observer_ = vexa::AddCallObserver([this](const vexa::HostCall& call) { Append(call); });
  return std::string();
}

void TraceWriter::Append(const vexa::HostCall& call) {
  if (failed_.load(std::memory_order_relaxed)) return;
  telvane::MutexLock lock(mu_);
  AppendTraceLine(call, &pending_);
  if (idle_) {
    idle_ = false;
    wake_.NotifyOne();
  } else if (pending_.size() >= kUrgentBytes && !urged_) {
    urged_ = true;
    wake_.NotifyOne();
  }
}

void TraceWriter::WriteLoop() {
  std::string batch;
  telvane::MutexLock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + kBatchPeriod;
  while (true) {
    while (!stopping_ && !urged_) {
      if (!wake_.WaitUntil(mu_, deadline)) break;
    }
    if (pending_.empty()) {
      if (stopping_) return;
      // A whole period without a call: no deadline until the next one.
      idle_ = true;
      while (!stopping_ && idle_) wake_.Wait(mu_);
      idle_ = false;
      // The first line opens the next batch.
      deadline = std::chrono::steady_clock::now() + kBatchPeriod;
      continue;
    }
    batch.swap(pending_);
    urged_ = false;
    lock.Unlock();
    if (!failed_.load(std::memory_order_relaxed) && !WriteBatch(batch)) {
      failed_.store(true, std::memory_order_relaxed);
    }
    batch.clear();
    deadline = std::chrono::steady_clock::now() + kBatchPeriod;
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
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void TraceWriter::Stop() {
  if (observer_ != 0) vexa::RemoveCallObserver(observer_);
  observer_ = 0;
  if (writer_.joinable()) {
    {
      telvane::MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.NotifyOne();
    writer_.join();
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace vexa_sim
