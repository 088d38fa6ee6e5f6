#include "session_ledger.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace kessa {

SessionLedger::SessionLedger(size_t brokers, std::string owner_id)
    : owner_id_(std::move(owner_id)), brokers_(brokers) {}

void SessionLedger::SessionOn(size_t broker) {
  came_from_elsewhere_ = session_on_ != SIZE_MAX && session_on_ != broker;
  session_on_ = broker;
}

void SessionLedger::Sent(std::string_view topic, std::string_view payload) {
  auto& payloads = sent_[std::string(topic)];
  if (payloads.size() >= kSentKept) payloads.pop_front();
  payloads.emplace_back(payload);
}

void SessionLedger::VisitBegins(size_t broker) { brokers_[broker].own_bare.clear(); }

bool SessionLedger::VisitEnds(size_t broker) {
  Broker& b = brokers_[broker];
  if (b.own_bare.size() < kStrippedTopics) return false;
  b.stripped = true;
  b.unheard.Filter([this](const Unheard& u) { return !u.ours_maybe && !LooksOwn(u.message); });
  return true;
}

bool SessionLedger::LooksOwn(const HeldMessage& m) const {
  const Stamp& s = m.stamp;
  if (!s.owner.empty() || s.seq != 0 || s.deadline_ms != 0 || s.expiry_s != 0 ||
      !s.reply_to.empty() || !s.correlation.empty() || !s.answers.empty() || !s.reason.empty()) {
    return false;
  }
  auto sent = sent_.find(m.topic);
  return sent != sent_.end() &&
         std::find(sent->second.begin(), sent->second.end(), m.payload) != sent->second.end();
}

std::string SessionLedger::Key(std::string_view topic, std::string_view payload,
                               const Stamp& stamp) {
  std::string key;
  key.reserve(topic.size() + payload.size() + stamp.owner.size() + stamp.reply_to.size() +
              stamp.correlation.size() + stamp.answers.size() + stamp.reason.size() + 96);
  auto number = [&](uint64_t n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    key.append(digits, end);
  };
  // Each part with its length, so that no payload or correlation can pass for another split.
  auto add = [&](std::string_view part) {
    number(part.size());
    key += ':';
    key += part;
  };
  add(topic);
  add(payload);
  add(stamp.owner);
  number(stamp.seq);
  key += ':';
  number(static_cast<uint64_t>(stamp.deadline_ms));
  key += ':';
  add(stamp.reply_to);
  add(stamp.correlation);
  add(stamp.answers);
  add(stamp.reason);
  return key;
}

HeldMessage SessionLedger::Aged(Unheard&& u, int64_t now_ns) {
  HeldMessage m = std::move(u.message);
  if (m.stamp.deadline_ms != 0 && m.stamp.expiry_s != 0) {
    int64_t left_ms = int64_t{m.stamp.expiry_s} * 1000 - (now_ns - u.at_ns) / 1'000'000;
    if (left_ms <= 0) {
      m.stamp.deadline_ms = 1;  // long past
      m.stamp.expiry_s = 0;
    } else {
      m.stamp.expiry_s = static_cast<uint32_t>((left_ms + 999) / 1000);
    }
  }
  return m;
}

bool SessionLedger::Took(size_t from, bool away, std::string_view topic, std::string_view payload,
                         const Stamp& stamp, int64_t now_ns) {
  std::string key = Key(topic, payload, stamp);
  if (away) {
    // Queued while the owner worked through another broker: its own publishes there came over
    // the bridge, and are its past.
    if (came_from_elsewhere_ && stamp.owner == owner_id_) return false;
    if (Strike(brokers_[from], key)) return false;
  }
  TookKey(from, key, now_ns, false);
  return true;
}

void SessionLedger::TookKey(size_t from, const std::string& key, int64_t now_ns, bool also_from) {
  for (size_t j = 0; j < brokers_.size(); ++j) {
    if (j == from) {
      if (also_from) Enter(brokers_[j], key, now_ns);
      continue;
    }
    if (!brokers_[j].unheard.Strike(key)) Enter(brokers_[j], key, now_ns);
  }
}

void SessionLedger::Collected(size_t broker, HeldMessage m, int64_t now_ns) {
  Broker& b = brokers_[broker];
  // Our own restatements, which the bridge copied here: never news.
  if (!m.stamp.owner.empty() && m.stamp.owner == owner_id_) {
    b.stamps_kept = true;
    return;
  }
  std::string key = Key(m.topic, m.payload, m.stamp);
  if (Strike(b, key)) return;
  bool ours_maybe = LooksOwn(m);
  if (ours_maybe && owner_only_.count(m.topic) != 0) {
    b.own_bare.insert(m.topic);
    return;
  }
  while (!b.unheard.Empty() &&
         (b.unheard.Size() >= kMaxEntries || b.unheard.Bytes() + key.size() > kMaxBytes)) {
    b.unheard.Pop();
  }
  b.unheard.Push(Unheard{std::move(m), std::move(key), now_ns, false, ours_maybe});
}

