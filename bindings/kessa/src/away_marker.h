// The away marker of a session the broker kept for us: it hands over what it queued for us
// after its CONNACK, but only as many as our receive maximum at once; the rest follows as we
// acknowledge, after any barrier of ours. So the away phase ends in band: right after the
// CONNACK we subscribe to a topic of our own (without No Local) and publish a marker there,
// which the broker queues for us behind everything it kept. What arrives before that marker
// comes back was written while we were away (Delivery::kAway). The marker is said again now
// and then while we wait, in case a full queue dropped it; a marker of an earlier connection,
// which the session kept too, ends nothing.
//
// Threads: none of its own and no lock; the transport calls it with its out_mu_ held.
#pragma once

#include <mosquitto.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kessa {

class AwayMarker {
 public:
  static constexpr const char* kPrefix = "kessa-barrier/";
  static constexpr int64_t kResendNs = 2'000'000'000;

  // Whether `topic` may be a marker at all: a test that needs no lock, for every message.
  static bool MayBeOne(const char* topic) {
    return std::strncmp(topic, kPrefix, std::strlen(kPrefix)) == 0;
  }

  // Before the first connection: the kept session's client id.
  void SetClientId(const std::string& client_id) { topic_ = kPrefix + client_id; }
  const std::string& Topic() const { return topic_; }
  bool Ours(std::string_view topic) const { return !topic_.empty() && topic == topic_; }

  // This connection's marker, subscribed and published on `client` (false: it could not be
  // queued).
  bool Send(mosquitto* client, int64_t now_ns);
  // Said again, if it is due at `now_ns`; false when it was not.
  bool Resend(mosquitto* client, int64_t now_ns);
  // `payload` came back on our topic: it is this connection's marker.
  bool Returned(std::string_view payload) const { return payload == payload_; }
  // Whether `mid` is the marker's SUBSCRIBE or PUBLISH, and which.
  bool Owns(int mid) const { return mid != 0 && (mid == subscribe_mid_ || mid == publish_mid_); }
  bool IsSubscribe(int mid) const { return mid == subscribe_mid_; }
  // The away phase is over: nothing of this marker is awaited.
  void Done() { subscribe_mid_ = publish_mid_ = 0; }

 private:
  bool Publish(mosquitto* client, int64_t now_ns);

  std::string topic_;    // kPrefix and the client id; empty: no kept session
  std::string payload_;  // this connection's own marker
  uint64_t count_ = 0;   // connections that sent one
  int subscribe_mid_ = 0;
  int publish_mid_ = 0;
  int64_t sent_ns_ = 0;
};

}  // namespace kessa
