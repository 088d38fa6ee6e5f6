// A pass of the network loop over the connection (network_loop.h runs the passes): connect
// when there is no socket, read and write with the loop token held, the keep-alive, the
// CONNACK's deadline, and what the listeners left to write.
//
// Threads: on the two network threads only.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "mqtt_transport.h"
#include "steady_ns.h"

namespace kessa {

bool MqttTransport::Prepare(NetworkLoop::Wait* wait) {
  telvane::MutexLock token(loop_mu_);
  if (stopped_) return false;
  if (!have_socket_) {
    Connect();
    return false;
  }
  wait->fd = mosquitto_socket(mosq_);
  wait->want_write = mosquitto_want_write(mosq_);
  wait->timeout_ms = keep_alive_.WaitMs(connected_, SteadyNs());
  return true;
}

void MqttTransport::Serve(short revents) {
  telvane::MutexLock token(loop_mu_);
  if (have_socket_) Service(revents);
  if (spares_ && spares_->HasDue()) HandOver(spares_->TakeDue());
  if (have_socket_ && session_.ConnackOverdue(SteadyNs())) {
    DropConnection(MqttSession::ConnackMissed(mosquitto_socket(mosq_)));
  }
}

void MqttTransport::Finish() {
  if (away_) ResendAwayMarker();
  Push();
}

// One pass over the connection: what arrived, what waits to leave, the keep-alive. A
// failure ends the connection; the next pass connects again after half a second, so a
// restarted broker sees us again well within two seconds.
void MqttTransport::Service(short revents) {
  int rc = MOSQ_ERR_SUCCESS;
  if (revents & (POLLIN | POLLERR | POLLHUP)) {
    rc = mosquitto_loop_read(mosq_, 1);
    keep_alive_.Read(SteadyNs());
  }
  if (rc == MOSQ_ERR_SUCCESS && !session_.WasAnswered() && (revents & (POLLERR | POLLHUP))) {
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
    // acknowledgements it owes the broker go with them (the Push after the listeners, from
    // this thread or the listener's flush) instead of a segment and a wake-up of their own.
    if (sink_->HasWork()) {
      held_output_ = true;
    } else {
      rc = mosquitto_loop_write(mosq_, 1);
      keep_alive_.Wrote(SteadyNs());
    }
  }
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
  if (rc == MOSQ_ERR_SUCCESS && !stopped_) return;
  std::string why = MosquittoWhy(rc);  // before anything else sets errno
  have_socket_ = false;
  bool had_session = connected_;
  ConnectionGone();
  if (stopped_) return;
  if (rc == MOSQ_ERR_TLS) {
    TlsFailed();
    return;
  }
  // A peer that hung up before it answered CONNECT: an attempt that failed, like a refusal
  // (whose own reason, told by OnConnect, stands).
  if (!had_session && !session_.WasAnswered()) sink_->OnConnectFailed(0, why);
  log_.Outage(why.c_str());
  WaitBeforeRetry();
}

}  // namespace kessa
