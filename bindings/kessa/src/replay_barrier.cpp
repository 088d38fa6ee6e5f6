/*
 * Tracks two waits that end separately: Subscribed consumes a SUBSCRIBE id once, while a filter
 * counts as replaying from Sent until Answered or Clear.
 */
#include "replay_barrier.h"

#include <iterator>
#include <utility>

#include "transport.h"

namespace kessa {

void ReplayBarrier::Sent(const std::string& filter, int subscribe_mid, int barrier_mid) {
  if (subscribe_mid != 0) subscribing_[subscribe_mid] = filter;
  // Sending a filter again overwrites its barrier id, so the earlier barrier's answer no longer
  // ends the wait.
  if (barrier_mid != 0) replaying_[filter] = barrier_mid;
}

std::optional<std::string> ReplayBarrier::Subscribed(int mid) {
  auto it = subscribing_.find(mid);
  if (it == subscribing_.end()) return std::nullopt;
  std::string filter = std::move(it->second);
  subscribing_.erase(it);
  return filter;
}

bool ReplayBarrier::Answered(int mid) {
  for (auto it = replaying_.begin(); it != replaying_.end();) {
    it = it->second == mid ? replaying_.erase(it) : std::next(it);
  }
  // Also true for an unknown id when nothing is waiting.
  return replaying_.empty();
}

bool ReplayBarrier::IsReplay(std::string_view topic) const {
  for (const auto& [filter, barrier] : replaying_) {
    if (TopicMatches(filter, topic)) return true;
  }
  return false;
}

void ReplayBarrier::Clear() {
  // filters_ stays, for renewal on the next connection.
  subscribing_.clear();
  replaying_.clear();
}

}  // namespace kessa
