// MQTT 5 over libmosquitto: QoS 1 publishes stamped with user properties, No Local and Retain
// As Published subscriptions, a retained will, automatic reconnection that renews the
// subscriptions, and TCP_NODELAY (with QoS 1 and Nagle's algorithm a round trip through the
// broker takes about 90 ms instead of a fraction of one).
//
// Internal to the store: MakeMqttTransport (transport.h) makes one.
//
// MqttTransport is the façade and the wiring: the Transport calls, the two locks, the link's
// state, and libmosquitto's callbacks. Its parts each own their state and open with their own
// rules:
//   - MqttSession, BrokerTurn, OutageLog, TlsErrorLog, RetryPause (mqtt_session.h): making a
//     client, TLS, connecting to the brokers in turn, the verdict on a failure, the retry's
//     pause, the CONNACK's deadline, what is said on stderr;
//   - NetworkLoop and StallWatch (network_loop.h): the reader and standby threads, the wake
//     eventfd, the stall watch; KeepAliveClock (keep_alive_clock.h): how long a pass may sleep;
//   - PublishWindow (publish_window.h): QoS 1 publishes in flight and waiting;
//   - ReplayBarrier (replay_barrier.h) and AwayMarker (away_marker.h): which message is a
//     replay, and which was kept for us while we were away;
//   - stamps as MQTT 5 properties (mqtt_properties.h);
//   - FailoverSessions (failover_sessions.h): with several brokers, the session kept on each
//     one not in use, and what those hand over that the owner never heard.
// The wiring is in mqtt_transport.cpp (start and stop), mqtt_connection.cpp (a connection
// made, up and gone: a connection to a broker comes up in OnConnect, and the transport fails
// over to the next broker in NextBroker), mqtt_loop.cpp (a pass over the socket),
// mqtt_publish.cpp (publishing through the window) and mqtt_replay.cpp (subscriptions,
// barriers and the marker).
//
// Threads: as Transport says (transport.h). Which lock guards what is written on the members
// below and checked by clang (the clang-tsa build). Lock order: loop_mu_ (the loop token)
// before out_mu_, and out_mu_ before libmosquitto's own locks and before the sink's. The
// parts' own locks are taken last, under any of these, and nothing is taken under them.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "away_marker.h"
#include "failover_sessions.h"
#include "keep_alive_clock.h"
#include "kessa/settings.h"
#include "mqtt_session.h"
#include "network_loop.h"
#include "publish_window.h"
#include "replay_barrier.h"
#include "telvane/mutex.h"
#include "transport.h"

namespace kessa {

class MqttTransport : public Transport, private NetworkLoop::Link {
 public:
  MqttTransport(const Settings& settings, bool report);
  ~MqttTransport() override;
  bool KeepSession(const std::string& client_id, uint32_t expiry_s) override;
  void Start(TransportSink* sink, std::optional<Will> will) override;
  void NoClientWrites(const std::string& topic) override EXCLUDES(owner_only_mu_);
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

  // A connection made, up and gone (mqtt_connection.cpp).
  void NewClient() REQUIRES(loop_mu_) EXCLUDES(out_mu_);
  void Connect() REQUIRES(loop_mu_);
  void TlsFailed() REQUIRES(loop_mu_);
  void GiveUpOrRetry(const std::string& why, bool cannot_work) REQUIRES(loop_mu_);
  void DropConnection(const char* why) REQUIRES(loop_mu_);
  void Fatal(const std::string& why) REQUIRES(loop_mu_);
  void WaitBeforeRetry() REQUIRES(loop_mu_);
  // The one place where the transport moves to the next broker of the list.
  void NextBroker() REQUIRES(loop_mu_) { brokers_.Next(); }
  void OnConnect(int rc, int flags) REQUIRES(loop_mu_);
  // Writes the other brokers of the list kept for us and we never heard, as made while away.
  void HandOver(std::vector<HeldMessage> messages) REQUIRES(loop_mu_);
  void OnDisconnect(int rc) REQUIRES(loop_mu_);
  void ConnectionGone() REQUIRES(loop_mu_);

  // libmosquitto's callbacks (mqtt_connection.cpp).
  void SetCallbacks(mosquitto* client) REQUIRES(loop_mu_);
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

