// The away marker's packets (away_marker.h has the rules).
#include "away_marker.h"

#include <mqtt_protocol.h>

namespace kessa {

bool AwayMarker::Send(mosquitto* client, int64_t now_ns) {
  // The count gives each connection a different payload, so a marker kept from the connection
  // before, "1" when this one is "2", fails Returned().
  payload_ = std::to_string(++count_);
  if (mosquitto_subscribe_v5(client, &subscribe_mid_, topic_.c_str(), 1,
                             MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  return Publish(client, now_ns);
}

bool AwayMarker::Resend(mosquitto* client, int64_t now_ns) {
  if (now_ns - sent_ns_ < kResendNs) return false;
  // The result is dropped and sent_ns_ moves on even when publishing fails, so the next try comes
  // kResendNs later.
  Publish(client, now_ns);
  return true;
}

bool AwayMarker::Publish(mosquitto* client, int64_t now_ns) {
  sent_ns_ = now_ns;
  return mosquitto_publish_v5(client, &publish_mid_, topic_.c_str(),
                              static_cast<int>(payload_.size()), payload_.data(), 1, false,
                              nullptr) == MOSQ_ERR_SUCCESS;
}

}  // namespace kessa
