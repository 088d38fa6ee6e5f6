// Sessions: a fresh libmosquitto client for each connection, TLS, connecting to the brokers in
// turn, giving up on a set-up that cannot work, and what the broker says of the session.
//
// Every connection gets a fresh libmosquitto client, so that nothing sent on an earlier
// connection is sent again behind the owner's back: what was unacknowledged at a drop is
// reconciled by the owner from the broker's replay instead.
//
// Connecting never holds up Stop: a plain TCP connection is opened without waiting (the
// network thread waits for the socket as for any other), and the CONNACK's deadline bounds
// the attempt. libmosquitto's TLS handshake never gets going on a socket whose connect was
// still under way, so for mqtts:// a connection of our own, which Stop cuts short, first proves
// that the broker takes connections, and libmosquitto's blocking connect then meets a peer that
// has just answered.
//
// KESSA_URL may list several brokers: a failed attempt or a lost link moves to the next in
// turn. Each connection is a fresh client with the will and every subscription.
//
// Threads: on the network threads, with the loop token (loop_mu_) held where the annotations
// say so; libmosquitto's callbacks come from the mosquitto_loop_* calls made with it.
#include "mqtt_transport.h"

#include <mqtt_protocol.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "mqtt_properties.h"
#include "tcp_probe.h"

namespace kessa {

// A fresh client for the next connection, configured before anyone else can see it: its
// set-up takes libmosquitto's callback lock, which must never be taken under out_mu_.
// Not inside mosquitto_loop.
void MqttTransport::NewClient() {
  mosquitto* fresh = MakeClient();
  mosquitto* old;
  {
    telvane::MutexLock lock(out_mu_);
    old = mosq_;
    mosq_ = fresh;
  }
  if (old != nullptr) mosquitto_destroy(old);
}

mosquitto* MqttTransport::MakeClient() {
  bool keep = !session_id_.empty();
  mosquitto* m = mosquitto_new(keep ? session_id_.c_str() : nullptr, !keep, this);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (keep) {
    // The session outlives the link only with an expiry in the CONNECT. libmosquitto takes
    // CONNECT properties only in its blocking connect, which keeps them for every later
    // connect of the client, the non-blocking one too: a port it refuses before it touches
    // the network stores them. (The CONNACK's session-present flag shows that it worked.)
    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, session_expiry_s_);
    mosquitto_connect_bind_v5(m, "127.0.0.1", -1, kKeepAlive, nullptr, props);
    mosquitto_property_free_all(&props);
  }
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM, kReceiveMaximum);
  // Publishes from several threads: libmosquitto then locks its own queues. Its socket pair
  // is never waited for; Push and Wake do that job.
  mosquitto_threaded_set(m, true);
  if (!settings_.username.empty()) {
    mosquitto_username_pw_set(m, settings_.username.c_str(),
                              settings_.password.empty() ? nullptr : settings_.password.c_str());
  }
  tls_setup_error_.clear();
  if (settings_.kind == TransportKind::kMqtts) {
    // libmosquitto connects in clear when TLS was not set up: a client that asked for
    // mqtts:// must never do that, so this client is not used then (see Connect).
    int rc = MOSQ_ERR_SUCCESS;
    std::string why;
    if (settings_.ca_file.empty()) {
      rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    } else if (access(settings_.ca_file.c_str(), R_OK) != 0) {
      why = std::strerror(errno);
    } else {
      rc = mosquitto_tls_set(m, settings_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS || !why.empty()) {
      tls_setup_error_ = "cannot set up TLS for " + BrokerName() + " with " +
                         (settings_.ca_file.empty() ? std::string("the system's CA store")
                                                    : "the CA file '" + settings_.ca_file + "'") +
                         ": " + (why.empty() ? Why(rc) : why);
    }
    // Only here: with a log callback set, libmosquitto formats a line for every packet it
    // sends or reads, and only TLS failures say anything we use.
    mosquitto_log_callback_set(m, &MqttTransport::OnLogThunk);
  }
  if (will_) {
    mosquitto_property* props = StampProperties(will_->stamp);
    if (mosquitto_will_set_v5(m, will_->topic.c_str(), static_cast<int>(will_->payload.size()),
                              will_->payload.data(), 1, true, props) != MOSQ_ERR_SUCCESS) {
      mosquitto_property_free_all(&props);
    }
  }
  mosquitto_connect_v5_callback_set(m, &MqttTransport::OnConnectThunk);
  mosquitto_disconnect_v5_callback_set(m, &MqttTransport::OnDisconnectThunk);
  mosquitto_message_v5_callback_set(m, &MqttTransport::OnMessageThunk);
  mosquitto_publish_v5_callback_set(m, &MqttTransport::OnPublishThunk);
  mosquitto_subscribe_v5_callback_set(m, &MqttTransport::OnSubscribeThunk);
  mosquitto_unsubscribe_v5_callback_set(m, &MqttTransport::OnUnsubscribeThunk);
  return m;
}

