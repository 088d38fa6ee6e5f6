#include "raw_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>

namespace testing_support {

namespace {

// Lives on the stack of RetainedSnapshot. `filter` is set before the network thread starts and
// then only read, so it needs no lock; `mu` guards `retained` and `done`.
struct SnapshotState {
  std::string filter;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> retained;
  bool done = false;
};

}  // namespace

std::map<std::string, std::string> RetainedSnapshot(int port, const std::string& filter,
                                                    const std::string& username,
                                                    const std::string& password) {
  mosquitto_lib_init();
  SnapshotState state;
  state.filter = filter;
  // Without a client id of its own, each client gets a distinct one, so clients connected at the
  // same time do not take over each other's session.
  mosquitto* m = mosquitto_new(nullptr, true, &state);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // The broker then sends the whole replay at once, ahead of the UNSUBACK.
  mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM, 65535);
  if (!username.empty()) {
    mosquitto_username_pw_set(m, username.c_str(), password.empty() ? nullptr : password.c_str());
  }
  mosquitto_connect_v5_callback_set(
      m, [](mosquitto* m, void* obj, int rc, int, const mosquitto_property*) {
        auto* s = static_cast<SnapshotState*>(obj);
        // After a refusal nothing is sent, so no UNSUBACK comes and the snapshot ends empty at the
        // timeout.
        if (rc != 0) return;
        // The order of these two requests is what makes the snapshot complete: the other way
        // round, the UNSUBACK could come before the replay. The second topic has no subscription,
        // so removing it changes nothing but is still answered.
        mosquitto_subscribe_v5(m, nullptr, s->filter.c_str(), 1, 0, nullptr);
        mosquitto_unsubscribe_v5(m, nullptr, "snapshot/barrier/never-subscribed", nullptr);
      });
  mosquitto_message_v5_callback_set(
      m, [](mosquitto*, void* obj, const mosquitto_message* msg, const mosquitto_property*) {
        auto* s = static_cast<SnapshotState*>(obj);
        std::lock_guard<std::mutex> lock(s->mu);
        // The broker clears the retain flag on messages it forwards live to this subscription, so
        // the flag picks out the replay. Whatever comes after the barrier is dropped too.
        if (s->done || !msg->retain) return;
        s->retained[msg->topic] = std::string(static_cast<const char*>(msg->payload),
                                              static_cast<size_t>(msg->payloadlen));
      });
  mosquitto_unsubscribe_v5_callback_set(m,
                                        [](mosquitto*, void* obj, int, const mosquitto_property*) {
                                          auto* s = static_cast<SnapshotState*>(obj);
                                          {
                                            std::lock_guard<std::mutex> lock(s->mu);
                                            s->done = true;
                                          }
                                          s->cv.notify_all();
                                        });
  mosquitto_connect_async(m, "127.0.0.1", port, 30);
  mosquitto_loop_start(m);
  std::map<std::string, std::string> result;
  {
    std::unique_lock<std::mutex> lock(state.mu);
    // On a timeout a partly received replay is thrown away: three topics without the UNSUBACK give
    // an empty map, not three entries.
    if (state.cv.wait_for(lock, std::chrono::seconds(10), [&] { return state.done; })) {
      result = state.retained;
    }
  }
  // loop_stop without force joins the network thread, which ends only after a disconnect, so this
  // call must come first. After the join no callback can reach `state`, and the handle can be
  // destroyed.
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  return result;
}

RawClient::RawClient(int port, const std::string& filter, const std::string& username,
                     const std::string& password, bool no_local)
    : filter_(filter), no_local_(no_local) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(nullptr, true, this);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Sends small packets at once instead of letting TCP hold them back to join them with later
  // ones.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  if (!username.empty()) {
    mosquitto_username_pw_set(mosq_, username.c_str(),
                              password.empty() ? nullptr : password.c_str());
  }
  mosquitto_connect_callback_set(mosq_, &RawClient::OnConnect);
  mosquitto_message_v5_callback_set(mosq_, &RawClient::OnMessage);
  mosquitto_publish_callback_set(mosq_, &RawClient::OnPublish);
  mosquitto_subscribe_callback_set(mosq_, &RawClient::OnSubscribe);
  mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
  // Comes last because callbacks may run on the other thread from here on. The constructor returns
  // without waiting for the connection; WaitConnected does that.
  mosquitto_loop_start(mosq_);
}

