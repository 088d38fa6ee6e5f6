// What each broker of a KESSA_URL list may still hand the owner from the session it keeps for
// it, set against what the owner has already taken: the bookkeeping of FailoverSessions
// (failover_sessions.h), kept apart so that it can be tested without a network.
//
// The brokers are bridged, so a write made on one reaches the others, and each of them queues
// a copy in the session kept there while the owner works through another. Such a copy is news
// only when the owner never took the write itself: a stop the broker in use acknowledged and
// died with, or one written on another broker while the bridge was down. Everything the owner
// took from broker i (live, or from i's session) is entered in the ledger of every other
// broker, and a copy that a broker then hands over is struck off its ledger instead of being
// delivered. What is left over is kept as unheard, and handed to the owner (as a write made
// while it was away) once the broker in use had a grace period to deliver it live, or at once
// when the owner moves to that broker.
//
// A plain write (no stamp, no deadline) is like every other of its topic and payload: the
// entry of one the owner took through broker A would match a new, equal write on B just as
// well as A's copy, if that copy never reached B (a bridge partitioned or none, A dead before
// it bridged). So such a match only holds the write, anchored to the owner's next publish on
// that topic after the take: the bridge brings B that publish after the write (one link, in
// order), so when B shows our copy of it the held write was the copy and goes, and so does
// every entry taken before it that found no copy by then (it will never come). When B shows
// no such copy (a visit that began kGraceNs after that publish was sent, or kHoldNs after
// the write was read), the held write is news: handed over as any, a stop obeyed.
//
// What a broker queued in the owner's own stamp while the owner worked through another broker
// is the bridge's copy of its own restatements: its past, never news. And a bridge that speaks
// MQTT 3.1.1 hands a broker copies without any stamp, which nothing could tell from a client's
// write: a visit that finds unstamped copies of what the owner recently published on topics no
// client writes (NoClientWrites: its liveness, its telemetry), kStrippedTopics of them or
// more, marks the broker as stripped. Those copies are dropped (the owner would refuse them
// anyway), and so is what it left unheard that equals one of the owner's recent values on its
// topic: it may be the owner's own restatement (an old "disabled" that would disable the robot
// a client enabled since). The rest is no value of ours, so a client's: it is handed over, as
// writes made while away, a stop among them honoured. Until a broker has shown that its copies
// keep our stamps (one in our stamp came from it), an unheard write that equals one of our
// recent values waits kHoldNs for a visit to show such a bridge; then it is handed over as any.
//
// Messages are matched by topic, payload and stamp (owner, seq, deadline, reply topic,
// correlation, answered entry, reason), never by their expiry, which each broker counts down,
// nor by the retain flag or the owner's clock. Copies are counted: two equal writes need two
// copies. Each ledger is bounded in entries, bytes and age; what falls out of it would at
// worst be delivered again as a write made while away, judged as such (a stop among them
// stops the robot once more: the safe side).
//
// Threads: none of its own; the caller serialises every call (FailoverSessions holds its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "transport.h"

namespace kessa {

struct HeldMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
  Stamp stamp;
};

class SessionLedger {
 public:
  // Entries and key bytes per broker, for the ledger and for the unheard alike: a broker's
  // queue holds no more (the private broker's 200 000 messages and 16 MiB).
  static constexpr size_t kMaxEntries = 200'000;
  static constexpr size_t kMaxBytes = 32u << 20;
  // How long the owner's taking of a message is remembered for a copy to come.
  static constexpr int64_t kKeepNs = 600'000'000'000;
  // How long an unheard copy waits for the broker in use to deliver the write live: this long,
  // and then while the owner's link still brings it writes (it may be behind a flood of them,
  // with the write still on its way), up to kHoldNs.
  static constexpr int64_t kGraceNs = 1'000'000'000;
  static constexpr int64_t kHoldNs = 10'000'000'000;

  // Unstamped copies of the owner's recent values, on this many topics, show a stripping bridge.
  static constexpr size_t kStrippedTopics = 3;
  static constexpr size_t kSentKept = 4;  // the owner's last payloads per topic, for that
  // The owner's last publishes per topic, for the anchors of plain writes.
  static constexpr size_t kSendsKept = 16;