// No socket.
void MqttTransport::Connect() {
  TakeTlsError();  // a reason left by an earlier failure is not this attempt's
  NewClient();
  if (stopped_ || fatal_) return;
  if (!tls_setup_error_.empty()) {
    GiveUpOrRetry(tls_setup_error_, true);
    return;
  }
  const BrokerAddress& broker = brokers_[broker_];
  int rc;
  if (settings_.kind == TransportKind::kMqtts) {
    std::string why;
    if (!TcpPeerAnswers(broker.host, broker.port, kConnackTimeoutNs, wake_fd_, stopped_, &why)) {
      if (stopped_) return;
      sink_->OnConnectFailed(0, why);
      ReportOutage(why.c_str());
      WaitBeforeRetry();
      return;
    }
    // Blocking, and with the session's expiry if we keep one: MakeClient stored it.
    rc = mosquitto_connect_bind(mosq_, broker.host.c_str(), broker.port, kKeepAlive, nullptr);
  } else {
    rc = mosquitto_connect_bind_async(mosq_, broker.host.c_str(), broker.port, kKeepAlive, nullptr);
  }
  if (rc == MOSQ_ERR_TLS) {
    TlsFailed();
    return;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    std::string why = Why(rc);
    sink_->OnConnectFailed(0, why);
    ReportOutage(why.c_str());
    WaitBeforeRetry();
    return;
  }
  have_socket_ = true;
  answered_ = false;
  connect_started_ns_ = NowNs();
  library_read_ns_ = library_wrote_ns_ = connect_started_ns_;
}

// A TLS handshake that the broker's certificate fails, or that meets a peer that does not
// speak TLS, before this transport ever had a session, is a set-up that cannot work:
// connecting stops and the owner of the instance hears why. A peer that hangs up in the
// middle (a full or restarting broker) is an outage, and so is every failure once a session
// has been up: retried, never in clear.
void MqttTransport::TlsFailed() {
  std::string why = TakeTlsError();
  bool cannot_work = false;
  for (const char* reason :
       {"certificate verify failed", "wrong version number", "no certificate", "alert"}) {
    cannot_work = cannot_work || why.find(reason) != std::string::npos;
  }
  GiveUpOrRetry("TLS with " + BrokerName() + " failed" + (why.empty() ? std::string() : ": " + why),
                cannot_work);
}

void MqttTransport::GiveUpOrRetry(const std::string& why, bool cannot_work) {
  if (cannot_work && !ever_connected_) {
    Fatal(why + "; nothing was sent to it in clear");
    return;
  }
  sink_->OnConnectFailed(0, why);
  ReportOutage(why.c_str());
  WaitBeforeRetry();
}

void MqttTransport::DropConnection(const char* why) {
  have_socket_ = false;
  ConnectionGone();
  sink_->OnConnectFailed(0, why);
  ReportOutage(why);
  // The next client replaces this one, and closes its socket.
  WaitBeforeRetry();
}

// Connecting stops for good; says so once. The instance is told by Work, outside the
// token.
void MqttTransport::Fatal(const std::string& why) {
  if (fatal_) return;
  fatal_why_ = why;
  fatal_ = true;
  if (report_) std::fprintf(stderr, "kessa: %s\n", why.c_str());
}

void MqttTransport::WaitUntilStopped() {
  telvane::MutexLock lock(retry_mu_);
  while (!stopped_) retry_cv_.Wait(retry_mu_);
}

// libmosquitto logs OpenSSL's reasons but returns only "a TLS error occurred".
void MqttTransport::OnLog(int level, const char* text) {
  if (level != MOSQ_LOG_ERR || std::strncmp(text, "OpenSSL Error", 13) != 0) return;
  const char* reason = std::strrchr(text, ':');
  telvane::MutexLock lock(tls_error_mu_);
  if (tls_error_.empty()) tls_error_ = reason != nullptr ? reason + 1 : text;
}

