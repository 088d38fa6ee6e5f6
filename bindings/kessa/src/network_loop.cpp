// The network threads' loop: wait for the socket, let the Link serve it, run the listeners
// the pass started, let the Link write what they left.
//
// Threads: Run on the two network threads only; the rest as network_loop.h says.
#include "network_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "steady_ns.h"

namespace kessa {

NetworkLoop::NetworkLoop(const std::atomic<bool>& stopped)
    : stopped_(stopped), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE)) {}

NetworkLoop::~NetworkLoop() { close(wake_fd_); }

void NetworkLoop::Start(Link* link, TransportSink* sink) {
  link_ = link;
  sink_ = sink;
  reader_ = std::thread([this] { Run(false); });
  standby_ = std::thread([this] { Run(true); });
}

void NetworkLoop::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

bool NetworkLoop::Halt(const std::string& why) {
  if (halted_) return false;
  halt_why_ = why;
  halted_ = true;
  return true;
}

void NetworkLoop::Join() {
  if (reader_.joinable()) reader_.join();
  if (standby_.joinable()) standby_.join();
}

// Both threads run this. The socket is waited for outside the Link's lock, and read and
// written with it held; after each pass the thread runs the listeners that the pass started,
// so a command's listener and its answer take no hand-off to another thread, and a thread
// that publishes while nobody reads writes its messages itself (the transport's Push).
// The standby thread sleeps, and takes part only while a listener has been running longer
// than StallWatch::kStallNs, so that a listener that blocks does not stop the reading: the
// pings go on, and the changes that arrive meanwhile queue up (to
// InstanceImpl::kMaxPendingNotifications, then the broker keeps them) for the listener's
// thread to run when it returns.
void NetworkLoop::Run(bool standby) {
  while (!stopped_) {
    if (standby && !watch_.WaitForStall()) break;
    if (halted_) {
      if (!halt_told_.exchange(true)) sink_->OnFatal(halt_why_);
      watch_.WaitUntilStopped();
      break;
    }
    Wait wait;
    if (!link_->Prepare(&wait)) {
      // Connecting may have handed the sink writes made while away (the Link's), with or
      // without a connection.
      DrainWatched();
      continue;
    }
    link_->Serve(WaitForSocket(wait));
    DrainWatched();
    link_->Finish();
  }
}

// Until the socket is readable, writable if asked, Wake is called, or the time-out passed.
// No lock held.
short NetworkLoop::WaitForSocket(const Wait& wait) {
  pollfd fds[2] = {{wait.fd, static_cast<short>(POLLIN | (wait.want_write ? POLLOUT : 0)), 0},
                   {wake_fd_, POLLIN, 0}};
  if (poll(fds, 2, wait.timeout_ms) <= 0) return 0;
  if (fds[1].revents & POLLIN) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
  }
  return fds[0].revents;
}

// Runs the listeners on this thread unless the other one is doing so; that one looks for
// work again after it has finished, so nothing queued meanwhile waits for the next batch.
void NetworkLoop::DrainWatched() {
  while (sink_->HasWork()) {
    if (!watch_.BeginDrain(SteadyNs())) return;
    sink_->Drain();
    watch_.EndDrain();
  }
}

bool StallWatch::BeginDrain(int64_t now_ns) {
  telvane::MutexLock lock(mu_);
  if (drain_started_ns_ != 0) return false;
  drain_started_ns_ = now_ns;
  last_drain_ns_ = now_ns;
  if (standby_asleep_) {
    standby_asleep_ = false;
    cv_.NotifyOne();
  }
  return true;
}

void StallWatch::EndDrain() {
  telvane::MutexLock lock(mu_);
  drain_started_ns_ = 0;
}

// While listeners run now and then it looks every kStallNs; after kIdleNs without one it
// sleeps until the next.
bool StallWatch::WaitForStall() {
  telvane::MutexLock lock(mu_);
  while (!stopped_) {
    switch (Judge(drain_started_ns_, last_drain_ns_, SteadyNs())) {
      case Verdict::kTakePart:
        return true;
      case Verdict::kSleep:
        standby_asleep_ = true;
        while (!stopped_ && standby_asleep_) cv_.Wait(mu_);
        break;
      case Verdict::kLook:
        cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::nanoseconds(kStallNs));
        break;
    }
  }
  return false;
}

void StallWatch::WaitUntilStopped() {
  telvane::MutexLock lock(mu_);
  while (!stopped_) cv_.Wait(mu_);
}

void StallWatch::Release() {
  telvane::MutexLock lock(mu_);
  cv_.NotifyAll();
}

}  // namespace kessa
