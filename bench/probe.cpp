/*
 * Runs a libmosquitto client whose network thread reports back through static callbacks that get
 * the object as their user pointer. The constructor starts the connection, a successful CONNACK
 * triggers the subscription, and the SUBACK releases WaitSubscribed. Publish and the publish
 * callback each advance a counter under one mutex, and their difference lets a caller bound what
 * is in flight.
 */
#include "probe.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <time.h>

#include <cstdlib>
#include <vector>

namespace telvane_bench {

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so the product is computed in 64 bits.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Login Login::FromEnv(const char* name) {
  Login login;
  const char* given = std::getenv(name);
  if (given != nullptr) {
    std::string text = given;
    size_t colon = text.find(':');
    // Splits at the first colon only: "bench:a:b" gives user "bench" and password "a:b". Without a
    // colon, npos makes the whole text the user.
    login.user = text.substr(0, colon);
    if (colon != std::string::npos) login.password = text.substr(colon + 1);
  }
  if (const char* ca = std::getenv("TELVANE_BENCH_CAFILE")) login.ca_file = ca;
  return login;
}

Probe::Probe(const std::string& host, int port, std::vector<std::string> filters,
             OnMessage on_message, const Login& login)
    : filters_(std::move(filters)), on_message_(std::move(on_message)) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(nullptr, true, this);
  if (!login.user.empty()) {
    mosquitto_username_pw_set(mosq_, login.user.c_str(), login.password.c_str());
  }
  if (!login.ca_file.empty())
    mosquitto_tls_set(mosq_, login.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // Callbacks are in place before the network thread starts, so even the first CONNACK finds its
  // handler.
  mosquitto_connect_callback_set(mosq_, &Probe::Connected);
  mosquitto_subscribe_callback_set(mosq_, &Probe::Subscribed);
  mosquitto_message_callback_set(mosq_, &Probe::Message);
  mosquitto_publish_callback_set(mosq_, &Probe::Published);
  mosquitto_connect(mosq_, host.c_str(), port, 30);
  mosquitto_loop_start(mosq_);
}

Probe::~Probe() {
  // The unforced stop joins the network thread, which ends because of the disconnect before it;
  // only then can the handle and the members the callbacks use go away.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void Probe::Connected(mosquitto* m, void* self_ptr, int rc) {
  auto* self = static_cast<Probe*>(self_ptr);
  if (rc != 0) return;
  // With nothing to subscribe no SUBACK will come, so being connected counts as subscribed.
  if (self->filters_.empty()) {
    std::lock_guard lock(self->mu_);
    self->subscribed_ = true;
    self->cv_.notify_all();
    return;
  }
  // No Local, as the store and the console subscribe: a client never hears its own writes.
  std::vector<char*> filters;
  for (auto& filter : self->filters_) filters.push_back(filter.data());
  mosquitto_subscribe_multiple(m, nullptr, static_cast<int>(filters.size()), filters.data(), 1,
                               MQTT_SUB_OPT_NO_LOCAL, nullptr);
}

void Probe::Subscribed(mosquitto*, void* self_ptr, int, int, const int*) {
  auto* self = static_cast<Probe*>(self_ptr);
  std::lock_guard lock(self->mu_);
  self->subscribed_ = true;
  self->cv_.notify_all();
}

void Probe::Message(mosquitto*, void* self_ptr, const mosquitto_message* msg) {
  // Taken first, so that copying the payload does not count in the arrival time.
  int64_t t = NowNs();
  auto* self = static_cast<Probe*>(self_ptr);
  if (msg->retain) return;  // a replay on subscribing is no answer to anything we measure
  // Called without holding the mutex, so the callback may itself call Publish.
  self->on_message_(
      msg->topic,
      std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)), t);
}

void Probe::Published(mosquitto*, void* self_ptr, int) {
  auto* self = static_cast<Probe*>(self_ptr);
  std::lock_guard lock(self->mu_);
  ++self->acknowledged_;
  self->cv_.notify_all();
}

bool Probe::WaitSubscribed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return subscribed_; });
}

void Probe::Publish(const std::string& topic, const std::string& payload, bool retain, int qos) {
  {
    std::lock_guard lock(mu_);
    // Counted before the send, since the network thread may run Published before the call below
    // returns.
    ++published_;
  }
  mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                       payload.data(), qos, retain, nullptr);
}

void Probe::WaitUnacknowledgedAtMost(long limit) {
  std::unique_lock lock(mu_);
  // With 5 published and 3 acknowledged, a limit of 2 returns at once and a limit of 1 waits for
  // one more.
  cv_.wait(lock, [&] { return published_ - acknowledged_ <= limit; });
}

}  // namespace telvane_bench