  // A pass of the network loop (mqtt_loop.cpp).
  bool Prepare(NetworkLoop::Wait* wait) override EXCLUDES(loop_mu_);
  void Serve(short revents) override EXCLUDES(loop_mu_);
  void Finish() override EXCLUDES(loop_mu_, out_mu_);
  void Service(short revents) REQUIRES(loop_mu_);

  // The publish window (mqtt_publish.cpp).
  void Send(const std::string& topic, const Outgoing& out) REQUIRES(out_mu_);
  int WriteBatch(int packets) REQUIRES(loop_mu_);
  void OnPublished(int mid, int reason);

  // Subscriptions, the replay barrier and the away marker (mqtt_replay.cpp).
  static constexpr const char* kBarrierFilter = "kessa-barrier/never-subscribed";
  void SubscribeWithBarrier(const std::string& filter) REQUIRES(out_mu_);
  void OnSubscribed(int mid, int count, const int* granted);
  void OnBarrier(int mid);
  // Renews every subscription, each with its barrier; with nothing to replay, the count of
  // filters that the caller reports as replayed once it lets go of out_mu_.
  std::optional<size_t> SubscribeAll() REQUIRES(out_mu_);
  void ResendAwayMarker() EXCLUDES(out_mu_);
  void EndAway() REQUIRES(out_mu_);
  // Whether `mid` is the marker's SUBSCRIBE or PUBLISH; a refusal ends the away phase.
  bool MarkerRefused(int mid, int reason) EXCLUDES(out_mu_);
  // A message on a marker's topic: whether it was our marker's (never the sink's).
  bool OnMarker(std::string_view topic, std::string_view payload) EXCLUDES(out_mu_);
  void OnMessage(const mosquitto_message* msg, const mosquitto_property* props);

  // Life (mqtt_transport.cpp).
  void AwaitAcknowledgements() EXCLUDES(out_mu_, loop_mu_);

  // How long Stop waits for the broker's acknowledgements.
  static constexpr std::chrono::seconds kStopGrace{1};

  const Settings settings_;
  BrokerTurn brokers_;
  OutageLog log_;
  TlsErrorLog tls_errors_;
  std::atomic<bool> stopping_{false};  // Stop was called
  std::atomic<bool> stopped_{false};   // and the threads are to end
  RetryPause retry_{stopped_};
  NetworkLoop loop_{stopped_};
  TransportSink* sink_ = nullptr;  // set before the threads start
  // With a session kept and several brokers; set before Start (with owner_only_mu_ held),
  // read-only after.
  std::unique_ptr<FailoverSessions> spares_;
  // NoClientWrites' topics, for spares_ made after them.
  telvane::Mutex owner_only_mu_;
  std::vector<std::string> owner_only_ GUARDED_BY(owner_only_mu_);

  // The loop token: every libmosquitto call that reads or connects is made with it held.
  telvane::Mutex loop_mu_ ACQUIRED_BEFORE(out_mu_);
  MqttSession session_ GUARDED_BY(loop_mu_);
  KeepAliveClock keep_alive_ GUARDED_BY(loop_mu_);
  bool have_socket_ GUARDED_BY(loop_mu_) = false;
  // A pass's output (acknowledgements) waits for the answers of the listeners it started.
  bool held_output_ GUARDED_BY(loop_mu_) = false;

  // Taken before libmosquitto's own locks and before the sink's.
  telvane::Mutex out_mu_;
  // Replaced between connections with both out_mu_ and loop_mu_ held, so read with either;
  // the analysis has no word for that, so it is not annotated.
  mosquitto* mosq_ = nullptr;
  ReplayBarrier barrier_ GUARDED_BY(out_mu_);
  PublishWindow window_ GUARDED_BY(out_mu_);
  AwayMarker marker_ GUARDED_BY(out_mu_);
  telvane::CondVar acked_cv_;  // window_ shrank, or the link went
  // The broker kept our session on this connection and our marker has not come back yet:
  // every message is one it kept while we were away (Delivery::kAway). Written with out_mu_
  // held, read by the network thread that hears the messages.
  std::atomic<bool> away_{false};
  std::atomic<bool> connected_{false};
  std::atomic<int> queued_since_push_{0};  // publishes handed to libmosquitto since Push
};

}  // namespace kessa