std::string MqttTransport::TakeTlsError() {
  telvane::MutexLock lock(tls_error_mu_);
  return std::exchange(tls_error_, std::string());
}

// Whether the TCP connection of `fd` was ever taken by the peer.
bool MqttTransport::PeerTookConnection(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 || errno != ENOTCONN;
}

// After an attempt that failed or a link that was lost; the next attempt goes to the next
// broker in turn.
void MqttTransport::WaitBeforeRetry() {
  NextBroker();
  telvane::MutexLock lock(retry_mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!stopped_) {
    if (!retry_cv_.WaitUntil(retry_mu_, deadline)) break;
  }
}

void MqttTransport::OnConnect(int rc, int flags) {
  answered_ = true;
  if (rc != 0) {
    // The broker refused us (bad login, not authorised): say why, keep retrying.
    sink_->OnConnectFailed(rc, mosquitto_reason_string(rc));
    ReportOutage(mosquitto_reason_string(rc));
    return;
  }
  // The broker kept what was written for us while we were away: it arrives before a marker
  // of ours that the broker queues behind it, and everything that does is judged as such
  // (mqtt_replay.cpp). The subscriptions wait for the marker.
  bool kept = !session_id_.empty() && (flags & 1) != 0;
  {
    telvane::MutexLock lock(out_mu_);
    window_.Clear();
    connected_ = true;
    away_ = kept && SendAwayMarker();
  }
  if (reported_outage_.exchange(false)) {
    std::fprintf(stderr, "kessa: connected to %s\n", BrokerName().c_str());
  }
  session_up_ = true;
  ever_connected_ = true;
  sink_->OnConnected();
  if (kept) sink_->OnSessionKept();
  std::optional<size_t> replayed;
  {
    telvane::MutexLock lock(out_mu_);
    if (!away_) replayed = SubscribeAll();
  }
  if (replayed) sink_->OnReplayed(*replayed);
}

void MqttTransport::OnDisconnect(int rc) {
  if (!stopped_ && rc == MOSQ_ERR_KEEPALIVE) {
    ReportOutage("the broker stopped answering (no reply to a ping)");
  } else if (!stopped_ && rc != 0 && answered_) {
    // Only a connection that the broker answered was lost; of an attempt that failed before
    // (refused, reset), the loop says why, in the socket's own words.
    ReportOutage("connection lost");
  }
  ConnectionGone();
}

void MqttTransport::ConnectionGone() {
  {
    telvane::MutexLock lock(out_mu_);
    connected_ = false;
    window_.Clear();
    barrier_.Clear();
    EndAway();
  }
  acked_cv_.NotifyAll();
  if (session_up_) {
    session_up_ = false;
    sink_->OnDisconnected();
  }
}

// libmosquitto calls back from the mosquitto_loop_* calls, made with the token held, which
// the analysis cannot see (its log callback also from elsewhere: OnLog takes its own lock).
void MqttTransport::OnConnectThunk(mosquitto*, void* self, int rc, int flags,
                                   const mosquitto_property*) {
  auto* transport = static_cast<MqttTransport*>(self);
  transport->loop_mu_.AssertHeld();
  transport->OnConnect(rc, flags);
}

void MqttTransport::OnDisconnectThunk(mosquitto*, void* self, int rc, const mosquitto_property*) {
  auto* transport = static_cast<MqttTransport*>(self);
  transport->loop_mu_.AssertHeld();
  transport->OnDisconnect(rc);
}

void MqttTransport::OnLogThunk(mosquitto*, void* self, int level, const char* text) {
  static_cast<MqttTransport*>(self)->OnLog(level, text);
}

void MqttTransport::OnMessageThunk(mosquitto*, void* self, const mosquitto_message* msg,
                                   const mosquitto_property* props) {
  static_cast<MqttTransport*>(self)->OnMessage(msg, props);
}

void MqttTransport::OnPublishThunk(mosquitto*, void* self, int mid, int reason,
                                   const mosquitto_property*) {
  static_cast<MqttTransport*>(self)->OnPublished(mid, reason);
}

void MqttTransport::OnSubscribeThunk(mosquitto*, void* self, int mid, int count, const int* granted,
                                     const mosquitto_property*) {
  static_cast<MqttTransport*>(self)->OnSubscribed(mid, count, granted);
}

void MqttTransport::OnUnsubscribeThunk(mosquitto*, void* self, int mid, const mosquitto_property*) {
  static_cast<MqttTransport*>(self)->OnBarrier(mid);
}

}  // namespace kessa
