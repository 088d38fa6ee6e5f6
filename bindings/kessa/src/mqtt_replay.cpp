// Subscriptions and the replay barrier: which retained message is a replay and which a live
// write, and when every replay of the connection is in.
//
// Replays: after each SUBSCRIBE we send an UNSUBSCRIBE of a filter we never hold. The broker
// answers packets in order and queues a subscription's retained values before answering the
// next packet, so every retained message that arrives before that UNSUBACK, on a filter that
// waits for one, is a replay; later ones are live retained writes. Our receive maximum is
// raised so that the broker sends the replays at once instead of holding them behind its
// in-flight window, where the UNSUBACK would overtake them.
//
// A session the broker kept: it hands over what it queued for us after its CONNACK, but only
// as many as our receive maximum at once; the rest follows as we acknowledge, after any
// barrier of ours. So the away phase ends in band: right after the CONNACK we subscribe to a
// topic of our own (without No Local) and publish a marker there, which the broker queues for
// us behind everything it kept. What arrives before that marker comes back was written while
// we were away (Delivery::kAway); then the subscriptions are renewed and the replays follow as
// on any connection. The marker is said again now and then while we wait, in case a full queue
// dropped it. A broker that refuses the marker (an ACL without the line for it) leaves only
// the receive maximum: the away phase then ends at the refusal, and stderr says so.
//
// Threads: Subscribe from any thread; the rest on a network thread. out_mu_ guards the filters
// and the barriers (their state is ReplayBarrier's, replay_barrier.h), and is let go before the
// sink hears of a message or of the replay's end.
#include "mqtt_transport.h"

#include <mqtt_protocol.h>

#include <cstdio>
#include <optional>
#include <string>

#include "mqtt_properties.h"

namespace kessa {
void MqttTransport::Subscribe(const std::string& filter) {
  {
    telvane::MutexLock lock(out_mu_);
    barrier_.Add(filter);
    // While away, the marker's return subscribes every filter.
    if (!connected_ || away_) return;
    SubscribeWithBarrier(filter);
  }
  Push();
}

// Connected only.
void MqttTransport::SubscribeWithBarrier(const std::string& filter) {
  int mid = 0;
  int options = MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED;
  if (mosquitto_subscribe_v5(mosq_, &mid, filter.c_str(), 1, options, nullptr) !=
      MOSQ_ERR_SUCCESS) {
    mid = 0;
  }
  int barrier = 0;
  if (mosquitto_unsubscribe_v5(mosq_, &barrier, kBarrierFilter, nullptr) != MOSQ_ERR_SUCCESS) {
    barrier = 0;
  }
  barrier_.Sent(filter, mid, barrier);
}

std::optional<size_t> MqttTransport::SubscribeAll() {
  for (const auto& filter : barrier_.Filters()) SubscribeWithBarrier(filter);
  if (barrier_.Replaying()) return std::nullopt;
  return barrier_.Filters().size();
}

bool MqttTransport::SendAwayMarker() {
  marker_payload_ = std::to_string(++markers_);
  if (mosquitto_subscribe_v5(mosq_, &marker_subscribe_mid_, marker_topic_.c_str(), 1,
                             MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  return PublishAwayMarker();
}

bool MqttTransport::PublishAwayMarker() {
  marker_sent_ns_ = NowNs();
  return mosquitto_publish_v5(mosq_, &marker_publish_mid_, marker_topic_.c_str(),
                              static_cast<int>(marker_payload_.size()), marker_payload_.data(), 1,
                              false, nullptr) == MOSQ_ERR_SUCCESS;
}

void MqttTransport::ResendAwayMarker() {
  {
    telvane::MutexLock lock(out_mu_);
    if (!away_ || !connected_ || NowNs() - marker_sent_ns_ < kMarkerResendNs) return;
    PublishAwayMarker();
  }
  Push();
}

void MqttTransport::EndAway() {
  away_ = false;
  marker_subscribe_mid_ = marker_publish_mid_ = 0;
}

bool MqttTransport::MarkerRefused(int mid, int reason) {
  std::optional<size_t> replayed;
  {
    telvane::MutexLock lock(out_mu_);
    if (mid == 0 || (mid != marker_subscribe_mid_ && mid != marker_publish_mid_)) return false;
    if (away_ && reason >= kFirstRefusal) {
      Refused(marker_topic_, mid == marker_subscribe_mid_ ? "subscription to" : "publish",
              mosquitto_reason_string(reason));
      if (report_) {
        std::fprintf(stderr,
                     "kessa: writes the broker kept for us while we were away may be judged "
                     "as live when more than %d of them wait\n",
                     kReceiveMaximum);
      }
      EndAway();
      replayed = SubscribeAll();
    }
  }
  if (replayed) sink_->OnReplayed(*replayed);
  return true;
}

void MqttTransport::OnSubscribed(int mid, int count, const int* granted) {
  if (MarkerRefused(mid, count > 0 ? granted[0] : 0)) return;
  telvane::MutexLock lock(out_mu_);
  auto filter = barrier_.Subscribed(mid);
  if (!filter) return;
  for (int i = 0; i < count; ++i) {
    if (granted[i] >= kFirstRefusal) {
      Refused(*filter, "subscription to", mosquitto_reason_string(granted[i]));
    }
  }
}

void MqttTransport::OnBarrier(int mid) {
  bool done;
  size_t covered;
  {
    telvane::MutexLock lock(out_mu_);
    done = barrier_.Answered(mid);
    covered = barrier_.Filters().size();
  }
  // A Subscribe after this point is not covered: the sink tells, by the count.
  if (done) sink_->OnReplayed(covered);
}

void MqttTransport::OnMessage(const mosquitto_message* msg, const mosquitto_property* props) {
  std::string_view payload(static_cast<const char*>(msg->payload),
                           static_cast<size_t>(msg->payloadlen));
  if (!marker_topic_.empty() && marker_topic_ == msg->topic) {
    // Ours alone, never the sink's. A marker of an earlier connection, which the session kept
    // too, ends nothing.
    std::optional<size_t> replayed;
    {
      telvane::MutexLock lock(out_mu_);
      if (away_ && payload == marker_payload_) {
        EndAway();
        replayed = SubscribeAll();
      }
    }
    if (replayed) sink_->OnReplayed(*replayed);
    return;
  }
  Delivery delivery = away_ ? Delivery::kAway : Delivery::kLive;
  if (delivery == Delivery::kLive && msg->retain) {
    telvane::MutexLock lock(out_mu_);
    if (barrier_.IsReplay(msg->topic)) delivery = Delivery::kReplay;
  }
  sink_->OnMessage(msg->topic, payload, delivery, msg->retain, ReadStamp(props));
}

}  // namespace kessa
