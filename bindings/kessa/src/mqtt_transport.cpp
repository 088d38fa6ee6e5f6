// MQTT 5 over libmosquitto: retained QoS 1 publishes, No Local subscriptions, automatic
// reconnection that renews the subscriptions, and TCP_NODELAY (with QoS 1 and Nagle's
// algorithm a round trip through the broker takes about 90 ms instead of a fraction of one).
//
// At most kWindow publishes await the broker's acknowledgement; later ones wait here, one per
// topic, the newest payload replacing an older one that was not sent yet and taking its turn
// after everything written before it. A retained topic is
// state, so nothing a client could see is lost, and a writer faster than the broker costs a
// bounded amount of memory instead of a queue that grows for as long as it writes.
//
// The network loop is our own thread rather than libmosquitto's: its loop does not retry a
// first connection that failed, and a broker that is not up yet is the common case here.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "transport.h"

namespace kessa {
namespace {

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

class MqttTransport : public Transport {
 public:
  explicit MqttTransport(const Settings& settings) : settings_(settings) {
    InitLibraryOnce();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    // Publishes from other threads are queued for the network thread, which a socket pair
    // wakes at once, instead of writing to the socket beside it.
    mosquitto_threaded_set(mosq_, true);
    if (!settings_.username.empty()) {
      mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                settings_.password.empty() ? nullptr : settings_.password.c_str());
    }
    if (settings_.kind == TransportKind::kMqtts) {
      if (!settings_.ca_file.empty()) {
        mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
      } else {
        mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      }
    }
    mosquitto_connect_v5_callback_set(mosq_, &MqttTransport::OnConnectThunk);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttTransport::OnDisconnectThunk);
    mosquitto_message_v5_callback_set(mosq_, &MqttTransport::OnMessageThunk);
    mosquitto_publish_v5_callback_set(mosq_, &MqttTransport::OnPublishThunk);
  }

  ~MqttTransport() override {
    Stop();
    mosquitto_destroy(mosq_);
  }

  void Start(TransportSink* sink) override {
    sink_ = sink;
    thread_ = std::thread([this] { Run(); });
  }

  void Subscribe(const std::string& filter) override {
    std::lock_guard<std::mutex> lock(mu_);
    filters_.push_back(filter);
    if (connected_) SubscribeOne(filter);
  }

  void Publish(const std::string& topic, const std::string& payload) override {
    if (!connected_) return;
    std::lock_guard<std::mutex> lock(out_mu_);
    if (in_flight_ < kWindow && waiting_order_.empty()) {
      Send(topic, payload);
      return;
    }
    // The newest write goes last, also when it replaces one that waits: a client that sees
    // it has then seen every other write made before it that was not replaced since. Kept in
    // the older place, a later write could overtake earlier ones to other topics.
    auto [it, added] = waiting_.try_emplace(topic, payload);
    if (!added) {
      it->second = payload;
      waiting_order_.erase(std::find(waiting_order_.begin(), waiting_order_.end(), topic));
    }
    waiting_order_.push_back(topic);
  }

