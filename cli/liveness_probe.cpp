/*
 * Asks simulators for a sign of life over an MQTT connection of its own, beside the session's.
 * Connect logs in, subscribes and waits until the retained values have been replayed; Ask then
 * publishes questions and takes a changed live heartbeat as the answer. The callbacks only record
 * what arrives, and RunUntil runs the network loop until a condition on those records holds. Since
 * the loop runs inside RunUntil on the caller's thread, the shared state needs no lock. Connect
 * has to succeed before the other calls can give a useful result.
 */
#include "liveness_probe.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "fleet.h"

namespace telvane_cli {
namespace {

constexpr std::string_view kAliveKey = "sim/DS_STATE/alive?";
constexpr std::string_view kHeartbeatKey = "sim/DS_STATE/heartbeat";
// What the store's owners stamp on every message they publish: a client's write has none.
constexpr const char* kOwnerProperty = "kessa-owner";
// Ours never to subscribe: its UNSUBACK comes once the replay of what came before is queued.
constexpr const char* kReplayMarker = "telvane/replay-marker/never-subscribed";
constexpr int kKeepAliveS = 10;

// The namespace of `topic` if it is "<ns>/<key>" or "<key>".
std::optional<std::string> NamespaceOf(std::string_view topic, std::string_view key) {
  if (topic == key) return std::string();
  // The alive key is 19 characters long. "lab/sim/DS_STATE/alive?" has 23, ends in the key and has
  // a slash at index 3, so the namespace is "lab". "labsim/DS_STATE/alive?" fails on the slash,
  // and "/sim/DS_STATE/alive?", 20 long, fails the length test, as its namespace would be empty.
  if (topic.size() <= key.size() + 1 || topic.substr(topic.size() - key.size()) != key ||
      topic[topic.size() - key.size() - 1] != '/') {
    return std::nullopt;
  }
  return std::string(topic.substr(0, topic.size() - key.size() - 1));
}

std::vector<std::string> AtEveryLevel(std::string_view key) {
  std::vector<std::string> filters;
  std::string prefix;
  // One filter per depth, from no namespace to kMaxNamespaceLevels inclusive. A plus matches
  // exactly one level, and the many-level wildcard may only end a filter, so it cannot stand
  // before the key.
  for (int levels = 0; levels <= kMaxNamespaceLevels; ++levels) {
    filters.push_back(prefix + std::string(key));
    prefix += "+/";
  }
  return filters;
}

bool StampedByOwner(const mosquitto_property* properties) {
  bool skip = false;
  for (const mosquitto_property* p = properties; p != nullptr;) {
    char* name = nullptr;
    char* value = nullptr;
    // The library allocates name and value, which are freed below on every pass. From the second
    // pass on, skip moves the search past the property p already points at; without it the loop
    // would read the same one again.
    p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, skip);
    skip = true;
    bool owner = p != nullptr && name != nullptr && std::strcmp(name, kOwnerProperty) == 0 &&
                 value != nullptr && value[0] != '\0';
    std::free(name);
    std::free(value);
    if (owner) return true;
  }
  return false;
}

std::optional<double> Count(const mosquitto_message* message) {
  double value = 0;
  const char* text = static_cast<const char*>(message->payload);
  if (text == nullptr) return std::nullopt;
  auto [ptr, ec] = std::from_chars(text, text + message->payloadlen, value);
  // The whole payload has to be a number: "42" gives 42, while "42x" stops short of the end and
  // gives nothing, as does 1e999, which is out of range.
  if (ec != std::errc() || ptr != text + message->payloadlen) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string> HeartbeatFilter(const std::string& ns) {
  return {InNamespace(ns, std::string(kHeartbeatKey))};
}

std::vector<std::string> FleetLivenessFilters() {
  auto filters = AtEveryLevel(kAliveKey);
  auto beats = AtEveryLevel(kHeartbeatKey);
  filters.insert(filters.end(), beats.begin(), beats.end());
  return filters;
}

LivenessProbe::LivenessProbe(const kessa::Settings& settings) : settings_(settings) {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
}

LivenessProbe::~LivenessProbe() {
  if (mosq_ == nullptr) return;
  mosquitto_disconnect(mosq_);
  mosquitto_destroy(mosq_);
}

template <typename Done>
bool LivenessProbe::RunUntil(Done done, Clock::time_point deadline) {
  // The condition is tested before the time, so one already met succeeds even with no time left.
  while (!done()) {
    if (lost_ || Left(deadline).count() == 0) return done();
    // Waits at most 20 ms a turn and never past the deadline: with 7 ms left it passes 7.
    int rc = mosquitto_loop(mosq_, static_cast<int>(std::min<long>(Left(deadline).count(), 20)), 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      if (problem_.empty()) {
        problem_ = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
      }
      // Stays set, so later waits on this probe end at once instead of using up their time.
      lost_ = true;
    }
  }
  return true;
}

std::string LivenessProbe::Connect(const std::vector<std::string>& filters,
                                   Clock::time_point deadline) {
  // Returns with mosq_ still null, which the other methods check before they use it.
  if (settings_.kind == kessa::TransportKind::kMemory) {
    return "a memory:// store cannot be asked from another process";
  }
  // With a null id the library makes one up. The callbacks get this back as self, so the probe
  // must stay at the same address while the client lives.
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) return "cannot make an MQTT client";
  // The owner's stamp is an MQTT 5 user property, and a publish is acknowledged with a reason code
  // only from that version on.
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // The broker then sends a whole replay at once, ahead of the marker's UNSUBACK.
  mosquitto_int_option(mosq_, MOSQ_OPT_RECEIVE_MAXIMUM, 65535);
  if (!settings_.username.empty()) {
    mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                              settings_.password.empty() ? nullptr : settings_.password.c_str());
  }
  if (settings_.kind == kessa::TransportKind::kMqtts) {
    // libmosquitto would connect in clear without TLS set up: never go on then.
    int rc = settings_.ca_file.empty() ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                       : mosquitto_tls_set(mosq_, settings_.ca_file.c_str(),
                                                           nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return std::string("cannot set up TLS: ") + mosquitto_strerror(rc);
  }
  mosquitto_connect_v5_callback_set(mosq_, &LivenessProbe::OnConnect);
  mosquitto_message_v5_callback_set(mosq_, &LivenessProbe::OnMessage);
  mosquitto_publish_v5_callback_set(mosq_, &LivenessProbe::OnPublish);
  mosquitto_unsubscribe_v5_callback_set(mosq_, &LivenessProbe::OnUnsubscribe);
  int rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port, kKeepAliveS);
  if (rc != MOSQ_ERR_SUCCESS) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  }
  // In the store session's words, which a script may already look for.
  if (!RunUntil([&] { return connect_rc_ >= 0; }, deadline)) {
    return "cannot reach the broker: " + (problem_.empty() ? std::string("no answer") : problem_);
  }
  if (connect_rc_ != 0) {
    return std::string("the broker refused the login: ") + mosquitto_reason_string(connect_rc_);
  }
  std::vector<char*> subs;
  for (const auto& f : filters) subs.push_back(const_cast<char*>(f.c_str()));
  // With no filters, as for a removal or an ACL check, only the marker request goes out, and its
  // reply ends the wait below.
  if (!subs.empty()) {
    rc = mosquitto_subscribe_multiple(mosq_, nullptr, static_cast<int>(subs.size()), subs.data(), 0,
                                      0, nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_unsubscribe_v5(mosq_, &marker_mid_, kReplayMarker, nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) return mosquitto_strerror(rc);
  if (!RunUntil([&] { return replayed_; }, deadline)) {
    return problem_.empty() ? "the broker did not hand over what it holds in time" : problem_;
  }
  return "";
}

std::set<std::string> LivenessProbe::Ask(const std::vector<std::string>& namespaces,
                                         Clock::time_point deadline) {
  if (mosq_ == nullptr || !replayed_) return {};
  for (const auto& ns : namespaces) {
    // Noted before publishing, as OnMessage credits a beat only to a namespace in this set. The
    // set only grows: a later call also waits for namespaces asked earlier, and one that answered
    // before still counts.
    asked_.insert(ns);
    std::string topic = InNamespace(ns, "sim/DS_STATE/ping");
    // QoS 1: the broker says whether it took the question (see OnPublish). One that could
    // not go out is simply not answered.
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), 1, "1", 1, false, nullptr);
  }
  auto all_answered = [&] {
    return std::all_of(asked_.begin(), asked_.end(),
                       [&](const std::string& ns) { return answered_.count(ns) > 0; });
  };
  auto asked_at = Clock::now();
  RunUntil(all_answered, std::min(deadline, asked_at + kAnswerWindow));
  // A refused question brings no reply, but a beat sent unprompted still counts, so the wait may
  // go on. Both windows are measured from asked_at, not one after the other.
  if (!all_answered() && question_refused_) {
    RunUntil(all_answered, std::min(deadline, asked_at + kBeatWindow));
  }
  std::set<std::string> answered;
  for (const auto& ns : namespaces) {
    if (answered_.count(ns) > 0) answered.insert(ns);
  }
  return answered;
}

