// MQTT 5 over libmosquitto: QoS 1 publishes stamped with user properties, No Local and Retain
// As Published subscriptions, a retained will, automatic reconnection that renews the
// subscriptions, and TCP_NODELAY (with QoS 1 and Nagle's algorithm a round trip through the
// broker takes about 90 ms instead of a fraction of one).
//
// Internal to the store: MakeMqttTransport (transport.h) makes one.
//
// Its parts, each file opening with its own rules: mqtt_transport.cpp (start and stop),
// mqtt_session.cpp (a client per connection, TLS, connecting to the brokers in turn),
// mqtt_loop.cpp (the network threads), mqtt_publish.cpp (publishing through the window, whose
// state is PublishWindow's, publish_window.h),
// mqtt_replay.cpp (subscriptions and the replay barrier, whose state is ReplayBarrier's,
// replay_barrier.h) and mqtt_properties.cpp (stamps as
// MQTT 5 properties).
//
// Threads: as Transport says (transport.h). Which lock guards what is written on the members
// below and checked by clang (the clang-tsa build). Lock order: loop_mu_ (the loop token)
// before out_mu_, and out_mu_ before libmosquitto's own locks and before the sink's.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kessa/settings.h"
#include "publish_window.h"
#include "replay_barrier.h"
#include "telvane/mutex.h"
#include "transport.h"

namespace kessa {

class MqttTransport : public Transport {
 public:
  MqttTransport(const Settings& settings, bool report);
  ~MqttTransport() override;
  bool KeepSession(const std::string& client_id, uint32_t expiry_s) override;
  void Start(TransportSink* sink, std::optional<Will> will) override;
  void Subscribe(const std::string& filter) override;
  bool Publish(const std::string& topic, const std::string& payload, bool retain,
               const Stamp& stamp, int qos) override;
  void Push() override;
  bool IsConnected() const override { return connected_; }
  bool Drains() const override { return true; }
  void SetLinkUp(bool) override {}
  void Stop() override;

 private:
  using Outgoing = PublishWindow::Outgoing;

  // Sessions (mqtt_session.cpp).
  void NewClient() REQUIRES(loop_mu_) EXCLUDES(out_mu_);
  mosquitto* MakeClient() REQUIRES(loop_mu_);
  void Connect() REQUIRES(loop_mu_);
  void TlsFailed() REQUIRES(loop_mu_);
  void GiveUpOrRetry(const std::string& why, bool cannot_work) REQUIRES(loop_mu_);
  void DropConnection(const char* why) REQUIRES(loop_mu_);
  void Fatal(const std::string& why) REQUIRES(loop_mu_);
  void WaitUntilStopped();
  void OnLog(int level, const char* text);
  std::string TakeTlsError();
  static bool PeerTookConnection(int fd);
  void WaitBeforeRetry() REQUIRES(loop_mu_);
  void OnConnect(int rc, int flags) REQUIRES(loop_mu_);
  void OnDisconnect(int rc) REQUIRES(loop_mu_);
  void ConnectionGone() REQUIRES(loop_mu_);

  // libmosquitto's callbacks (mqtt_session.cpp).
  static void OnConnectThunk(mosquitto*, void* self, int rc, int, const mosquitto_property*);
  static void OnDisconnectThunk(mosquitto*, void* self, int rc, const mosquitto_property*);
  static void OnLogThunk(mosquitto*, void* self, int level, const char* text);
  static void OnMessageThunk(mosquitto*, void* self, const mosquitto_message* msg,
                             const mosquitto_property* props);
  static void OnPublishThunk(mosquitto*, void* self, int mid, int reason,
                             const mosquitto_property*);
  static void OnSubscribeThunk(mosquitto*, void* self, int mid, int count, const int* granted,
                               const mosquitto_property*);
  static void OnUnsubscribeThunk(mosquitto*, void* self, int mid, const mosquitto_property*);

