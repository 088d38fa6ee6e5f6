// The session part: making a client, opening its connection, the verdicts on failures, and
// what is said of them (mqtt_session.h has the rules).
#include "mqtt_session.h"

#include <mqtt_protocol.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "keep_alive_clock.h"
#include "mqtt_client.h"
#include "mqtt_properties.h"
#include "tcp_probe.h"

namespace kessa {

void OutageLog::Outage(const char* why) {
  if (!report_ || reported_outage_.exchange(true)) return;
  std::fprintf(stderr, "kessa: cannot reach broker %s: %s; working locally, retrying\n",
               brokers_.Name().c_str(), why);
}

void OutageLog::Connected() {
  if (reported_outage_.exchange(false)) {
    std::fprintf(stderr, "kessa: connected to %s\n", brokers_.Name().c_str());
  }
}

void OutageLog::Refused(const std::string& topic, const char* what, const char* why) {
  if (!report_) return;
  {
    telvane::MutexLock lock(mu_);
    if (!refusals_.insert(topic + '\n' + why).second) return;
  }
  std::fprintf(stderr, "kessa: the broker %s refused the %s '%s': %s\n", brokers_.Name().c_str(),
               what, topic.c_str(), why);
}

void OutageLog::Fatal(const std::string& why) {
  if (report_) std::fprintf(stderr, "kessa: %s\n", why.c_str());
}

void TlsErrorLog::OnLog(int level, const char* text) {
  if (level != MOSQ_LOG_ERR || std::strncmp(text, "OpenSSL Error", 13) != 0) return;
  const char* reason = std::strrchr(text, ':');
  telvane::MutexLock lock(mu_);
  if (reason_.empty()) reason_ = reason != nullptr ? reason + 1 : text;
}

std::string TlsErrorLog::Take() {
  telvane::MutexLock lock(mu_);
  return std::exchange(reason_, std::string());
}

bool TlsErrorLog::CannotWork(const std::string& reason) {
  for (const char* fatal :
       {"certificate verify failed", "wrong version number", "no certificate", "alert"}) {
    if (reason.find(fatal) != std::string::npos) return true;
  }
  return false;
}

void RetryPause::Wait() {
  telvane::MutexLock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kPauseNs);
  while (!stopped_) {
    if (!cv_.WaitUntil(mu_, deadline)) break;
  }
}

void RetryPause::Release() {
  telvane::MutexLock lock(mu_);
  cv_.NotifyAll();
}

void MqttSession::Keep(const std::string& client_id, uint32_t expiry_s) {
  client_id_ = client_id;
  expiry_s_ = expiry_s;
}

mosquitto* MqttSession::MakeClient(void* userdata) {
  ClientOptions options;
  options.client_id = client_id_;
  options.expiry_s = expiry_s_;
  options.keep_alive_s = KeepAliveClock::kSeconds;
  options.receive_maximum = kReceiveMaximum;
  mosquitto* m = NewClient(settings_, options, userdata, brokers_.Name(), &tls_setup_error_);
  // Publishes from several threads: libmosquitto then locks its own queues. Its socket pair
  // is never waited for; the transport's Push and Wake do that job. libmosquitto writes a byte
  // to that pair for every packet it queues, and only its own loop reads it back, one byte a
  // call: after 278 packets the pair is full and each later write fails at once (EAGAIN,
  // about 250 ns here). That is the cheapest form of a write that nothing public turns off:
  // a write the pair takes costs about 1 us, and draining it adds a poll and a read per byte.
  mosquitto_threaded_set(m, true);
  if (will_) {
    mosquitto_property* props = StampProperties(will_->stamp);
    if (mosquitto_will_set_v5(m, will_->topic.c_str(), static_cast<int>(will_->payload.size()),
                              will_->payload.data(), 1, true, props) != MOSQ_ERR_SUCCESS) {
      mosquitto_property_free_all(&props);
    }
  }
  return m;
}

MqttSession::Dialed MqttSession::Dial(mosquitto* client, int wake_fd,
                                      const std::atomic<bool>& stopped, std::string* why) {
  const BrokerAddress& broker = brokers_.Current();
  int rc;
  if (UsesTls()) {
    if (!TcpPeerAnswers(broker.host, broker.port, kConnackTimeoutNs, wake_fd, stopped, why)) {
      return stopped ? Dialed::kStopped : Dialed::kFailed;
    }
    // Blocking, and with the session's expiry if we keep one: MakeClient stored it.
    rc = mosquitto_connect_bind(client, broker.host.c_str(), broker.port, KeepAliveClock::kSeconds,
                                nullptr);
  } else {
    rc = mosquitto_connect_bind_async(client, broker.host.c_str(), broker.port,
                                      KeepAliveClock::kSeconds, nullptr);
  }
  if (rc == MOSQ_ERR_TLS) return Dialed::kTlsFailed;
  if (rc != MOSQ_ERR_SUCCESS) {
    *why = MosquittoWhy(rc);
    return Dialed::kFailed;
  }
  return Dialed::kOpened;
}

const char* MqttSession::ConnackMissed(int fd) {
  // Whether the TCP connection was ever taken by the peer.
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  bool taken =
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 || errno != ENOTCONN;
  return taken ? "the broker accepted the connection but never answered it"
               : "its address did not answer within 3 s";
}

}  // namespace kessa
