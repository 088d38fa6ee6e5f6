// Publishing: what is handed to libmosquitto, what waits for room in the window
// (publish_window.h says which), and the broker's acknowledgements.
//
// libmosquitto is the only writer on its socket. A flush's publishes join its queue and leave
// together, in one loop_write from the publishing thread when the loop token is free (Push),
// so a batch of telemetry wakes nobody.
//
// Threads: Publish and Push from any thread; out_mu_ keeps publishes in the order they were
// made, and the acknowledgements come on a network thread.
#include "mqtt_transport.h"

#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>  // std::adopt_lock

#include "mqtt_properties.h"
#include "steady_ns.h"
#include "wall_clock.h"

namespace kessa {

bool MqttTransport::Publish(const std::string& topic, const std::string& payload, bool retain,
                            const Stamp& stamp, int qos) {
  telvane::MutexLock lock(out_mu_);
  if (!connected_) return false;
  Outgoing out{payload, retain, stamp, qos, topic};
  auto offered = window_.Offer(out);
  if (offered.superseded) sink_->OnPublished(topic, kSuperseded);
  if (offered.send_now) Send(topic, out);
  return true;
}

// The loop token is free while the threads wait for the socket and while listeners run: a
// listener's answer, or the flush thread's publish, is written from the publishing thread
// at once. If a thread holds the token, Wake makes the waiting one look for output again.
void MqttTransport::Push() {
  if (!loop_mu_.TryLock()) {
    // The holder may have looked for output before these publishes: make it look again.
    loop_.Wake();
    return;
  }
  telvane::MutexLock token(loop_mu_, std::adopt_lock);
  // Before the CONNACK the network thread writes CONNECT once the socket takes it.
  int batch = queued_since_push_.exchange(0);
  if (!have_socket_ || !connected_ || !mosquitto_want_write(mosq_)) return;
  int rc = WriteBatch(batch);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The waiting thread connects again on its next pass, to the next broker.
    std::string why = MosquittoWhy(rc);
    have_socket_ = false;
    ConnectionGone();
    log_.Outage(why.c_str());
    NextBroker();
  }
  // The rest of the output (the socket's buffer was full), or the reconnection: the
  // waiting thread looks again now rather than at its timeout.
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_want_write(mosq_)) loop_.Wake();
}

// Under out_mu_, so that publishes reach libmosquitto in the order they were made.
void MqttTransport::Send(const std::string& topic, const Outgoing& out) {
  if (spares_ && !out.stamp.owner.empty()) spares_->Sent(topic, out.payload, out.stamp.seq);
  mosquitto_property* props =
      StampProperties(out.stamp, out.stamp.owner.empty() ? 0 : WallClockMs());
  int mid = 0;
  int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(out.payload.size()),
                                out.payload.data(), out.qos, out.retain, props);
  mosquitto_property_free_all(&props);
  if (rc == MOSQ_ERR_SUCCESS) {
    ++queued_since_push_;
    if (out.qos > 0) window_.Sent(mid, topic);
  } else {
    // Refused before it left (too large, not valid UTF-8): the broker will never answer.
    log_.Refused(topic, "publish", mosquitto_strerror(rc));
    if (out.qos > 0) sink_->OnPublished(topic, MQTT_RC_UNSPECIFIED);
  }
}

// libmosquitto writes each packet with a system call of its own, and on loopback each one
// also runs the broker's receive path on our time: corked, a flush's packets leave as one
// segment. A lone packet (a telemetry value) is not held up by the two extra calls; a
// command's answer leaves with the acknowledgement of the command that the pass held back for
// it (Service), so the broker reads both in one wake-up.
int MqttTransport::WriteBatch(int packets) {
  int fd = mosquitto_socket(mosq_);
  int on = 1, off = 0;
  bool cork =
      (packets > 1 || held_output_) && setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
  held_output_ = false;
  int rc = mosquitto_loop_write(mosq_, 1);
  keep_alive_.Wrote(SteadyNs());
  if (cork) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  return rc;
}

void MqttTransport::OnPublished(int mid, int reason) {
  if (MarkerRefused(mid, reason)) return;
  telvane::MutexLock lock(out_mu_);
  auto topic = window_.Acked(mid);
  if (!topic) return;
  acked_cv_.NotifyAll();
  if (reason >= kFirstRefusal) log_.Refused(*topic, "publish", mosquitto_reason_string(reason));
  sink_->OnPublished(*topic, reason);
  while (auto next = window_.Next()) Send(next->topic, *next);
}

}  // namespace kessa