// Gives the broker's verdict on publishing there: its code, or -1 when the question could not go
// out or no acknowledgement came. The namespace is not added to asked_, so a beat that follows is
// not credited as an answer.
int LivenessProbe::QuestionReason(const std::string& ns, Clock::time_point deadline) {
  if (mosq_ == nullptr) return -1;
  int mid = 0;
  std::string topic = InNamespace(ns, "sim/DS_STATE/ping");
  if (mosquitto_publish_v5(mosq_, &mid, topic.c_str(), 1, "1", 1, false, nullptr) !=
      MOSQ_ERR_SUCCESS) {
    return -1;
  }
  if (!RunUntil([&] { return acks_.count(mid) > 0; }, deadline)) return -1;
  return acks_[mid];
}

int LivenessProbe::ClearRetained(const std::string& topic, Clock::time_point deadline) {
  if (mosq_ == nullptr) return -1;
  int mid = 0;
  // An empty payload with the retain flag makes the broker drop what it holds on the topic; QoS 1
  // is what brings back an acknowledgement.
  if (mosquitto_publish_v5(mosq_, &mid, topic.c_str(), 0, nullptr, 1, true, nullptr) !=
      MOSQ_ERR_SUCCESS) {
    return -1;
  }
  if (!RunUntil([&] { return acks_.count(mid) > 0; }, deadline)) return -1;
  return acks_[mid];
}

