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
// A session the broker kept: it hands over what it queued for us right after its CONNACK, before
// it reads anything of ours, so everything that arrives before a first barrier, sent ahead of
// the subscriptions, was written while we were away (Delivery::kAway); the replays follow
// as on any connection. (More queued messages than our receive maximum may come after that
// first barrier.)
//
// Threads: Subscribe from any thread; the rest on a network thread. out_mu_ guards the filters
// and the barriers (their state is ReplayBarrier's, replay_barrier.h), and is let go before the
// sink hears of a message or of the replay's end.
#include "mqtt_transport.h"

#include <mqtt_protocol.h>

#include "mqtt_properties.h"

namespace kessa {
void MqttTransport::Subscribe(const std::string& filter) {
  {
    telvane::MutexLock lock(out_mu_);
    barrier_.Add(filter);
    if (!connected_) return;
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

void MqttTransport::OnSubscribed(int mid, int count, const int* granted) {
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
    if (away_ && barrier_.IsAwayBarrier(mid)) {
      // What the broker kept for us is all in; the replays follow.
      away_ = false;
      return;
    }
    done = barrier_.Answered(mid);
    covered = barrier_.Filters().size();
  }
  // A Subscribe after this point is not covered: the sink tells, by the count.
  if (done) sink_->OnReplayed(covered);
}

void MqttTransport::OnMessage(const mosquitto_message* msg, const mosquitto_property* props) {
  std::string_view payload(static_cast<const char*>(msg->payload),
                           static_cast<size_t>(msg->payloadlen));
  Delivery delivery = away_ ? Delivery::kAway : Delivery::kLive;
  if (delivery == Delivery::kLive && msg->retain) {
    telvane::MutexLock lock(out_mu_);
    if (barrier_.IsReplay(msg->topic)) delivery = Delivery::kReplay;
  }
  sink_->OnMessage(msg->topic, payload, delivery, msg->retain, ReadStamp(props));
}

}  // namespace kessa