  // The network loop (mqtt_loop.cpp).
  void Work(bool standby);
  int WaitMs() REQUIRES(loop_mu_);
  short WaitForSocket(int fd, bool want_write, int timeout_ms);
  void Service(short revents) REQUIRES(loop_mu_);
  void Wake();
  void DrainWatched();
  bool WaitForStall();

  // The publish window (mqtt_publish.cpp).
  void Send(const std::string& topic, const Outgoing& out) REQUIRES(out_mu_);
  int WriteBatch(int packets) REQUIRES(loop_mu_);
  void OnPublished(int mid, int reason);
  void Refused(const std::string& topic, const char* what, const char* why) REQUIRES(out_mu_);

  // Subscriptions and the replay barrier (mqtt_replay.cpp).
  static constexpr const char* kBarrierFilter = "kessa-barrier/never-subscribed";
  void SubscribeWithBarrier(const std::string& filter) REQUIRES(out_mu_);
  void OnSubscribed(int mid, int count, const int* granted);
  void OnBarrier(int mid);
  // Renews every subscription, each with its barrier; with nothing to replay, the count of
  // filters that the caller reports as replayed once it lets go of out_mu_.
  std::optional<size_t> SubscribeAll() REQUIRES(out_mu_);
  // The away marker of a kept session: subscribed and published (false: it could not be
  // queued), said again, done with.
  static constexpr const char* kMarkerPrefix = "kessa-barrier/";
  static constexpr int64_t kMarkerResendNs = 2'000'000'000;
  bool SendAwayMarker() REQUIRES(out_mu_);
  bool PublishAwayMarker() REQUIRES(out_mu_);
  void ResendAwayMarker() EXCLUDES(out_mu_);
  void EndAway() REQUIRES(out_mu_);
  // Whether `mid` is the marker's SUBSCRIBE or PUBLISH; a refusal ends the away phase.
  bool MarkerRefused(int mid, int reason) EXCLUDES(out_mu_);
  void OnMessage(const mosquitto_message* msg, const mosquitto_property* props);

  // Life (mqtt_transport.cpp).
  void AwaitAcknowledgements() EXCLUDES(out_mu_, loop_mu_);
  void ReportOutage(const char* why);

  // Shared by the parts.
  void NextBroker() REQUIRES(loop_mu_) { broker_ = (broker_ + 1) % brokers_.size(); }

  // The broker in use (or tried), for messages.
  std::string BrokerName() const { return settings_.DescribeBroker(brokers_[broker_]); }

  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  static const char* Why(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  }

  // Retained values the broker may send us before we acknowledge any: a table's replay fits
  // in it, so it arrives ahead of the barrier (see mqtt_replay.cpp).
  static constexpr int kReceiveMaximum = 4096;
  // Seconds without a message from the broker before we ping it; with no answer for as long
  // again the link is given up (a frozen broker is noticed within twice this). The broker
  // sends our will 1.5 times this long after a link that died without a word. libmosquitto
  // takes nothing shorter.
  static constexpr int kKeepAlive = 5;

  // A listener running longer than this lets the standby thread read meanwhile.
  static constexpr int64_t kStallNs = 20'000'000;
  // The standby sleeps for good after this long without a listener.
  static constexpr int64_t kIdleNs = 200'000'000;
  // The network thread's pace while a connection awaits its CONNACK, or after a ping that
  // WaitMs did not see.
  static constexpr int kLoopTimeoutMs = 1000;
  // A broker that takes a connection and does not answer CONNECT within this is given up on
  // and tried again (it may be hung, or not a broker at all).
  static constexpr int64_t kConnackTimeoutNs = 3'000'000'000;
  // How long Stop waits for the broker's acknowledgements.
  static constexpr std::chrono::seconds kStopGrace{1};

  Settings settings_;
  const std::vector<BrokerAddress> brokers_;  // settings_.Brokers(), never empty
  // The broker in use or tried next; written with loop_mu_ held, read for messages anywhere.
  std::atomic<size_t> broker_{0};
  const bool report_;              // outages and refusals go to stderr
  const int wake_fd_;              // an eventfd semaphore: each Wake() ends one WaitForSocket
  TransportSink* sink_ = nullptr;  // set before the threads start
  std::optional<Will> will_;       // set before the threads start
  // A session the broker keeps for us (see KeepSession), set before the threads start; an
  // empty id: a clean session on every connection.
  std::string session_id_;
  uint32_t session_expiry_s_ = 0;
  std::thread reader_;  // see Work
  std::thread standby_;
  telvane::Mutex retry_mu_;
  telvane::CondVar retry_cv_;

