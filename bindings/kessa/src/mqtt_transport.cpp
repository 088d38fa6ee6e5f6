// The MQTT transport's life: made, started and stopped.
//
// Stop first waits, briefly, for the broker to acknowledge every QoS 1 publish handed over, so
// that a write made just before it is not lost with the link.
//
// Threads: Start once, before anything else. Stop from any thread but the network ones, which
// it joins (so never from a sink call); only its first call does anything.
#include "mqtt_transport.h"

#include <mqtt_protocol.h>

#include <chrono>
#include <mutex>  // std::call_once

namespace kessa {
namespace {

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

MqttTransport::MqttTransport(const Settings& settings, bool report)
    : settings_(settings),
      brokers_(settings_),
      log_(report, brokers_),
      session_(settings_, brokers_) {
  InitLibraryOnce();
}

MqttTransport::~MqttTransport() {
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

bool MqttTransport::KeepSession(const std::string& client_id, uint32_t expiry_s) {
  {
    telvane::MutexLock token(loop_mu_);
    session_.Keep(client_id, expiry_s);
  }
  if (brokers_.All().size() > 1) {
    telvane::MutexLock lock(owner_only_mu_);
    spares_ = std::make_unique<FailoverSessions>(settings_, brokers_.All(), client_id, expiry_s,
                                                 log_.Reports(), [this] { loop_.Wake(); });
    for (const auto& topic : owner_only_) spares_->NoClientWrites(topic);
  }
  telvane::MutexLock lock(out_mu_);
  marker_.SetClientId(client_id);
  return true;
}

void MqttTransport::NoClientWrites(const std::string& topic) {
  telvane::MutexLock lock(owner_only_mu_);
  owner_only_.push_back(topic);
  if (spares_) spares_->NoClientWrites(topic);
}

void MqttTransport::Start(TransportSink* sink, std::optional<Will> will) {
  sink_ = sink;
  {
    telvane::MutexLock token(loop_mu_);
    session_.SetWill(std::move(will));
  }
  if (spares_) spares_->Start(brokers_.Index());
  loop_.Start(this, sink);
}

void MqttTransport::Stop() {
  if (stopping_.exchange(true)) return;
  if (spares_) spares_->Stop();
  AwaitAcknowledgements();
  stopped_ = true;
  // A thread that waits for a peer to take its connection (TcpPeerAnswers) or for the socket
  // looks at stopped_ now: the token it holds meanwhile is taken below.
  loop_.Wake();
  loop_.Wake();
  retry_.Release();
  loop_.Release();
  {
    // A normal disconnect would cancel the will; ours says we are gone. A session ends with
    // us: nobody will come back for what the broker would keep in it.
    telvane::MutexLock lock(out_mu_);
    if (mosq_ != nullptr) {
      mosquitto_property* props = nullptr;
      if (!marker_.Topic().empty()) {  // a session kept for us
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0);
      }
      mosquitto_disconnect_v5(mosq_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, props);
      mosquitto_property_free_all(&props);
    }
  }
  {
    // Out with the DISCONNECT before the threads end.
    telvane::MutexLock token(loop_mu_);
    if (have_socket_) mosquitto_loop_write(mosq_, 1);
  }
  // One wake-up for each thread that may wait (a semaphore: each takes one).
  loop_.Wake();
  loop_.Wake();
  loop_.Join();
  {
    telvane::MutexLock token(loop_mu_);
    ConnectionGone();
  }
}

// Until every QoS 1 publish handed over has been acknowledged, the link is lost, or
// kStopGrace has passed (a broker that takes publishes and never answers them must not hold
// up Stop).
void MqttTransport::AwaitAcknowledgements() {
  if (!connected_) return;
  Push();  // what waits for the network thread leaves now
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  telvane::MutexLock lock(out_mu_);
  while (connected_ && !window_.Empty()) {
    if (!acked_cv_.WaitUntil(out_mu_, deadline)) break;
  }
}

std::unique_ptr<Transport> MakeMqttTransport(const Settings& settings, bool report) {
  return std::make_unique<MqttTransport>(settings, report);
}

}  // namespace kessa