  // `owner_id`: the owner's stamp (its session's client id).
  SessionLedger(size_t brokers, std::string owner_id);

  // The owner's connection came up on `broker`.
  void SessionOn(size_t broker);
  // The owner published `payload` on `topic`, stamped `seq`, at `now_ns`.
  void Sent(std::string_view topic, std::string_view payload, uint64_t seq, int64_t now_ns);
  // No client writes `topic`: an unstamped copy of our value there shows a stripping bridge.
  void NoClientWrites(const std::string& topic) { owner_only_.insert(topic); }
  // A message from broker `from` to the owner's connection, live (`away` false) or from its
  // session: false when it is not to be delivered now, a copy of a message the owner took
  // already or, from the session of a broker the owner came back to from another, one in its
  // own stamp; or one kept here to be handed over later (TakeDue), in order: a plain write that
  // may be a copy, and every later one of that session behind it. Any other is taken: a copy
  // another broker hands over is then no news either, and one already waiting there as unheard
  // is struck off.
  bool Took(size_t from, bool away, std::string_view topic, std::string_view payload, bool retained,
            const Stamp& stamp, int64_t now_ns);
  // The same for a live message, by its Key, which the caller made (away from any lock).
  void TookLive(size_t from, const std::string& key, int64_t now_ns) {
    TookKey(from, key, now_ns, false);
  }
  // What a message is matched by.
  static std::string Key(std::string_view topic, std::string_view payload, const Stamp& stamp);

  // A visit to `broker` begins, and ends: true when it showed a stripping bridge (Stripped from
  // then on).
  // `complete`: it read the queue up to its marker.
  void VisitBegins(size_t broker, int64_t now_ns);
  bool VisitEnds(size_t broker, bool complete);
  bool Stripped(size_t broker) const { return brokers_[broker].stripped; }
  // Read by a visit to `broker`: dropped if it is in the owner's stamp or a copy of what it
  // took, else kept as unheard.
  void Collected(size_t broker, HeldMessage m, int64_t now_ns);
  // The unheard whose grace has passed, oldest first per broker, given whether the owner's link
  // is `quiet` (brought it no write for a while); each is counted as taken. A command's expiry
  // comes counted down by the time it waited here.
  std::vector<HeldMessage> TakeDue(int64_t now_ns, bool quiet);
  // Every unheard of `broker`, oldest first, grace or not, up to the first held one: the owner
  // is moving there. Each is counted as taken, by that broker too (its session may hand over
  // again one whose acknowledgement was lost). A held one, and what follows it, waits for the
  // broker's own queue to show its anchor, a grace from now.
  std::vector<HeldMessage> TakeAll(size_t broker, int64_t now_ns);
  // When the next unheard falls due (ns, on the caller's clock) while the link is `quiet`, or
  // 0 when none waits.
  int64_t NextDueNs(bool quiet) const;
  // Entries in `broker`'s ledger, still to be matched.
  size_t Pending(size_t broker) const { return brokers_[broker].live; }

 private:
  struct Slot {
    uint64_t id;
    int64_t at_ns;  // when the owner took it
  };
  struct Node {
    std::deque<Slot> ids;  // the entries of this key not matched yet, oldest first
    size_t refs = 0;       // entries of the order below that name it
  };
  struct Entry {
    uint64_t id;
    int64_t at_ns;
    // Its node: a map's nodes stay where they are when it grows, its iterators do not.
    std::pair<const std::string, Node>* node;
  };
  struct Unheard {
    HeldMessage message;
    std::string key;
    int64_t at_ns;
    bool struck = false;
    bool ours_maybe = false;  // unstamped, one of our recent values (LooksOwn)
    // A plain write that matched one the owner took at taken_ns: a copy if our next publish on
    // its topic shows on the same broker.
    bool held = false;
    int64_t taken_ns = 0;
  };
  // A broker's unheard in the order read, each numbered, with the numbers of those not struck
  // off by key, so that each message the owner takes strikes its copy without a search.
  class UnheardQueue {
   public:
    bool Empty() const { return queue_.empty(); }
    size_t Size() const { return queue_.size(); }
    size_t Bytes() const { return bytes_; }
    size_t Live() const { return live_; }
    const Unheard& Front() const { return queue_.front(); }
    void Push(Unheard u);
    Unheard Pop();
    bool Strike(const std::string& key);
    // Each one not struck off, in order.
    template <typename Fn>
    void ForEach(Fn fn) {
      for (auto& u : queue_) {
        if (!u.struck) fn(u);
      }
    }
    // Keeps only those for which `keep` holds, in their order.
    template <typename Keep>
    void Filter(Keep keep) {
      UnheardQueue kept;
      while (!Empty()) {
        Unheard u = Pop();
        if (!u.struck && keep(u)) kept.Push(std::move(u));
      }
      *this = std::move(kept);
    }

