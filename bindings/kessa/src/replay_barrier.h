// The MQTT transport's subscriptions and the barriers that tell a replay from a live write:
// the filters it renews on every connection, the SUBSCRIBEs awaiting their answer, and for
// each filter whose replay is not in yet the id of the barrier (an UNSUBSCRIBE of a filter
// never held) sent after it. The broker answers packets in order and queues a subscription's
// retained values before answering the next packet, so a retained message on a filter that
// waits for its barrier is a replay. (What a kept session queued while we were away ends
// with a marker of its own, mqtt_replay.cpp.)
//
// Threads: none of its own and no lock; the transport calls it with its out_mu_ held.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kessa {

class ReplayBarrier {
 public:
  // A filter to hold from now on, on this connection and every later one.
  void Add(const std::string& filter) { filters_.push_back(filter); }
  const std::vector<std::string>& Filters() const { return filters_; }

  // Sent on this connection: the SUBSCRIBE of `filter` as `subscribe_mid`, its barrier as
  // `barrier_mid` (0: that packet could not be queued).
  void Sent(const std::string& filter, int subscribe_mid, int barrier_mid);
  // The broker answered the SUBSCRIBE `mid`: its filter, or nothing for an id not awaited.
  std::optional<std::string> Subscribed(int mid);
  // The barrier `mid` was answered: true when that leaves no replay to wait for.
  bool Answered(int mid);
  bool Replaying() const { return !replaying_.empty(); }
  // A retained message on `topic`, heard now, is a replay.
  bool IsReplay(std::string_view topic) const;
  // The connection is gone: nothing of it will be answered.
  void Clear();

 private:
  std::vector<std::string> filters_;
  std::map<int, std::string> subscribing_;  // SUBSCRIBE id → filter
  std::map<std::string, int> replaying_;    // filter → its barrier's id
};

}  // namespace kessa
