#include "session_ledger.h"

#include <algorithm>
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
  b.unheard.clear();  // none of it can be told from our own
  b.unheard_live = b.unheard_bytes = 0;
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

// Each part with its length, so that no payload or correlation can pass for another split.
std::string SessionLedger::Key(std::string_view topic, std::string_view payload,
                               const Stamp& stamp) {
  std::string key;
  key.reserve(topic.size() + payload.size() + stamp.owner.size() + 64);
  auto add = [&](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  add(topic);
  add(payload);
  add(stamp.owner);
  add(std::to_string(stamp.seq));
  add(std::to_string(stamp.deadline_ms));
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
    if (!StrikeUnheard(brokers_[j], key)) Enter(brokers_[j], key, now_ns);
  }
}

void SessionLedger::Collected(size_t broker, HeldMessage m, int64_t now_ns) {
  Broker& b = brokers_[broker];
  // Our own restatements, which the bridge copied here: never news.
  if (!m.stamp.owner.empty() && m.stamp.owner == owner_id_) return;
  std::string key = Key(m.topic, m.payload, m.stamp);
  if (Strike(b, key)) return;
  if (LooksOwn(m)) b.own_bare.insert(m.topic);
  while (!b.unheard.empty() &&
         (b.unheard.size() >= kMaxEntries || b.unheard_bytes + key.size() > kMaxBytes)) {
    const Unheard& old = b.unheard.front();
    b.unheard_bytes -= old.key.size();
    if (!old.struck) --b.unheard_live;
    b.unheard.pop_front();
  }
  b.unheard_bytes += key.size();
  ++b.unheard_live;
  b.unheard.push_back(Unheard{std::move(m), std::move(key), now_ns});
}

std::vector<HeldMessage> SessionLedger::TakeDue(int64_t now_ns) {
  std::vector<HeldMessage> due;
  for (size_t k = 0; k < brokers_.size(); ++k) {
    Broker& b = brokers_[k];
    while (!b.unheard.empty() &&
           (b.unheard.front().struck || b.unheard.front().at_ns + kGraceNs <= now_ns)) {
      Unheard u = std::move(b.unheard.front());
      b.unheard.pop_front();
      b.unheard_bytes -= u.key.size();
      if (u.struck) continue;
      --b.unheard_live;
      TookKey(k, u.key, now_ns, true);
      due.push_back(Aged(std::move(u), now_ns));
    }
  }
  return due;
}

std::vector<HeldMessage> SessionLedger::TakeAll(size_t broker, int64_t now_ns) {
  std::vector<HeldMessage> all;
  Broker& b = brokers_[broker];
  while (!b.unheard.empty()) {
    Unheard u = std::move(b.unheard.front());
    b.unheard.pop_front();
    b.unheard_bytes -= u.key.size();
    if (u.struck) continue;
    --b.unheard_live;
    TookKey(broker, u.key, now_ns, true);
    all.push_back(Aged(std::move(u), now_ns));
  }
  return all;
}

int64_t SessionLedger::NextDueNs() const {
  int64_t next = 0;
  for (const Broker& b : brokers_) {
    for (const Unheard& u : b.unheard) {
      if (u.struck) continue;
      if (next == 0 || u.at_ns + kGraceNs < next) next = u.at_ns + kGraceNs;
      break;
    }
  }
  return next;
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

bool SessionLedger::StrikeUnheard(Broker& b, const std::string& key) {
  if (b.unheard_live == 0) return false;
  for (Unheard& u : b.unheard) {
    if (u.struck || u.key != key) continue;
    u.struck = true;
    --b.unheard_live;
    return true;
  }
  return false;
}

// The oldest entries go first: an entry struck off earlier is only dropped from the order, and
// the node goes with the last entry that names it.
void SessionLedger::Evict(Broker& b, int64_t now_ns) {
  while (!b.order.empty() && (b.order.size() >= kMaxEntries || b.bytes > kMaxBytes ||
                              b.order.front().at_ns + kKeepNs < now_ns)) {
    Entry e = b.order.front();
    b.order.pop_front();
    Node& node = e.node->second;
    if (!node.ids.empty() && node.ids.front() == e.id) {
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
