// A connection made, up and gone: the wiring between the session part (mqtt_session.h), the
// link's state and the sink.
//
// Each connection is a fresh client with the will and every subscription. A failed attempt
// or a lost link moves to the next broker in turn (NextBroker, in WaitBeforeRetry and in
// Push); a connection comes up in OnConnect.
//
// Threads: on the network threads, with the loop token (loop_mu_) held where the annotations
// say so; libmosquitto's callbacks come from the mosquitto_loop_* calls made with it.
#include <cstdio>
#include <string>

#include "mqtt_transport.h"
#include "steady_ns.h"

namespace kessa {

// A fresh client for the next connection, configured before anyone else can see it: its
// set-up takes libmosquitto's callback lock, which must never be taken under out_mu_.
// Not inside mosquitto_loop.
void MqttTransport::NewClient() {
  mosquitto* fresh = session_.MakeClient(this);
  SetCallbacks(fresh);
  mosquitto* old;
  {
    telvane::MutexLock lock(out_mu_);
    old = mosq_;
    mosq_ = fresh;
  }
  if (old != nullptr) mosquitto_destroy(old);
}

// No socket.
void MqttTransport::Connect() {
  // What that broker kept for us and we never heard comes before anything it sends now.
  if (spares_) HandOver(spares_->Claim(brokers_.Index()));
  tls_errors_.Take();  // a reason left by an earlier failure is not this attempt's
  NewClient();
  if (stopped_ || loop_.Halted()) return;
  if (!session_.TlsSetupError().empty()) {
    GiveUpOrRetry(session_.TlsSetupError(), true);
    return;
  }
  std::string why;
  switch (session_.Dial(mosq_, loop_.WakeFd(), stopped_, &why)) {
    case MqttSession::Dialed::kStopped:
      return;
    case MqttSession::Dialed::kTlsFailed:
      TlsFailed();
      return;
    case MqttSession::Dialed::kFailed:
      sink_->OnConnectFailed(0, why);
      log_.Outage(why.c_str());
      WaitBeforeRetry();
      return;
    case MqttSession::Dialed::kOpened:
      break;
  }
  have_socket_ = true;
  int64_t now = SteadyNs();
  session_.Opened(now);
  keep_alive_.Opened(now);
}

// A TLS handshake that cannot work (TlsErrorLog::CannotWork), before this transport ever had
// a session, stops connecting and the owner of the instance hears why; anything else is
// retried, never in clear.
void MqttTransport::TlsFailed() {
  std::string why = tls_errors_.Take();
  GiveUpOrRetry(
      "TLS with " + brokers_.Name() + " failed" + (why.empty() ? std::string() : ": " + why),
      TlsErrorLog::CannotWork(why));
}

void MqttTransport::GiveUpOrRetry(const std::string& why, bool cannot_work) {
  if (session_.GivesUp(cannot_work)) {
    Fatal(why + "; nothing was sent to it in clear");
    return;
  }
  sink_->OnConnectFailed(0, why);
  log_.Outage(why.c_str());
  WaitBeforeRetry();
}

void MqttTransport::DropConnection(const char* why) {
  have_socket_ = false;
  ConnectionGone();
  sink_->OnConnectFailed(0, why);
  log_.Outage(why);
  // The next client replaces this one, and closes its socket.
  WaitBeforeRetry();
}

// Connecting stops for good; says so once. The instance is told by the network loop, outside
// the token.
void MqttTransport::Fatal(const std::string& why) {
  if (loop_.Halt(why)) log_.Fatal(why);
}

// After an attempt that failed or a link that was lost; the next attempt goes to the next
// broker in turn.
void MqttTransport::WaitBeforeRetry() {
  NextBroker();
  retry_.Wait();
}

void MqttTransport::OnConnect(int rc, int flags) {
  session_.Answered();
  if (rc != 0) {
    // The broker refused us (bad login, not authorised): say why, keep retrying.
    sink_->OnConnectFailed(rc, mosquitto_reason_string(rc));
    log_.Outage(mosquitto_reason_string(rc));
    return;
  }
  // The broker kept what was written for us while we were away: it arrives before a marker
  // of ours that the broker queues behind it, and everything that does is judged as such
  // (away_marker.h). The subscriptions wait for the marker.
  bool kept = session_.Kept() && (flags & 1) != 0;
  if (spares_) spares_->SessionOn(brokers_.Index());
  {
    telvane::MutexLock lock(out_mu_);
    window_.Clear();
    connected_ = true;
    away_ = kept && marker_.Send(mosq_, SteadyNs());
  }
  log_.Connected();
  session_.Up();
  sink_->OnConnected();
  if (kept) sink_->OnSessionKept();
  std::optional<size_t> replayed;
  {
    telvane::MutexLock lock(out_mu_);
    if (!away_) replayed = SubscribeAll();
  }
  if (replayed) sink_->OnReplayed(*replayed);
}

void MqttTransport::HandOver(std::vector<HeldMessage> messages) {
  for (const auto& m : messages) {
    sink_->OnMessage(m.topic, m.payload, Delivery::kAway, m.retained, m.stamp);
  }
}

void MqttTransport::OnDisconnect(int rc) {
  if (!stopped_ && rc == MOSQ_ERR_KEEPALIVE) {
    log_.Outage("the broker stopped answering (no reply to a ping)");
  } else if (!stopped_ && rc != 0 && session_.WasAnswered()) {
    // Only a connection that the broker answered was lost; of an attempt that failed before
    // (refused, reset), the loop says why, in the socket's own words.
    log_.Outage("connection lost");
  }
  ConnectionGone();
}

void MqttTransport::ConnectionGone() {
  bool was_up;
  {
    telvane::MutexLock lock(out_mu_);
    was_up = connected_.exchange(false);
    window_.Clear();
    barrier_.Clear();
    EndAway();
  }
  acked_cv_.NotifyAll();
  if (was_up) sink_->OnDisconnected();
}

void MqttTransport::SetCallbacks(mosquitto* client) {
  // Only for TLS: with a log callback set, libmosquitto formats a line for every packet it
  // sends or reads, and only TLS failures say anything we use.
  if (session_.UsesTls()) mosquitto_log_callback_set(client, &MqttTransport::OnLogThunk);
  mosquitto_connect_v5_callback_set(client, &MqttTransport::OnConnectThunk);
  mosquitto_disconnect_v5_callback_set(client, &MqttTransport::OnDisconnectThunk);
  mosquitto_message_v5_callback_set(client, &MqttTransport::OnMessageThunk);
  mosquitto_publish_v5_callback_set(client, &MqttTransport::OnPublishThunk);
  mosquitto_subscribe_v5_callback_set(client, &MqttTransport::OnSubscribeThunk);
  mosquitto_unsubscribe_v5_callback_set(client, &MqttTransport::OnUnsubscribeThunk);
}

// libmosquitto calls back from the mosquitto_loop_* calls, made with the token held, which
// the analysis cannot see (its log callback also from elsewhere: TlsErrorLog has its own
// lock).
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
  static_cast<MqttTransport*>(self)->tls_errors_.OnLog(level, text);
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