std::vector<HeldMessage> SessionLedger::TakeDue(int64_t now_ns, bool quiet) {
  std::vector<HeldMessage> due;
  for (size_t k = 0; k < brokers_.size(); ++k) {
    Broker& b = brokers_[k];
    while (!b.unheard.Empty() &&
           (b.unheard.Front().struck || DueNs(b, b.unheard.Front(), quiet) <= now_ns)) {
      Unheard u = b.unheard.Pop();
      if (u.struck) continue;
      TookKey(k, u.key, now_ns, true);
      due.push_back(Aged(std::move(u), now_ns));
    }
  }
  return due;
}

std::vector<HeldMessage> SessionLedger::TakeAll(size_t broker, int64_t now_ns) {
  std::vector<HeldMessage> all;
  Broker& b = brokers_[broker];
  while (!b.unheard.Empty()) {
    Unheard u = b.unheard.Pop();
    if (u.struck) continue;
    TookKey(broker, u.key, now_ns, true);
    all.push_back(Aged(std::move(u), now_ns));
  }
  return all;
}

int64_t SessionLedger::NextDueNs(bool quiet) const {
  int64_t next = 0;
  for (const Broker& b : brokers_) {
    // Struck-off ones at the front go with the next TakeDue: the front says when.
    if (b.unheard.Live() == 0) continue;
    int64_t at = DueNs(b, b.unheard.Front(), quiet);
    if (next == 0 || at < next) next = at;
  }
  return next;
}

void SessionLedger::UnheardQueue::Push(Unheard u) {
  bytes_ += u.key.size();
  ++live_;
  live_ids_[u.key].push_back(next_id_++);
  queue_.push_back(std::move(u));
}

SessionLedger::Unheard SessionLedger::UnheardQueue::Pop() {
  Unheard u = std::move(queue_.front());
  queue_.pop_front();
  ++front_id_;
  bytes_ -= u.key.size();
  if (!u.struck) {
    // The oldest of its key that is left: the first of its numbers.
    --live_;
    auto ids = live_ids_.find(u.key);
    ids->second.pop_front();
    if (ids->second.empty()) live_ids_.erase(ids);
  }
  return u;
}

bool SessionLedger::UnheardQueue::Strike(const std::string& key) {
  if (live_ == 0) return false;
  auto ids = live_ids_.find(key);
  if (ids == live_ids_.end()) return false;
  uint64_t id = ids->second.front();
  ids->second.pop_front();
  if (ids->second.empty()) live_ids_.erase(ids);
  queue_[id - front_id_].struck = true;
  --live_;
  return true;
}

void SessionLedger::Enter(Broker& b, std::string key, int64_t now_ns) {
  Evict(b, now_ns);
  size_t size = key.size();
  auto [node, fresh] = b.nodes.try_emplace(std::move(key));
  if (fresh) b.bytes += size;
  uint64_t id = ++next_id_;
  node->second.ids.push_back(id);
  ++node->second.refs;
  b.order.push_back(Entry{id, now_ns, &*node});
  ++b.live;
}

bool SessionLedger::Strike(Broker& b, const std::string& key) {
  if (b.live == 0) return false;
  auto node = b.nodes.find(key);
  if (node == b.nodes.end() || node->second.ids.empty()) return false;
  node->second.ids.pop_front();
  --b.live;
  return true;
}

// The oldest entries go first: an entry struck off earlier is only dropped from the order, and
// the node goes with the last entry that names it. Struck-off entries at the front go at once,
// so that a run whose copies all come costs the entries of about one visit, not the bound.
void SessionLedger::Evict(Broker& b, int64_t now_ns) {
  while (!b.order.empty()) {
    const Entry& front = b.order.front();
    const Node& named = front.node->second;
    bool struck = named.ids.empty() || named.ids.front() != front.id;
    if (!struck && b.order.size() < kMaxEntries && b.bytes <= kMaxBytes &&
        front.at_ns + kKeepNs >= now_ns) {
      break;
    }
    Entry e = front;
    b.order.pop_front();
    Node& node = e.node->second;
    if (!struck) {
      node.ids.pop_front();
      --b.live;
    }
    if (--node.refs == 0) {
      b.bytes -= e.node->first.size();
      b.nodes.erase(b.nodes.find(e.node->first));
    }
  }
}

}  // namespace kessa
