// The in-process hub: one per name, shared by every memory:// instance of that name. It keeps
// the retained value and stamp of every topic, like a broker, delivers a publish to every other
// member whose filters match, never to the publisher (MQTT's No Local), keeps the publisher's
// retain flag (Retain As Published), answers every publish at once and publishes a member's
// will when its link drops or it stops. A member that keeps a session (KeepSession) has what is
// published for it while its link is down queued, as a broker does, and handed over first when
// it is back (Delivery::kAway), before the replays; its Stop ends the session.
#include <atomic>
#include <cassert>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "telvane/mutex.h"
#include "transport.h"
#include "wall_clock.h"

namespace kessa {
namespace {

class MemoryTransport;

struct Retained {
  std::string payload;
  Stamp stamp;
};

struct Hub {
  telvane::Mutex mu;  // also guards each member's state; held while delivering
  std::set<MemoryTransport*> members GUARDED_BY(mu);
  std::set<MemoryTransport*> away GUARDED_BY(mu);  // link down, session kept: queueing
  std::map<std::string, Retained, std::less<>> retained GUARDED_BY(mu);
};

struct Hubs {
  telvane::Mutex mu;
  std::map<std::string, Hub*> by_name GUARDED_BY(mu);
};

Hub& HubNamed(const std::string& name) {
  // Never destroyed: members may outlive static destruction order at process exit.
  static auto* hubs = new Hubs;
  telvane::MutexLock lock(hubs->mu);
  Hub*& hub = hubs->by_name[name];
  if (hub == nullptr) hub = new Hub;
  return *hub;
}

class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(const std::string& hub) : hub_(HubNamed(hub)) {}
  ~MemoryTransport() override { Stop(); }

  bool KeepSession(const std::string&, uint32_t) override EXCLUDES(hub_.mu) {
    telvane::MutexLock lock(hub_.mu);
    keep_ = true;
    return true;
  }

  void Start(TransportSink* sink, std::optional<Will> will) override EXCLUDES(hub_.mu) {
    telvane::MutexLock lock(hub_.mu);
    sink_ = sink;
    will_ = std::move(will);
    ConnectLocked();
  }

  void Subscribe(const std::string& filter) override EXCLUDES(hub_.mu) {
    telvane::MutexLock lock(hub_.mu);
    if (sink_ == nullptr) return;
    filters_.push_back(filter);
    if (!up_) return;
    ReplayLocked(filter);
    sink_->OnReplayed(filters_.size());
  }

  bool Publish(const std::string& topic, const std::string& payload, bool retain,
               const Stamp& stamp, int qos) override EXCLUDES(hub_.mu) {
    telvane::MutexLock lock(hub_.mu);
    if (sink_ == nullptr || !up_) return false;
    // An owner says its clock as it sends, and a command with a deadline has an expiry, as
    // over MQTT.
    int64_t said_ms = stamp.owner.empty() ? 0 : WallClockMs();
    if (stamp.deadline_ms != 0 && stamp.expiry_s == 0) {
      Stamp expiring = stamp;
      expiring.expiry_s = ExpirySecondsUntil(stamp.deadline_ms, WallClockMs());
      DeliverLocked(this, topic, payload, retain, expiring, said_ms);
    } else {
      DeliverLocked(this, topic, payload, retain, stamp, said_ms);
    }
    if (qos > 0) sink_->OnPublished(topic, 0);
    return true;
  }

  // Without the hub's lock: an instance may ask while holding its own, which a delivery
  // takes under the hub's.
  bool IsConnected() const override { return up_; }
  bool Drains() const override { return false; }

  void Stop() override EXCLUDES(hub_.mu) {
    telvane::MutexLock lock(hub_.mu);
    if (sink_ == nullptr) return;
    DisconnectLocked();
    hub_.away.erase(this);
    queued_.clear();
    sink_ = nullptr;
  }

  void SetLinkUp(bool up) override EXCLUDES(hub_.mu) {
    telvane::MutexLock lock(hub_.mu);
    if (sink_ == nullptr || up == up_) return;
    if (up) {
      ConnectLocked();
    } else {
      DisconnectLocked();
      sink_->OnDisconnected();
    }
  }

 private:
  void ConnectLocked() REQUIRES(hub_.mu) {
    bool kept = hub_.away.erase(this) > 0;
    hub_.members.insert(this);
    up_ = true;
    sink_->OnConnected();
    if (kept) {
      sink_->OnSessionKept();
      std::vector<Queued> queued = std::move(queued_);
      queued_.clear();
      int64_t now_ms = WallClockMs();
      for (const auto& q : queued) {
        sink_->OnMessage(q.topic, q.payload, Delivery::kAway, q.retain, ExpiryLeft(q, now_ms));
      }
    }
    for (const auto& filter : filters_) ReplayLocked(filter);
    sink_->OnReplayed(filters_.size());
  }

