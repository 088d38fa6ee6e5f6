// Subscriptions, the replay barrier and the away marker: which retained message is a replay
// and which a live write, which message was kept for us while we were away, and when every
// replay of the connection is in.
//
// Replays: after each SUBSCRIBE we send an UNSUBSCRIBE of a filter we never hold. The broker
// answers packets in order and queues a subscription's retained values before answering the
// next packet, so every retained message that arrives before that UNSUBACK, on a filter that
// waits for one, is a replay; later ones are live retained writes. Our receive maximum is
// raised so that the broker sends the replays at once instead of holding them behind its
// in-flight window, where the UNSUBACK would overtake them.
//
// A session the broker kept: the away phase ends when our marker comes back (away_marker.h);
// then the subscriptions are renewed and the replays follow as on any connection. A broker
// that refuses the marker (an ACL without the line for it) leaves only the receive maximum:
// the away phase then ends at the refusal, and stderr says so.
//
// Threads: Subscribe from any thread; the rest on a network thread. out_mu_ guards the filters,
// the barriers and the marker (their state is ReplayBarrier's and AwayMarker's), and is let go
// before the sink hears of a message or of the replay's end.
#include "mqtt_transport.h"

#include <mqtt_protocol.h>

#include <cstdio>
#include <optional>
#include <string>

#include "mqtt_properties.h"
#include "steady_ns.h"

namespace kessa {
void MqttTransport::Subscribe(const std::string& filter) {
  if (spares_) spares_->AddFilter(filter);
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

void MqttTransport::ResendAwayMarker() {
  {
    telvane::MutexLock lock(out_mu_);
    if (!away_ || !connected_ || !marker_.Resend(mosq_, SteadyNs())) return;
  }
  Push();
}

void MqttTransport::EndAway() {
  away_ = false;
  marker_.Done();
}

bool MqttTransport::MarkerRefused(int mid, int reason) {
  std::optional<size_t> replayed;
  {
    telvane::MutexLock lock(out_mu_);
    if (!marker_.Owns(mid)) return false;
    if (away_ && reason >= kFirstRefusal) {
      log_.Refused(marker_.Topic(), marker_.IsSubscribe(mid) ? "subscription to" : "publish",
                   mosquitto_reason_string(reason));
      if (log_.Reports()) {
        std::fprintf(stderr,
                     "kessa: writes the broker kept for us while we were away may be judged "
                     "as live when more than %d of them wait\n",
                     MqttSession::kReceiveMaximum);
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
      log_.Refused(*filter, "subscription to", mosquitto_reason_string(granted[i]));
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

// Ours alone, never the sink's.
bool MqttTransport::OnMarker(std::string_view topic, std::string_view payload) {
  std::optional<size_t> replayed;
  {
    telvane::MutexLock lock(out_mu_);
    if (!marker_.Ours(topic)) return false;
    if (away_ && marker_.Returned(payload)) {
      EndAway();
      replayed = SubscribeAll();
    }
  }
  if (replayed) sink_->OnReplayed(*replayed);
  return true;
}

void MqttTransport::OnMessage(const mosquitto_message* msg, const mosquitto_property* props) {
  std::string_view payload(static_cast<const char*>(msg->payload),
                           static_cast<size_t>(msg->payloadlen));
  if (AwayMarker::MayBeOne(msg->topic) && OnMarker(msg->topic, payload)) return;
  Delivery delivery = away_ ? Delivery::kAway : Delivery::kLive;
  if (delivery == Delivery::kLive && msg->retain) {
    telvane::MutexLock lock(out_mu_);
    if (barrier_.IsReplay(msg->topic)) delivery = Delivery::kReplay;
  }
  Stamp stamp = ReadStamp(props);
  // With several brokers, what this one kept for us that we already heard elsewhere is not
  // news; everything else we hear counts as heard for the others.
  if (spares_ && delivery != Delivery::kReplay &&
      !spares_->Took(brokers_.Index(), delivery == Delivery::kAway, msg->topic, payload,
                     msg->retain, stamp)) {
    return;
  }
  sink_->OnMessage(msg->topic, payload, delivery, msg->retain, stamp);
}

}  // namespace kessa