void LivenessProbe::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  static_cast<LivenessProbe*>(self)->connect_rc_ = rc;
}

void LivenessProbe::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                              const mosquitto_property* properties) {
  auto* probe = static_cast<LivenessProbe*>(self);
  std::string_view topic = message->topic;
  if (auto ns = NamespaceOf(topic, kAliveKey)) {
    if (!message->retain) return;  // a live change is no part of the replay we list from
    auto known = probe->alive_.find(*ns);
    // At the bound a new namespace is left out and the list marked incomplete, while one already
    // known is still updated.
    if (known == probe->alive_.end() && probe->alive_.size() >= kMaxFleet) {
      probe->complete_ = false;
      return;
    }
    std::string_view payload(static_cast<const char*>(message->payload),
                             static_cast<size_t>(message->payloadlen));
    probe->alive_[*ns] = payload == "true";
    if (StampedByOwner(properties)) {
      probe->stamped_.insert(*ns);
    } else {
      probe->stamped_.erase(*ns);
    }
    return;
  }
  auto ns = NamespaceOf(topic, kHeartbeatKey);
  if (!ns) return;
  auto count = Count(message);
  if (!count) return;
  auto last = probe->last_beat_.find(*ns);
  // An answer is live, from an owner, and changes the count: a replayed value may be years
  // old, and one another client wrote is no sign of the simulator. Changes, not raises: a
  // count someone else left on the broker (1e300) must not outrank the simulator's own.
  bool answer = !message->retain && StampedByOwner(properties) &&
                (last == probe->last_beat_.end() || *count != last->second);
  // Past the bound a namespace has no count to compare with, and its first live beat answers.
  if ((message->retain || answer) &&
      (last != probe->last_beat_.end() || probe->last_beat_.size() < kMaxFleet)) {
    // With 41 replayed, a stamped live 42 is an answer and becomes the new count; a second 42 is
    // none. After a restart a count of 1 answers too, since it differs from 42.
    probe->last_beat_[*ns] = *count;
  }
  if (answer && probe->asked_.count(*ns) > 0) probe->answered_.insert(*ns);
  // last still holds the count from before this message, as the store above passes over live beats
  // without a stamp. A rise is required here: after 41, an unstamped 42 marks the namespace, while
  // 41 or 5 does not.
  if (!message->retain && !StampedByOwner(properties) && last != probe->last_beat_.end() &&
      *count > last->second && probe->asked_.count(*ns) > 0) {
    probe->stripped_.insert(*ns);
  }
}

void LivenessProbe::OnPublish(mosquitto*, void* self, int mid, int reason,
                              const mosquitto_property*) {
  auto* probe = static_cast<LivenessProbe*>(self);
  // Filed by message id, so that QuestionReason and ClearRetained each find the acknowledgement of
  // their own publish.
  probe->acks_[mid] = reason;
  if (reason >= 0x80) probe->question_refused_ = true;
}

void LivenessProbe::OnUnsubscribe(mosquitto*, void* self, int mid, const mosquitto_property*) {
  auto* probe = static_cast<LivenessProbe*>(self);
  if (mid == probe->marker_mid_) probe->replayed_ = true;
}

}  // namespace telvane_cli
