// The MQTT transport's publish window: which QoS 1 publishes await the broker's
// acknowledgement (by message id), and which wait for room, one per topic.
//
// At most kWindow publishes await an acknowledgement; later ones wait here, one per topic, the
// newest payload replacing an older one that was not sent yet and taking its turn after
// everything written before it. A retained topic is state, so nothing a client could see is
// lost, and a writer faster than the broker costs a bounded amount of memory instead of a
// queue that grows for as long as it writes. An answer replaces only an older answer about the
// same entry on the same reply topic (the client awaits only its newest command on an entry).
//
// Threads: none of its own and no lock; the transport calls it with its out_mu_ held.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "transport.h"

namespace kessa {

class PublishWindow {
 public:
  // The broker's default receive maximum: more in flight would wait in libmosquitto instead,
  // where nothing coalesces.
  static constexpr size_t kWindow = 20;

  struct Outgoing {
    std::string payload;
    bool retain;
    Stamp stamp;
    int qos;
    std::string topic;
  };
  struct Offered {
    bool send_now = false;    // there is room: the caller sends it, then calls Sent
    bool superseded = false;  // it replaced a waiting QoS 1 publish of the same topic
  };

  Offered Offer(const Outgoing& out);
  // A QoS 1 publish handed to the library under `mid`.
  void Sent(int mid, const std::string& topic) { in_flight_[mid] = topic; }
  // The broker answered `mid`: its topic, or nothing for an id not in flight.
  std::optional<std::string> Acked(int mid);
  // The next waiting publish, now that there is room; nothing when there is none, or no room.
  std::optional<Outgoing> Next();
  // Nothing awaits an acknowledgement or room.
  bool Empty() const { return in_flight_.empty() && order_.empty(); }
  // The connection is gone: nothing of it will be answered or sent.
  void Clear();

 private:
  std::map<int, std::string> in_flight_;               // message id → topic
  std::unordered_map<std::string, Outgoing> waiting_;  // key (see Offer) → newest publish
  std::deque<std::string> order_;                      // their keys, last-written order
};

}  // namespace kessa
