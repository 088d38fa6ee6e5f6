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

void SessionLedger::Sent(std::string_view topic, std::string_view payload, uint64_t seq,
                         int64_t now_ns) {
  auto& sends = sent_[std::string(topic)];
  if (sends.size() >= kSendsKept) sends.pop_front();
  sends.push_back(Send{std::string(payload), seq, now_ns});
}

void SessionLedger::VisitBegins(size_t broker, int64_t now_ns) {
  Broker& b = brokers_[broker];
  b.own_bare.clear();
  b.visit_began_ns = now_ns;
}

bool SessionLedger::VisitEnds(size_t broker, bool complete) {
  Broker& b = brokers_[broker];
  if (b.own_bare.size() >= kStrippedTopics) {
    b.stripped = true;
    b.unheard.Filter([this](const Unheard& u) { return !u.ours_maybe && !LooksOwn(u.message); });
    return true;
  }
  if (complete) {
    // What this visit did not show will not come: the queue up to its marker holds all that
    // the bridge brought by the time it began.
    b.unheard.ForEach([&](Unheard& u) {
      if (u.held && !AnchorShown(b, u)) {
        int64_t anchor_ns = SentAfter(u.message.topic, u.taken_ns);
        if (anchor_ns != 0 && anchor_ns + kGraceNs <= b.visit_began_ns) u.held = false;
      }
      // No copy of ours at all, stamped or bare: nothing here to take it for.
      if (u.ours_maybe && b.own_bare.empty() && u.at_ns + kGraceNs <= b.visit_began_ns) {
        u.ours_maybe = false;
      }
    });
  }
  Prune(b);
  return false;
}

void SessionLedger::Anchor(Broker& b, const std::string& topic, uint64_t seq) {
  auto sends = sent_.find(topic);
  if (sends == sent_.end()) return;
  for (const Send& s : sends->second) {
    if (s.seq != seq) continue;
    int64_t& at = b.anchored_ns[topic];
    at = std::max(at, s.at_ns);
    return;
  }
}

int64_t SessionLedger::AnchoredNs(const Broker& b, const std::string& topic) const {
  auto at = b.anchored_ns.find(topic);
  return at == b.anchored_ns.end() ? 0 : at->second;
}

int64_t SessionLedger::SentAfter(const std::string& topic, int64_t after_ns) const {
  auto sends = sent_.find(topic);
  if (sends == sent_.end()) return 0;
  for (const Send& s : sends->second) {
    if (s.at_ns > after_ns) return s.at_ns;
  }
  return 0;
}

std::optional<int64_t> SessionLedger::MatchPlain(Broker& b, const std::string& key,
                                                 const std::string& topic) {
  if (b.live == 0) return std::nullopt;
  auto node = b.nodes.find(key);
  if (node == b.nodes.end()) return std::nullopt;
  int64_t anchored = AnchoredNs(b, topic);
  auto& ids = node->second.ids;
  while (!ids.empty()) {
    int64_t at = ids.front().at_ns;
    ids.pop_front();
    --b.live;
    // Taken before a publish of ours whose copy came here: its own copy came before that one,
    // or never will.
    if (at < anchored) continue;
    return at;
  }
  return std::nullopt;
}

void SessionLedger::Prune(Broker& b) {
  while (!b.unheard.Empty() && (b.unheard.Front().struck || AnchorShown(b, b.unheard.Front()))) {
    b.unheard.Pop();
  }
}

