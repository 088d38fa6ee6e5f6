#include "trace_writer.h"

#include "trace_format.h"

#include <cerrno>
#include <cstring>

namespace vexa_sim {

std::string TraceWriter::Start(const std::string& path) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) return "cannot open trace file '" + path + "': " + std::strerror(errno);
  writer_ = std::thread([this] { WriteLoop(); });
  observer_ = vexa::AddCallObserver([this](const vexa::HostCall& call) {
    std::string line = FormatTraceLine(call);
    telvane::MutexLock lock(mu_);
    pending_ += line;
    has_pending_.store(true, std::memory_order_release);
    // A lingering writer looks again within kLinger by itself: only one that sleeps for good
    // is woken, so a stream of calls costs its callers no wake-up of another thread.
    if (asleep_) wake_.NotifyOne();
  });
  return std::string();
}

void TraceWriter::WriteLoop() {
  std::string batch;
  auto last_line = std::chrono::steady_clock::now();
  while (true) {
    if (has_pending_.load(std::memory_order_acquire)) {
      {
        telvane::MutexLock lock(mu_);
        batch.swap(pending_);
        has_pending_.store(false, std::memory_order_relaxed);
      }
      std::fwrite(batch.data(), 1, batch.size(), file_);
      std::fflush(file_);
      batch.clear();
      last_line = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - last_line < kLingerFor) {
      // Without the lock: the host's callers never wait for this thread's sleep.
      std::this_thread::sleep_for(kLinger);
      continue;
    }
    telvane::MutexLock lock(mu_);
    if (stopping_ && pending_.empty()) return;
    asleep_ = true;
    while (!stopping_ && pending_.empty()) wake_.Wait(mu_);
    asleep_ = false;
    if (stopping_ && pending_.empty()) return;
  }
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
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace vexa_sim