  bool IsConnected() const override { return connected_; }
  bool SinkMayWait() const override { return true; }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      retry_cv_.notify_all();
    }
    mosquitto_disconnect(mosq_);
    if (thread_.joinable()) thread_.join();
    connected_ = false;
  }

 private:
  // Connects, runs the connection until it fails, and tries again every half second; a
  // restarted broker sees us again well within two seconds.
  void Run() {
    bool have_socket = false;
    while (!stopped_) {
      if (!have_socket) {
        int rc = mosquitto_connect_bind(mosq_, settings_.host.c_str(), settings_.port, 30, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
          ReportOutage(Why(rc));
          WaitBeforeRetry();
          continue;
        }
        have_socket = true;
      }
      // The timeout bounds how long Stop waits; publishes wake the loop at once.
      int rc = mosquitto_loop(mosq_, 100, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        have_socket = false;
        connected_ = false;
        if (stopped_) break;
        ReportOutage(Why(rc));
        WaitBeforeRetry();
      }
    }
  }

  static const char* Why(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  }

  void WaitBeforeRetry() {
    std::unique_lock<std::mutex> lock(mu_);
    retry_cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopped_.load(); });
  }

  static void OnConnectThunk(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    static_cast<MqttTransport*>(self)->OnConnect(rc);
  }
  static void OnDisconnectThunk(mosquitto*, void* self, int rc, const mosquitto_property*) {
    static_cast<MqttTransport*>(self)->OnDisconnect(rc);
  }
  static void OnMessageThunk(mosquitto*, void* self, const mosquitto_message* msg,
                             const mosquitto_property*) {
    static_cast<MqttTransport*>(self)->OnMessage(msg);
  }
  static void OnPublishThunk(mosquitto*, void* self, int, int, const mosquitto_property*) {
    static_cast<MqttTransport*>(self)->OnPublished();
  }

  // REQUIRES: out_mu_ held, so that publishes reach libmosquitto in the order they were made.
  void Send(const std::string& topic, const std::string& payload) {
    if (mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, true, nullptr) == MOSQ_ERR_SUCCESS) {
      ++in_flight_;
    }
  }

  void OnPublished() {
    std::lock_guard<std::mutex> lock(out_mu_);
    // A message sent before a reconnection may be acknowledged after the count was reset.
    if (in_flight_ > 0) --in_flight_;
    while (in_flight_ < kWindow && !waiting_order_.empty()) {
      auto it = waiting_.find(waiting_order_.front());
      Send(it->first, it->second);
      waiting_.erase(it);
      waiting_order_.pop_front();
    }
  }

  // A newer value from another client supersedes ours that has not left yet, as it does in
  // the instance's cache: sending ours now would overwrite theirs with an older state.
  void DropWaiting(const std::string& topic) {
    std::lock_guard<std::mutex> lock(out_mu_);
    if (waiting_.erase(topic) == 0) return;
    waiting_order_.erase(std::find(waiting_order_.begin(), waiting_order_.end(), topic));
  }

  // What waits from before a connection was lost is superseded: the sink republishes every
  // entry it wrote once connected.
  void ForgetWaiting() {
    std::lock_guard<std::mutex> lock(out_mu_);
    in_flight_ = 0;
    waiting_.clear();
    waiting_order_.clear();
  }

  void OnConnect(int rc) {
    if (rc != 0) {
      // The broker refused us (bad login, not authorised): say why, keep retrying.
      ReportOutage(mosquitto_reason_string(rc));
      return;
    }
    ForgetWaiting();
    {
      std::lock_guard<std::mutex> lock(mu_);
      connected_ = true;
      for (const auto& filter : filters_) SubscribeOne(filter);
    }
    if (reported_outage_.exchange(false)) {
      std::fprintf(stderr, "kessa: connected to %s\n", settings_.Describe().c_str());
    }
    sink_->OnConnected();
  }

  void OnDisconnect(int rc) {
    connected_ = false;
    if (!stopped_ && rc != 0) ReportOutage("connection lost");
  }

  void OnMessage(const mosquitto_message* msg) {
    std::string_view payload(static_cast<const char*>(msg->payload),
                             static_cast<size_t>(msg->payloadlen));
    if (!msg->retain) DropWaiting(msg->topic);
    sink_->OnMessage(msg->topic, payload, msg->retain);
  }

  void SubscribeOne(const std::string& filter) {
    mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), 1, MQTT_SUB_OPT_NO_LOCAL, nullptr);
  }

  // Once per outage, not once per retry: a missing broker must not flood the log.
  void ReportOutage(const char* why) {
    if (reported_outage_.exchange(true)) return;
    std::fprintf(stderr, "kessa: cannot reach broker %s: %s; working locally, retrying\n",
                 settings_.Describe().c_str(), why);
  }

  Settings settings_;
  mosquitto* mosq_ = nullptr;
  TransportSink* sink_ = nullptr;  // set before the network thread starts
  std::thread thread_;             // the network loop
  std::mutex mu_;                  // guards filters_ and the subscribe-on-connect step
  std::condition_variable retry_cv_;
  std::vector<std::string> filters_;
  // The broker's default receive maximum: more in flight would wait in libmosquitto instead,
  // where nothing coalesces.
  static constexpr int kWindow = 20;
  std::mutex out_mu_;  // guards the three below; taken before libmosquitto's own locks
  int in_flight_ = 0;
  std::unordered_map<std::string, std::string> waiting_;  // topic → newest payload
  std::deque<std::string> waiting_order_;                 // topics in last-written order
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> reported_outage_{false};
};

}  // namespace

std::unique_ptr<Transport> MakeMqttTransport(const Settings& settings) {
  return std::make_unique<MqttTransport>(settings);
}

}  // namespace kessa
