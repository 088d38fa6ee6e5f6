#include "publish_window.h"

#include <algorithm>
#include <utility>

namespace kessa {

PublishWindow::Offered PublishWindow::Offer(const Outgoing& out) {
  Offered offered;
  if (in_flight_.size() < kWindow && order_.empty()) {
    offered.send_now = true;
    return offered;
  }
  // The newest write goes last, also when it replaces one that waits: a client that sees
  // it has then seen every other write made before it that was not replaced since. Kept in
  // the older place, a later write could overtake earlier ones to other topics.
  std::string key = out.stamp.answers.empty() ? out.topic : out.topic + '\0' + out.stamp.answers;
  auto [it, added] = waiting_.try_emplace(key, out);
  if (!added) {
    offered.superseded = it->second.qos > 0;
    it->second = out;
    order_.erase(std::find(order_.begin(), order_.end(), key));
  }
  order_.push_back(std::move(key));
  return offered;
}

std::optional<std::string> PublishWindow::Acked(int mid) {
  auto it = in_flight_.find(mid);
  if (it == in_flight_.end()) return std::nullopt;
  std::string topic = std::move(it->second);
  in_flight_.erase(it);
  return topic;
}

std::optional<PublishWindow::Outgoing> PublishWindow::Next() {
  if (in_flight_.size() >= kWindow || order_.empty()) return std::nullopt;
  auto it = waiting_.find(order_.front());
  Outgoing next = std::move(it->second);
  waiting_.erase(it);
  order_.pop_front();
  return next;
}

void PublishWindow::Clear() {
  in_flight_.clear();
  waiting_.clear();
  order_.clear();
}

}  // namespace kessa