bool SessionLedger::LooksOwn(const HeldMessage& m) const {
  const Stamp& s = m.stamp;
  if (!Plain(s) || s.expiry_s != 0 || !s.reply_to.empty() || !s.answers.empty() ||
      !s.reason.empty()) {
    return false;
  }
  auto sent = sent_.find(m.topic);
  if (sent == sent_.end()) return false;
  const auto& sends = sent->second;
  size_t recent = std::min(sends.size(), kSentKept);
  return std::any_of(sends.end() - static_cast<std::ptrdiff_t>(recent), sends.end(),
                     [&](const Send& sent_one) { return sent_one.payload == m.payload; });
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
                         bool retained, const Stamp& stamp, int64_t now_ns) {
  std::string key = Key(topic, payload, stamp);
  if (away) {
    Broker& b = brokers_[from];
    std::string name(topic);
    if (!stamp.owner.empty() && stamp.owner == owner_id_) {
      Anchor(b, name, stamp.seq);
      Prune(b);
      // Queued while the owner worked through another broker: its own publishes there came
      // over the bridge, and are its past.
      if (came_from_elsewhere_) return false;
    }
    auto held = [&](bool anchored, int64_t taken_ns) {
      Unheard u{HeldMessage{name, std::string(payload), retained, stamp}, std::move(key), now_ns};
      u.held = anchored;
      u.taken_ns = taken_ns;
      Keep(b, std::move(u));
      return false;
    };
    if (Plain(stamp)) {
      if (auto taken = MatchPlain(b, key, name)) return held(true, *taken);
    } else if (Strike(b, key)) {
      return false;
    }
    // Behind one held here, in the order the broker sent them.
    if (b.unheard.Live() != 0) return held(false, 0);
  }
  TookKey(from, key, now_ns, false);
  return true;
}

void SessionLedger::Keep(Broker& b, Unheard u) {
  while (!b.unheard.Empty() &&
         (b.unheard.Size() >= kMaxEntries || b.unheard.Bytes() + u.key.size() > kMaxBytes)) {
    b.unheard.Pop();
  }
  b.unheard.Push(std::move(u));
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
  // Our own restatements, which the bridge copied here: never news, but the anchor of what
  // the bridge brought before them.
  if (!m.stamp.owner.empty() && m.stamp.owner == owner_id_) {
    b.stamps_kept = true;
    Anchor(b, m.topic, m.stamp.seq);
    Prune(b);
    return;
  }
  std::string key = Key(m.topic, m.payload, m.stamp);
  Unheard u{std::move(m), std::move(key), now_ns};
  if (Plain(u.message.stamp)) {
    if (auto taken = MatchPlain(b, u.key, u.message.topic)) {
      u.held = true;
      u.taken_ns = *taken;
      Keep(b, std::move(u));
      return;
    }
  } else if (Strike(b, u.key)) {
    return;
  }
  u.ours_maybe = LooksOwn(u.message);
  if (u.ours_maybe && owner_only_.count(u.message.topic) != 0) {
    b.own_bare.insert(u.message.topic);
    return;
  }
  Keep(b, std::move(u));
}

std::vector<HeldMessage> SessionLedger::TakeDue(int64_t now_ns, bool quiet) {
  std::vector<HeldMessage> due;
  for (size_t k = 0; k < brokers_.size(); ++k) {
    Broker& b = brokers_[k];
    while (!b.unheard.Empty()) {
      const Unheard& front = b.unheard.Front();
      bool gone = front.struck || AnchorShown(b, front);
      if (!gone && DueNs(k, front, quiet) > now_ns) break;
      Unheard u = b.unheard.Pop();
      if (gone) continue;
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
    const Unheard& front = b.unheard.Front();
    if (front.held && !AnchorShown(b, front)) break;
    Unheard u = b.unheard.Pop();
    if (u.struck || u.held) continue;
    TookKey(broker, u.key, now_ns, true);
    all.push_back(Aged(std::move(u), now_ns));
  }
  // The broker's own queue, which follows, may still show their anchors.
  b.unheard.ForEach([&](Unheard& u) {
    if (u.held) u.at_ns = now_ns;
  });
  return all;
}

int64_t SessionLedger::NextDueNs(bool quiet) const {
  int64_t next = 0;
  for (size_t k = 0; k < brokers_.size(); ++k) {
    const Broker& b = brokers_[k];
    // Struck-off ones at the front go with the next TakeDue: the front says when.
    if (b.unheard.Live() == 0) continue;
    int64_t at = DueNs(k, b.unheard.Front(), quiet);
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
  node->second.ids.push_back(Slot{id, now_ns});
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
    bool struck = named.ids.empty() || named.ids.front().id != front.id;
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