RawClient::~RawClient() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void RawClient::OnConnect(mosquitto* m, void* self_ptr, int rc) {
  auto* self = static_cast<RawClient*>(self_ptr);
  // Subscribing in the callback makes a reconnect subscribe again, as the earlier session's
  // subscription is not kept. With an empty filter the client only publishes.
  if (rc == 0 && !self->filter_.empty()) {
    mosquitto_subscribe_v5(m, nullptr, self->filter_.c_str(), 1,
                           self->no_local_ ? MQTT_SUB_OPT_NO_LOCAL : 0, nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->connect_rc_ = rc;
  }
  self->cv_.notify_all();
}

// Marks that the broker has answered, without judging the granted codes.
void RawClient::OnSubscribe(mosquitto*, void* self_ptr, int, int, const int*) {
  auto* self = static_cast<RawClient*>(self_ptr);
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->subscribed_ = true;
  }
  self->cv_.notify_all();
}

void RawClient::OnMessage(mosquitto*, void* self_ptr, const mosquitto_message* msg,
                          const mosquitto_property* props) {
  auto* self = static_cast<RawClient*>(self_ptr);
  UserProperties properties;
  for (const mosquitto_property* p = props; p != nullptr; p = mosquitto_property_next(p)) {
    char* name = nullptr;
    char* value = nullptr;
    if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false)) {
      properties.emplace_back(name, value);
    }
    // The library allocates both strings for the caller. If the lookup found nothing they are
    // still null, which free accepts.
    free(name);
    free(value);
  }
  {
    // Properties, payload and count change under one lock, so a thread that WaitFor wakes for this
    // message also finds its properties and count in place.
    std::lock_guard<std::mutex> lock(self->mu_);
    self->last_properties_[msg->topic] = std::move(properties);
    self->last_[msg->topic] =
        std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    ++self->count_[msg->topic];
  }
  self->cv_.notify_all();
}

// Publishes here use QoS 1, for which the library makes this call once the broker's
// acknowledgement is in.
void RawClient::OnPublish(mosquitto*, void* self_ptr, int) {
  auto* self = static_cast<RawClient*>(self_ptr);
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    ++self->acknowledged_;
  }
  self->cv_.notify_all();
}

bool RawClient::WaitUnacknowledgedAtMost(int limit, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // With 120 published, 100 acknowledged and a limit of 20, the wait ends. An acknowledgement may
  // be counted before Publish adds its own message, so the difference can briefly be -1, which
  // passes as well.
  return cv_.wait_for(lock, timeout, [&] { return published_ - acknowledged_ <= limit; });
}

bool RawClient::WaitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // A refused connection ends the wait early, as no subscription will follow. The result is then
  // worked out anew under the same lock, so both a refusal and a timeout give false.
  cv_.wait_for(lock, timeout, [&] {
    return connect_rc_.has_value() && (*connect_rc_ != 0 || filter_.empty() || subscribed_);
  });
  return connect_rc_ == 0 && (filter_.empty() || subscribed_);
}

std::optional<int> RawClient::ConnectResult() {
  std::lock_guard<std::mutex> lock(mu_);
  return connect_rc_;
}

void RawClient::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, retain, nullptr) == MOSQ_ERR_SUCCESS) {
    // Only accepted messages count; one that the library rejected would never be acknowledged and
    // would hold up WaitUnacknowledgedAtMost for good.
    std::lock_guard<std::mutex> lock(mu_);
    ++published_;
  }
}

void RawClient::Publish(const std::string& topic, const std::string& payload, bool retain,
                        const UserProperties& properties) {
  mosquitto_property* props = nullptr;
  for (const auto& [name, value] : properties) {
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                       value.c_str());
  }
  int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), 1, retain, props);
  // The list still belongs to this method after the publish, so it is freed whether or not that
  // succeeded.
  mosquitto_property_free_all(&props);
  if (rc == MOSQ_ERR_SUCCESS) {
    std::lock_guard<std::mutex> lock(mu_);
    ++published_;
  }
}

// Empty both for a topic not yet seen and for a last message without user properties; Last tells
// the two apart.
UserProperties RawClient::LastProperties(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_properties_.find(topic);
  return it == last_properties_.end() ? UserProperties{} : it->second;
}

std::optional<std::string> RawClient::Last(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_.find(topic);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

int RawClient::Count(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mu_);
  return count_[topic];
}

bool RawClient::WaitFor(const std::string& topic, const std::string& payload,
                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Succeeds at once if the payload is already there. Only the latest payload is compared, so a
  // value replaced before this thread wakes is not noticed.
  return cv_.wait_for(lock, timeout, [&] {
    auto it = last_.find(topic);
    return it != last_.end() && it->second == payload;
  });
}

}  // namespace testing_support