   private:
    std::deque<Unheard> queue_;
    uint64_t front_id_ = 0;  // the number of queue_.front()
    uint64_t next_id_ = 0;
    std::unordered_map<std::string, std::deque<uint64_t>> live_ids_;
    size_t live_ = 0;
    size_t bytes_ = 0;
  };
  struct Broker {
    std::unordered_map<std::string, Node> nodes;
    std::deque<Entry> order;  // oldest first
    size_t live = 0;          // unmatched entries
    size_t bytes = 0;         // key bytes of the nodes
    UnheardQueue unheard;
    std::set<std::string> own_bare;  // this visit's topics of news that looks like ours
    bool stripped = false;
    bool stamps_kept = false;  // a copy in our stamp came from it
    // Per topic: when the newest of our publishes whose copy came from it was sent.
    std::unordered_map<std::string, int64_t> anchored_ns;
    int64_t visit_began_ns = 0;
  };

  // Unstamped, without any property (a 3.1.1 bridge keeps none), and one of our recent values.
  bool LooksOwn(const HeldMessage& m) const;
  // A command's expiry, counted down for the time it waited here: one that ran out is late.
  static HeldMessage Aged(Unheard&& u, int64_t now_ns);
  void Enter(Broker& b, std::string key, int64_t now_ns);
  static bool Strike(Broker& b, const std::string& key);
  int64_t DueNs(size_t broker, const Unheard& u, bool quiet) const {
    const Broker& b = brokers_[broker];
    bool wait_for_bridge = (u.ours_maybe && !b.stamps_kept) || (u.held && broker != session_on_);
    return u.at_ns + (quiet && !wait_for_bridge ? kGraceNs : kHoldNs);
  }
  static bool Plain(const Stamp& s) {
    return s.owner.empty() && s.seq == 0 && s.deadline_ms == 0 && s.correlation.empty();
  }
  // Our copy on `topic`, stamped `seq`, came from `b`.
  void Anchor(Broker& b, const std::string& topic, uint64_t seq);
  int64_t AnchoredNs(const Broker& b, const std::string& topic) const;
  bool AnchorShown(const Broker& b, const Unheard& u) const {
    return u.held && AnchoredNs(b, u.message.topic) > u.taken_ns;
  }
  // When our first publish on `topic` after `after_ns` that is still remembered was sent, or 0.
  int64_t SentAfter(const std::string& topic, int64_t after_ns) const;
  // Matches a plain write against the entries of `b`: when the owner took the one it may be a
  // copy of, or nothing. Entries whose anchor `b` showed already go on the way.
  std::optional<int64_t> MatchPlain(Broker& b, const std::string& key, const std::string& topic);
  // Drops what is struck off, or was shown to be a copy, at the front of `b`'s unheard.
  void Prune(Broker& b);
  // Adds to `b`'s unheard, within its bounds.
  static void Keep(Broker& b, Unheard u);
  static void Evict(Broker& b, int64_t now_ns);
  void TookKey(size_t from, const std::string& key, int64_t now_ns, bool also_from);

  const std::string owner_id_;
  std::vector<Broker> brokers_;
  uint64_t next_id_ = 0;
  size_t session_on_ = SIZE_MAX;      // the broker of the owner's connection
  bool came_from_elsewhere_ = false;  // and it differs from the one before
  struct Send {
    std::string payload;
    uint64_t seq;
    int64_t at_ns;
  };
  std::unordered_map<std::string, std::deque<Send>> sent_;  // see kSendsKept
  std::set<std::string, std::less<>> owner_only_;           // see NoClientWrites
};

}  // namespace kessa
