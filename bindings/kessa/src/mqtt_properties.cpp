// Stamps to and from MQTT 5 properties; see mqtt_properties.h.
//
// Threads: any.
#include "mqtt_properties.h"

#include <mqtt_protocol.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wall_clock.h"

namespace kessa {
namespace {

constexpr const char* kOwnerProperty = "kessa-owner";
constexpr const char* kSeqProperty = "kessa-seq";
constexpr const char* kAnswersProperty = "kessa-entry";
constexpr const char* kDeadlineProperty = "kessa-deadline";
constexpr const char* kReasonProperty = "kessa-reason";
constexpr const char* kNowProperty = "kessa-now";

// A deadline as it came on the wire. One that does not parse as a time after the epoch is taken
// as already past: a command that says it has a deadline must never be read as having none.
int64_t ParseDeadline(const char* text) {
  int64_t ms = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, ms);
  if (ec != std::errc() || ptr != end || ms <= 0) return 1;
  return ms;
}

}  // namespace

mosquitto_property* StampProperties(const Stamp& stamp, int64_t now_ms) {
  mosquitto_property* props = nullptr;
  if (!stamp.owner.empty()) {
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kOwnerProperty,
                                       stamp.owner.c_str());
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kSeqProperty,
                                       std::to_string(stamp.seq).c_str());
    if (now_ms > 0) {
      mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kNowProperty,
                                         std::to_string(now_ms).c_str());
    }
  }
  if (!stamp.answers.empty()) {
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kAnswersProperty,
                                       stamp.answers.c_str());
  }
  if (stamp.deadline_ms != 0) {
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kDeadlineProperty,
                                       std::to_string(stamp.deadline_ms).c_str());
    // The broker then drops a command that nobody took in time, a retained one included,
    // instead of handing it to an owner that connects later.
    mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                 stamp.expiry_s != 0
                                     ? stamp.expiry_s
                                     : ExpirySecondsUntil(stamp.deadline_ms, WallClockMs()));
  }
  if (!stamp.reason.empty()) {
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kReasonProperty,
                                       stamp.reason.c_str());
  }
  if (!stamp.reply_to.empty()) {
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, stamp.reply_to.c_str());
  }
  if (!stamp.correlation.empty()) {
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, stamp.correlation.data(),
                                  static_cast<uint16_t>(stamp.correlation.size()));
  }
  return props;
}

Stamp ReadStamp(const mosquitto_property* props) {
  Stamp stamp;
  bool skip = false;
  for (const mosquitto_property* p = props; p != nullptr; skip = true) {
    char* name = nullptr;
    char* value = nullptr;
    p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, skip);
    if (p == nullptr) break;
    if (std::strcmp(name, kOwnerProperty) == 0) {
      stamp.owner = value;
    } else if (std::strcmp(name, kSeqProperty) == 0) {
      std::from_chars(value, value + std::strlen(value), stamp.seq);
    } else if (std::strcmp(name, kAnswersProperty) == 0) {
      stamp.answers = value;
    } else if (std::strcmp(name, kDeadlineProperty) == 0) {
      stamp.deadline_ms = ParseDeadline(value);
    } else if (std::strcmp(name, kReasonProperty) == 0) {
      stamp.reason = value;
    } else if (std::strcmp(name, kNowProperty) == 0) {
      // Not a time after the epoch: not said. Only a client's offset rests on it.
      int64_t ms = 0;
      auto [end, ec] = std::from_chars(value, value + std::strlen(value), ms);
      if (ec == std::errc() && *end == '\0' && ms > 0) stamp.now_ms = ms;
    }
    std::free(name);
    std::free(value);
  }
  // What the broker says is left of the message's expiry: it counted it down while the message
  // waited for us.
  uint32_t expiry = 0;
  if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false)) {
    stamp.expiry_s = expiry;
  }
  char* reply_to = nullptr;
  if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &reply_to, false)) {
    stamp.reply_to = reply_to;
    std::free(reply_to);
  }
  void* correlation = nullptr;
  uint16_t length = 0;
  if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length,
                                     false)) {
    stamp.correlation.assign(static_cast<const char*>(correlation), length);
    std::free(correlation);
  }
  return stamp;
}

}  // namespace kessa