  void DisconnectLocked() REQUIRES(hub_.mu) {
    hub_.members.erase(this);
    if (keep_) hub_.away.insert(this);
    up_ = false;
    if (will_) DeliverLocked(this, will_->topic, will_->payload, true, will_->stamp);
  }

  void ReplayLocked(const std::string& filter) REQUIRES(hub_.mu) {
    for (const auto& [topic, kept] : hub_.retained) {
      if (TopicMatches(filter, topic)) {
        sink_->OnMessage(topic, kept.payload, Delivery::kReplay, true, kept.stamp);
      }
    }
  }

  // `now_ms` above 0: the sender's clock, said on the stamp as it leaves.
  void DeliverLocked(const MemoryTransport* from, const std::string& topic,
                     const std::string& payload, bool retain, const Stamp& sent, int64_t now_ms = 0)
      REQUIRES(hub_.mu) {
    // Every owner's message is stamped anew: the kept value is written over in place and is
    // what members hear, rather than a copy of the stamp made for each publish. Nothing
    // changes the kept values while the hub's lock is held for this delivery.
    const Stamp* said = &sent;
    Stamp copy;
    if (retain) {
      Retained& kept = hub_.retained[topic];
      kept.payload = payload;
      kept.stamp = sent;
      if (now_ms > 0) kept.stamp.now_ms = now_ms;
      said = &kept.stamp;
    } else if (now_ms > 0) {
      copy = sent;
      copy.now_ms = now_ms;
      said = &copy;
    }
    const Stamp& stamp = *said;
    int64_t queued_ms = hub_.away.empty() ? 0 : WallClockMs();
    for (MemoryTransport* member : hub_.away) {
      assert(&member->hub_ == &hub_);
      member->hub_.mu.AssertHeld();
      if (member->queued_.size() >= kQueuedKept) continue;  // as a full broker queue: dropped
      for (const auto& filter : member->filters_) {
        if (TopicMatches(filter, topic)) {
          member->queued_.push_back(Queued{topic, payload, retain, stamp, queued_ms});
          break;
        }
      }
    }
    for (MemoryTransport* member : hub_.members) {
      if (member == from) continue;
      // A member of this hub has this hub's lock, which the analysis cannot know.
      assert(&member->hub_ == &hub_);
      member->hub_.mu.AssertHeld();
      for (const auto& filter : member->filters_) {
        if (TopicMatches(filter, topic)) {
          member->sink_->OnMessage(topic, payload, Delivery::kLive, retain, stamp);
          break;
        }
      }
    }
  }

  struct Queued {
    std::string topic;
    std::string payload;
    bool retain;
    Stamp stamp;
    int64_t queued_ms;
  };

  // The expiry counted down while the message was queued, as a broker does. One past its
  // expiry is still handed over, with 1 s left: a broker would have dropped it, and its
  // deadline refuses it all the same.
  static Stamp ExpiryLeft(const Queued& q, int64_t now_ms) {
    Stamp stamp = q.stamp;
    if (stamp.expiry_s != 0) {
      stamp.expiry_s = ExpirySecondsUntil(q.queued_ms + int64_t{stamp.expiry_s} * 1000, now_ms);
    }
    return stamp;
  }
  // What a session keeps queued at most; later messages are dropped, as a broker drops them.
  static constexpr size_t kQueuedKept = 65536;

  Hub& hub_;
  TransportSink* sink_ GUARDED_BY(hub_.mu) = nullptr;
  bool keep_ GUARDED_BY(hub_.mu) = false;
  std::vector<Queued> queued_ GUARDED_BY(hub_.mu);
  std::vector<std::string> filters_ GUARDED_BY(hub_.mu);
  std::optional<Will> will_ GUARDED_BY(hub_.mu);
  std::atomic<bool> up_{false};  // written with hub_.mu held
};

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  size_t f = 0;
  size_t t = 0;
  while (true) {
    size_t f_end = filter.find('/', f);
    std::string_view f_level =
        filter.substr(f, f_end == std::string_view::npos ? filter.npos : f_end - f);
    if (f_level == "#") return true;
    if (t > topic.size()) return false;
    size_t t_end = topic.find('/', t);
    std::string_view t_level =
        topic.substr(t, t_end == std::string_view::npos ? topic.npos : t_end - t);
    if (f_level != "+" && f_level != t_level) return false;
    bool f_last = f_end == std::string_view::npos;
    bool t_last = t_end == std::string_view::npos;
    if (f_last || t_last) {
      if (f_last && t_last) return true;
      // "a/#" also matches "a" itself.
      return t_last && filter.substr(f_end + 1) == "#";
    }
    f = f_end + 1;
    t = t_end + 1;
  }
}

std::unique_ptr<Transport> MakeMemoryTransport(const std::string& hub) {
  return std::make_unique<MemoryTransport>(hub);
}

}  // namespace kessa
