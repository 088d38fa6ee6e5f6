// The network loop: the reader and standby threads that wait for the socket, read and write it
// with the loop token held, and run the listeners a pass started outside it.
//
// The network loop runs on our own two threads rather than libmosquitto's: its loop does not
// retry a first connection that failed, and a broker that is not up yet is the common case
// here; and listeners run on the thread that read their message (see Work).
//
// Threads: Work runs on the two network threads only; Wake from any thread.
#include "mqtt_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kessa {

// Both threads run this. The socket is waited for outside the loop token, and read and
// written with it held; after each pass the thread runs, outside the token, the listeners
// that the pass started, so a command's listener and its answer take no hand-off to another
// thread, and a thread that publishes while nobody reads writes its messages itself (Push).
// The standby thread sleeps, and takes part only while a listener has been running longer
// than kStallNs, so that a listener that blocks does not stop the reading: the pings go on,
// and the changes that arrive meanwhile queue up (to InstanceImpl::kMaxPendingNotifications,
// then the broker keeps them) for the listener's thread to run when it returns.
void MqttTransport::Work(bool standby) {
  while (!stopped_) {
    if (standby && !WaitForStall()) break;
    int fd;
    bool want_write;
    int timeout_ms;
    short revents;
    if (fatal_) {
      // Told outside every lock of ours, so the instance's handler may call back into it.
      if (!fatal_told_.exchange(true)) sink_->OnFatal(fatal_why_);
      WaitUntilStopped();
      break;
    }
    {
      telvane::MutexLock token(loop_mu_);
      if (stopped_) break;
      if (!have_socket_) {
        Connect();
        continue;
      }
      fd = mosquitto_socket(mosq_);
      want_write = mosquitto_want_write(mosq_);
      timeout_ms = WaitMs();
    }
    revents = WaitForSocket(fd, want_write, timeout_ms);
    {
      telvane::MutexLock token(loop_mu_);
      if (have_socket_) Service(revents);
      if (have_socket_ && !answered_ && NowNs() - connect_started_ns_ > kConnackTimeoutNs) {
        DropConnection(PeerTookConnection(mosquitto_socket(mosq_))
                           ? "the broker accepted the connection but never answered it"
                           : "its address did not answer within 3 s");
      }
    }
    DrainWatched();
    if (away_) ResendAwayMarker();
    Push();
  }
}

// How long the network thread may sleep with nothing to read or write. libmosquitto pings
// kKeepAlive after the earlier of its last read and its last write, and only if a pass over
// the connection comes then: sleeping until that moment instead of looking every second
// leaves an idle link with the wake-ups of its pings alone. The times we keep are taken just
// after libmosquitto's own, so the ping goes out on time. libmosquitto counts its ping as
// heard from the broker; until the answer is read our time is in the past and we look every
// second, which is also how a frozen broker, whose answer never comes, is noticed on time.
int MqttTransport::WaitMs() {
  if (!connected_) return kLoopTimeoutMs;  // the CONNACK's deadline is checked at this pace
  int64_t left =
      std::min(library_read_ns_, library_wrote_ns_) + kKeepAlive * 1'000'000'000LL - NowNs();
  if (left <= 0) return kLoopTimeoutMs;
  return static_cast<int>((left + 999'999) / 1'000'000);
}

// Waits until the socket is readable, writable if `want_write`, Wake is called, or
// `timeout_ms` passed, and returns what the socket is (poll's revents; 0 for none of it).
// No lock held.
short MqttTransport::WaitForSocket(int fd, bool want_write, int timeout_ms) {
  pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                   {wake_fd_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return 0;
  if (fds[1].revents & POLLIN) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
  }
  return fds[0].revents;
}

// One pass over the connection: what arrived, what waits to leave, the keep-alive. A
// failure ends the connection; the next pass connects again after half a second, so a
// restarted broker sees us again well within two seconds.
void MqttTransport::Service(short revents) {
  int rc = MOSQ_ERR_SUCCESS;
  if (revents & (POLLIN | POLLERR | POLLHUP)) {
    rc = mosquitto_loop_read(mosq_, 1);
    library_read_ns_ = NowNs();
  }
  if (rc == MOSQ_ERR_SUCCESS && !answered_ && (revents & (POLLERR | POLLHUP))) {
    // The attempt failed before the broker said a word (refused, reset), and libmosquitto
    // did not notice: its TLS handshake takes a failed read for one to try again. The
    // socket's own error says why.
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(mosquitto_socket(mosq_), SOL_SOCKET, SO_ERROR, &error, &length);
    errno = error != 0 ? error : ECONNRESET;
    rc = MOSQ_ERR_ERRNO;
  }
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) {
    // What this pass read has listeners to run: their answers follow in a moment, and the
    // acknowledgements it owes the broker go with them (the Push after DrainWatched, from
    // this thread or the listener's flush) instead of a segment and a wake-up of their own.
    if (sink_->HasWork()) {
      held_output_ = true;
    } else {
      rc = mosquitto_loop_write(mosq_, 1);
      library_wrote_ns_ = NowNs();
    }
  }
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
  if (rc == MOSQ_ERR_SUCCESS && !stopped_) return;
  std::string why = Why(rc);  // before anything else sets errno
  have_socket_ = false;
  bool had_session = session_up_;
  ConnectionGone();
  if (stopped_) return;
  if (rc == MOSQ_ERR_TLS) {
    TlsFailed();
    return;
  }
  // A peer that hung up before it answered CONNECT: an attempt that failed, like a refusal
  // (whose own reason, told by OnConnect, stands).
  if (!had_session && !answered_) sink_->OnConnectFailed(0, why);
  ReportOutage(why.c_str());
  WaitBeforeRetry();
}

// Makes a thread that waits for the socket look again (something waits to be written).
void MqttTransport::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

// Runs the listeners on this thread unless the other one is doing so; that one looks for
// work again after it has finished, so nothing queued meanwhile waits for the next batch.
void MqttTransport::DrainWatched() {
  while (sink_->HasWork()) {
    {
      telvane::MutexLock lock(watch_mu_);
      if (drain_started_ns_ != 0) return;
      drain_started_ns_ = NowNs();
      last_drain_ns_ = drain_started_ns_;
      if (standby_asleep_) {
        standby_asleep_ = false;
        watch_cv_.NotifyOne();
      }
    }
    sink_->Drain();
    telvane::MutexLock lock(watch_mu_);
    drain_started_ns_ = 0;
  }
}

// The standby's wait: true once a listener has run longer than kStallNs, false on Stop.
// While listeners run now and then it looks every kStallNs; after kIdleNs without one it
// sleeps until the next, so an idle transport costs no wake-ups.
bool MqttTransport::WaitForStall() {
  telvane::MutexLock lock(watch_mu_);
  while (!stopped_) {
    int64_t now = NowNs();
    if (drain_started_ns_ != 0 && now - drain_started_ns_ >= kStallNs) return true;
    if (drain_started_ns_ == 0 && now - last_drain_ns_ >= kIdleNs) {
      standby_asleep_ = true;
      while (!stopped_ && standby_asleep_) watch_cv_.Wait(watch_mu_);
      continue;
    }
    watch_cv_.WaitUntil(watch_mu_,
                        std::chrono::steady_clock::now() + std::chrono::nanoseconds(kStallNs));
  }
  return false;
}

}  // namespace kessa