  // The loop token: every libmosquitto call that reads or connects is made with it held.
  telvane::Mutex loop_mu_ ACQUIRED_BEFORE(out_mu_);
  bool have_socket_ GUARDED_BY(loop_mu_) = false;
  bool session_up_ GUARDED_BY(loop_mu_) = false;      // OnConnected was called, not yet undone
  bool ever_connected_ GUARDED_BY(loop_mu_) = false;  // a session was up at least once
  int64_t connect_started_ns_ GUARDED_BY(loop_mu_) = 0;
  // When libmosquitto last read from the socket and last wrote to it, on this connection
  // (see WaitMs).
  int64_t library_read_ns_ GUARDED_BY(loop_mu_) = 0;
  int64_t library_wrote_ns_ GUARDED_BY(loop_mu_) = 0;
  // A pass's output (acknowledgements) waits for the answers of the listeners it started.
  bool held_output_ GUARDED_BY(loop_mu_) = false;
  // The broker answered this connection's CONNECT, either way.
  bool answered_ GUARDED_BY(loop_mu_) = false;
  // Why the current client has no TLS, if it should have.
  std::string tls_setup_error_ GUARDED_BY(loop_mu_);
  std::string fatal_why_;  // written once, before fatal_ is set

  telvane::Mutex tls_error_mu_;
  // OpenSSL's reason for the last TLS failure, until taken.
  std::string tls_error_ GUARDED_BY(tls_error_mu_);

  telvane::Mutex watch_mu_;
  telvane::CondVar watch_cv_;
  // A listener batch runs since then; 0 when none.
  int64_t drain_started_ns_ GUARDED_BY(watch_mu_) = 0;
  int64_t last_drain_ns_ GUARDED_BY(watch_mu_) = 0;
  bool standby_asleep_ GUARDED_BY(watch_mu_) = false;

  // Taken before libmosquitto's own locks and before the sink's.
  telvane::Mutex out_mu_;
  // Replaced between connections with both out_mu_ and loop_mu_ held, so read with either;
  // the analysis has no word for that, so it is not annotated.
  mosquitto* mosq_ = nullptr;
  ReplayBarrier barrier_ GUARDED_BY(out_mu_);
  PublishWindow window_ GUARDED_BY(out_mu_);
  // The broker kept our session on this connection and our marker has not come back yet:
  // every message is one it kept while we were away (Delivery::kAway). Written with out_mu_
  // held, read by the network thread that hears the messages.
  std::atomic<bool> away_{false};
  // kMarkerPrefix and the session's client id; set before Start, read-only after.
  std::string marker_topic_;
  std::string marker_payload_ GUARDED_BY(out_mu_);  // this connection's own marker
  uint64_t markers_ GUARDED_BY(out_mu_) = 0;        // connections that sent one
  int marker_subscribe_mid_ GUARDED_BY(out_mu_) = 0;
  int marker_publish_mid_ GUARDED_BY(out_mu_) = 0;
  int64_t marker_sent_ns_ GUARDED_BY(out_mu_) = 0;
  std::set<std::string> refusals_reported_ GUARDED_BY(out_mu_);
  telvane::CondVar acked_cv_;  // window_ shrank, or the link went
  std::atomic<bool> connected_{false};
  std::atomic<int> queued_since_push_{0};  // publishes handed to libmosquitto since Push
  std::atomic<bool> stopping_{false};      // Stop was called
  std::atomic<bool> stopped_{false};       // and the threads are to end
  std::atomic<bool> fatal_{false};
  std::atomic<bool> fatal_told_{false};
  std::atomic<bool> reported_outage_{false};
};

}  // namespace kessa
