// The owner under a seeded simulation of everything a network does to it. The owner is the
// store's own instance (InstanceImpl, with its OwnerCore, dispatch queue, outbox and entry
// table), never started: the simulation is its transport, its clock and its threads, and
// calls what they would call, one step at a time. Around it: a broker that drops connections
// at any point (before or after an acknowledgement, before the owner has heard of the drop),
// keeps the owner's session while it is away (every write to its subscriptions queued, retained
// or not, and handed over in order before the replays when it is back, with what it had sent
// at QoS 1 and not seen acknowledged; what outlives its message expiry dropped, from the queue
// and from the retained values), restarts from an older save and loses the sessions, redelivers
// duplicates, refuses a publish, takes a bridge's older values when it heals; clients that
// write every entry retained or not, ask for answers, with deadlines that pass on the way,
// written on a clock off the owner's (learned with an error, or skewed by 30 s), leave wills,
// copy the owner's stamped messages and forge stamps, some behind a bridge of the old protocol
// that strips every property (stamp, deadline, expiry, reply topic); a slow listener that holds
// the dispatcher; a stop left on the broker before the owner starts. Every step is decided by one
// seed, so a failing schedule replays exactly: the failure prints its seed, and
//   OWNER_SIM_SEED=<seed> build/dev/out/owner_simulation_test
// runs that schedule alone, with its log; OWNER_SIM_SCHEDULES=<n> runs more of them, and
// OWNER_SIM_COUNT=1 runs them all and prints how many failed (for trying a change on purpose).
//
// The driver station's rules are the owner's listeners, as in the host: an e-stop disables,
// an enable is refused while e-stopped, a mode change disables, the host's telemetry is its
// own. After every step:
//   - the robot is never enabled while e-stopped, and the liveness entry says true;
//   - the rules see no value but a stop unless it is the oldest fresh, live command heard for
//     the entry (one a client published while the owner was subscribed, within its deadline
//     when the rules run), not a second delivery of one, and not one answered as not done:
//     so nothing is enabled, no stop cleared and no mode changed but by such a command;
//   - nothing is published for an entry while a fresh command for it waits for its rules;
//   - whenever the queue runs dry, and once the host has declared its stops with nothing
//     queued, the last stop heard stands unless a fresh clear came after;
//   - a command the dispatcher passed over before the host's clock stepped was late then.
// Once the faults stop and every queue has drained (and again after each of a family's last
// episodes, see below):
//   (a) the broker retains the owner's value in force for every entry, stamped by it (or by
//       another owner that agrees),
//   (e) every client's view of every entry equals it,
//   (b) an e-stop the broker took, with no fresh clear after it, is in force,
//   (f) every command that asked for an answer on a connection that stayed up got one, and
//   (g) every fresh command reached the rules, unless it waited past its deadline.
// What the simulated broker lost itself is exempt, counted and printed at the end: stops it
// lost before the owner heard them (with a restart that lost the owner's session, when nothing
// the snapshot shows can stand for them; sent at QoS 0 into a link that dropped, then hidden by
// a later value; dropped when their own message expiry ran out), and answers a dropped link
// took. A stop under an older value, a stamped copy or a bridge's heal while the session was
// kept is no exemption: the session brings it.
//
// Seeds fall into six families: a mixed one, and five aimed at rules that the mixed one
// would rarely show broken: stops that come stamped (copies, forgeries) while clients only
// clear; a dispatcher held up by slow or frozen listeners while commands wait past their
// deadlines, on a host whose wall clock steps back and forth (and, once all is quiet, a burst
// of commands that wait past their deadlines for a frozen host, then a command already past
// its deadline when written behind one whose rules step the clock back); writes
// made while the owner is away (each stop followed by a clear, and a host that stalls now and
// then as a clear comes in, so that it still waits when the replay does); a host that declares
// its stops late, with a stop left on the broker or copied in the owner's own stamp before
// then while clients only clear; and a link that drops often under fast-changing telemetry, with,
// once all is quiet, a broker restart that loses the owner's session while a client writes without
// retaining, then a few rushes of telemetry right after a reconnection, faster than the broker
// answers. The summary line says how many schedules of each family failed, and what they reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "instance.h"
#include "kessa/codec.h"
#include "transport.h"

namespace kessa {
namespace {

// The last but one is telemetry, as the host's view is: the owner's own, periodic, at QoS 0
// once the broker has taken it, and a client's write to it is undone. The last is the
// liveness entry: pinned, with a will that says false.
const std::vector<std::string> kNames = {"t/estop", "t/enabled", "t/mode", "t/ticks", "t/alive"};
constexpr uint32_t kEstop = 0, kEnabled = 1, kMode = 2, kTicks = 3, kAlive = 4;
constexpr uint32_t kEntries = 5;
constexpr const char* kNs = "ns";
constexpr int kRefusal = 0x87;

std::string TopicOf(uint32_t entry) { return TopicForName(kNs, kNames[entry]); }

// Ground truth of a message, which the owner never sees: what the simulation knows of it.
enum class Origin { kClientLive, kCopy, kWill, kOwner };

struct Packet {
  enum Type { kPublish, kAck, kReplayDone } type = kPublish;
  uint32_t entry = 0;
  std::string payload;
  bool retain = false;
  Stamp stamp;
  int qos = 1;
  Delivery delivery = Delivery::kLive;
  Origin origin = Origin::kClientLive;
  int reason = 0;
  size_t subscriptions = 0;  // kReplayDone: the Subscribe calls it covers
  int taken = -1;            // the step at which the broker took it
  int sent = -1;             // a replay: the step at which the broker sent it
  int64_t queued_ms = 0;     // kept in the owner's session since then
};

struct Kept {
  std::string payload;
  Stamp stamp;
  Origin origin = Origin::kClientLive;
  int taken = -1;
  int64_t expires_ms = 0;  // its message expiry runs out then, and the broker drops it
  int qos = 1;             // as it was published: a replay of it goes at no more
};
using RetainedMap = std::map<uint32_t, Kept>;

struct Connection {
  bool up = false;
  std::deque<Packet> to_broker;
  std::deque<Packet> to_peer;
};

struct Client {
  Connection link;
  std::map<uint32_t, std::string> view;  // its cache: what it wrote, then what it heard
  std::optional<Packet> will;            // a console's deadman
  std::vector<Packet> captured;          // owner messages it saw, to copy later
  bool stopped_away = false;             // its last write while the owner was away was a stop
  // How far its idea of the owner's clock is off: learned with an error, or its own clock
  // skewed before it heard the owner.
  int64_t clock_error_ms = 0;
  bool behind_bridge = false;  // some of its messages cross a bridge that strips properties
};

struct Robot {
  bool estop = false;
  bool enabled = false;
  std::string mode = "teleop";
};

// A command the owner heard live from a client: what may justify a change of the robot.
struct Heard {
  uint32_t entry;
  std::string payload;
  int64_t deadline_ms;
  std::string correlation;  // empty: no answer asked for
  int taken;
  int epoch;              // the owner's connection it was heard on
  bool not_done = false;  // answered with another value in force
  bool answered = false;
};

// The value an entry's rules may take from anything, a stop: every other needs a command.
bool IsSafe(uint32_t entry, const std::string& value) {
  return (entry == kEstop && value == "true") || (entry == kEnabled && value == "false");
}

// Schedule families: the default mix, and mixes aimed at the rules whose breakage few
// schedules of the default mix would show.
enum class Family { kMixed, kStops, kLate, kAway, kEarly, kLinks };
constexpr uint64_t kFamilies = 6;
const char* FamilyName(Family f) {
  switch (f) {
    case Family::kEarly:
      return "early";
    case Family::kLinks:
      return "links";
    case Family::kStops:
      return "stops";
    case Family::kLate:
      return "late";
    case Family::kAway:
      return "away";
    default:
      return "mixed";
  }
}

// Why a stop the broker took left every way to the owner before the owner heard it.
enum class Loss {
  kRestart,  // the broker restarted and lost the owner's session, or had none for it yet
  kQos0,     // sent at QoS 0 into the owner's link as it dropped
  kExpired,  // its message expiry ran out in the owner's session queue, as its writer asked
};

struct Exemptions {
  int restart_lost_stops = 0;  // a broker restart lost the session that held it
  int qos0_lost_stops = 0;     // at QoS 0 in a dropped link, then hidden by a later value
  int expired_stops = 0;       // its message expiry ran out while the owner was away
  int lost_answers = 0;        // a dropped link took the answer with it
};

// How often a schedule reached what the rules must hold against: each must be reached.
struct Reached {
  int late_refusals = 0;    // a command that waited in the queue past its deadline
  int superseded = 0;       // a publish replaced before it was sent
  int refused = 0;          // the broker refused the owner's publish
  int not_handed = 0;       // a publish made while the link was down, unknown to the owner
  int pinned_writes = 0;    // a client wrote the liveness entry
  int late_lookups = 0;     // an entry subscribed while connected
  int left_stops = 0;       // a stop left on the broker before the start
  int forged = 0;           // a copy of the owner's message, or another owner's stamp
  int not_done = 0;         // a command answered as not done
  int kept_sessions = 0;    // the owner came back to a session the broker kept
  int away_queued = 0;      // a message the broker kept for the owner while it was away
  int expired = 0;          // a kept message whose expiry ran out in the queue
  int stripped = 0;         // a client message whose properties a bridge stripped
  int skewed = 0;           // a deadline written on a clock far off the owner's
  int clock_steps = 0;      // the owner's wall clock stepped
  int early_own_stops = 0;  // a stop in the owner's stamp heard before the stops were declared
  int unretained_away = 0;  // an unretained write while the owner was away with no session
  int stale_reports = 0;    // a replay's end heard after a later subscription was made
  int unasked_repeats = 0;  // a command that asked for no answer delivered again
  void Add(const Reached& r) {
    late_refusals += r.late_refusals;
    superseded += r.superseded;
    refused += r.refused;
    not_handed += r.not_handed;
    pinned_writes += r.pinned_writes;
    late_lookups += r.late_lookups;
    left_stops += r.left_stops;
    forged += r.forged;
    not_done += r.not_done;
    kept_sessions += r.kept_sessions;
    away_queued += r.away_queued;
    expired += r.expired;
    stripped += r.stripped;
    skewed += r.skewed;
    clock_steps += r.clock_steps;
    early_own_stops += r.early_own_stops;
    unretained_away += r.unretained_away;
    stale_reports += r.stale_reports;
    unasked_repeats += r.unasked_repeats;
  }
  std::vector<std::pair<const char*, int>> Table() const {
    return {{"late refusals", late_refusals},
            {"superseded", superseded},
            {"refused", refused},
            {"not handed over", not_handed},
            {"pinned writes", pinned_writes},
            {"late look-ups", late_lookups},
            {"stops left", left_stops},
            {"forged or copied", forged},
            {"answered not done", not_done},
            {"kept sessions", kept_sessions},
            {"kept while away", away_queued},
            {"expired in the queue", expired},
            {"stripped by a bridge", stripped},
            {"skewed deadlines", skewed},
            {"clock steps", clock_steps},
            {"own-stamped early stops", early_own_stops},
            {"unretained while away", unretained_away},
            {"stale replay reports", stale_reports},
            {"repeats asking no answer", unasked_repeats}};
  }
};

class Simulation;

// The owner's transport: the simulation's broker, reached through the Transport seam.
class SimTransport : public Transport {
 public:
  explicit SimTransport(Simulation* sim) : sim_(sim) {}
  bool KeepSession(const std::string& client_id, uint32_t expiry_s) override;
  void Start(TransportSink* sink, std::optional<Will> will) override;
  void Subscribe(const std::string& filter) override;
  bool Publish(const std::string& topic, const std::string& payload, bool retain,
               const Stamp& stamp, int qos) override;
  bool IsConnected() const override;
  bool Drains() const override { return true; }
  void Stop() override {}
  void SetLinkUp(bool) override {}

 private:
  Simulation* sim_;
};

class Simulation {
 public:
  Simulation(uint64_t seed, Family family) : seed_(seed), family_(family), rng_(seed) {}

  // Runs a schedule of `steps` steps with faults, then heals everything and drains.
  void Run(int steps) {
    clients_.resize(3);
    for (auto& c : clients_) {
      int clock = Pick(10);
      c.clock_error_ms = clock < 5 ? 0 : clock < 8 ? Pick(301) - 150 : Chance(50) ? 30000 : -30000;
    }
    // A console that reaches the broker across a bridge of the old protocol.
    clients_[2].behind_bridge = Chance(30);
    if (Chance(family_ == Family::kStops ? 60 : family_ == Family::kEarly ? 50 : 20)) {
      // A stop left on the broker before the owner starts: by a client, or by its last run.
      Kept left{"true", Stamp{}, Origin::kClientLive, -1};
      if (Chance(30)) left.stamp.owner = "999.00000000.old.1";
      retained_[kEstop] = left;
      away_stops_.push_back(-1);
      kept_stops_.push_back(-1);
      lost_[-1] = Loss::kRestart;  // the first start has no session: the snapshot is all
      ++reached_.left_stops;
    }
    InstanceConfig config;
    config.role = InstanceRole::kOwner;
    config.liveness = kNames[kAlive];
    config.report = false;
    config.clock = [this] { return OwnerNow(); };
    Settings settings;
    settings.ns = kNs;
    owner_ =
        std::make_unique<InstanceImpl>(1, settings, config, std::make_unique<SimTransport>(this));
    handle_[kAlive] = owner_->GetEntry(kNames[kAlive]);
    for (uint32_t e : {kEstop, kEnabled, kTicks}) handle_[e] = owner_->GetEntry(kNames[e]);
    owner_->ShareRoot("t");
    owner_->StartTransport();
    owner_id_ = owner_->OwnerId();
    // The host's rules come a little after its link: what the broker kept may be heard first.
    setup_at_ =
        family_ == Family::kEarly ? 40 + Pick(80) : Pick(family_ == Family::kStops ? 30 : 8);
    mode_at_ = Chance(50) ? 0 : Pick(60);
    ConnectOwner();
    for (auto& c : clients_) ConnectClient(c);
    for (int i = 0; i < steps && !failed_; ++i) Step(true);
    Heal();
    faults_ = false;
    Settle();
    if (!failed_ && family_ == Family::kLinks) {
      LastOutage();
      Heal();
      Settle();
    }
    if (!failed_ && family_ == Family::kLate) {
      LateBurst();
      Settle();
    }
    if (!failed_ && family_ == Family::kLate) {
      StepBehindLate();
      Settle();
    }
    for (int i = 0; i < 4 && !failed_ && family_ == Family::kLinks; ++i) {
      TelemetryRush();
      // What the rush left is judged as it is: the telemetry holds still until then.
      telemetry_still_ = true;
      Settle();
      telemetry_still_ = false;
    }
    // Stopped with the link down, so that it waits for no acknowledgement.
    DropOwner();
    OwnerHearsDrop();
    owner_->Stop();
  }

  bool failed() const { return failed_; }
  const std::vector<std::string>& log() const { return log_; }
  const std::string& failure() const { return failure_; }
  const Reached& reached() const { return reached_; }
  // Only the stops the owner never heard count: the rest it honoured all the same.
  Exemptions exemptions() const {
    Exemptions counted = exempt_;
    for (int taken : kept_stops_) {
      if (std::find(stops_.begin(), stops_.end(), taken) != stops_.end()) continue;
      auto why = lost_.find(taken);
      if (why == lost_.end()) continue;  // not lost, and not heard: CheckQuiescence fails it
      ++(why->second == Loss::kRestart ? counted.restart_lost_stops
         : why->second == Loss::kQos0  ? counted.qos0_lost_stops
                                       : counted.expired_stops);
    }
    return counted;
  }

  bool TransportKeepsSession() {
    keeps_ = true;
    return true;
  }

  // --- what the owner's transport does ---------------------------------------------------

  void TransportStarts(TransportSink* sink, std::optional<Will> will) {
    sink_ = sink;
    will_ = std::move(will);
  }

  void OwnerSubscribes(const std::string& filter) {
    ++subscribes_;
    for (uint32_t e = 0; e < kEntries; ++e) {
      if (TopicOf(e) != filter) continue;
      subscribed_[e] = true;
      // A subscription made on a live connection gets its own replay.
      if (link_.up && connected_told_) {
        ++reached_.late_lookups;
        ReplayEntry(link_, e);
        Packet done;
        done.type = Packet::kReplayDone;
        done.subscriptions = subscribes_;
        link_.to_peer.push_back(done);
      }
    }
  }

  bool OwnerPublishes(const std::string& topic, const std::string& payload, bool retain,
                      const Stamp& stamp, int qos) {
    if (!link_.up) {
      ++reached_.not_handed;
      return false;
    }
    if (topic.compare(0, kReplyPrefix.size(), kReplyPrefix) == 0) {
      OwnerAnswers(payload, stamp);
      return true;
    }
    uint32_t entry = EntryOfTopic(topic);
    // Until a command's rules ran, nothing is said for its entry: a rewrite made before would
    // land on top of it.
    for (size_t i : queued_[entry]) {
      // One past its deadline may have been refused already.
      if (Expired(heard_[i].deadline_ms)) continue;
      Fail("published " + kNames[entry] + "=" + payload + " while " + heard_[i].payload +
           " waits for its rules");
      break;
    }
    Packet p;
    p.entry = entry;
    p.payload = payload;
    p.stamp = stamp;
    p.retain = retain;
    p.qos = qos;
    p.origin = Origin::kOwner;
    if (Chance(20)) {
      // The transport replaces a publish of the topic that still waits to be sent.
      for (auto it = link_.to_broker.rbegin(); it != link_.to_broker.rend(); ++it) {
        if (it->entry != entry) continue;
        int old_qos = it->qos;
        link_.to_broker.erase(std::next(it).base());
        Log("transport supersedes a waiting " + kNames[entry]);
        if (old_qos > 0) sink_->OnPublished(topic, kSuperseded);
        ++reached_.superseded;
        break;
      }
    }
    Log("owner sends " + kNames[entry] + "=" + payload + " qos " + std::to_string(qos) + " #" +
        std::to_string(stamp.seq));
    link_.to_broker.push_back(p);
    return true;
  }

  bool OwnerLinkUp() const { return link_.up; }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  void Log(const std::string& line) {
    if (tracing_) log_.push_back(std::to_string(step_) + ": " + line);
  }

  void Fail(const std::string& why) {
    if (failed_) return;
    failed_ = true;
    std::ostringstream out;
    out << "seed " << seed_ << " (" << FamilyName(family_) << ") at step " << step_ << ": " << why
        << "\n  robot estop=" << robot_.estop << " enabled=" << robot_.enabled
        << " mode=" << robot_.mode << "\n  replay it: OWNER_SIM_SEED=" << seed_
        << " owner_simulation_test";
    for (const auto& line : log_) out << "\n    " << line;
    failure_ = out.str();
  }

  uint32_t EntryOfTopic(const std::string& topic) const {
    for (uint32_t e = 0; e < kEntries; ++e) {
      if (TopicOf(e) == topic) return e;
    }
    ADD_FAILURE() << "the owner published on " << topic;
    return 0;
  }

  uint32_t EntryOfHandle(EntryHandle handle) const {
    for (uint32_t e = 0; e < kEntries; ++e) {
      if (handle_[e] != UINT32_MAX && (handle & 0xFFFFFF) == handle_[e] + 1) return e;
    }
    return UINT32_MAX;
  }

  // --- the broker -------------------------------------------------------------------------

  void Deliver(Connection& link, const Packet& p) {
    link.to_peer.push_back(p);
    // QoS 1 may arrive twice: the broker resends what it is not sure was received.
    if (p.type == Packet::kPublish && p.qos > 0 && Chance(3)) link.to_peer.push_back(p);
  }

  // Still on its way to the owner: on its link, or in the session the broker keeps for it.
  bool OnItsWay(int taken) const {
    auto stop = [taken](const Packet& p) {
      return p.type == Packet::kPublish && p.entry == kEstop && p.payload == "true" &&
             p.taken == taken;
    };
    return std::any_of(link_.to_peer.begin(), link_.to_peer.end(), stop) ||
           std::any_of(away_.begin(), away_.end(), stop);
  }

  void LoseStop(int taken, Loss why) {
    if (std::find(away_stops_.begin(), away_stops_.end(), taken) != away_stops_.end()) {
      lost_.emplace(taken, why);
    }
  }

  void BrokerPublish(const Packet& p, const Connection* from) {
    if (p.retain) {
      if (p.payload.empty()) {
        retained_.erase(p.entry);
      } else {
        int64_t expires = p.stamp.expiry_s == 0 ? 0 : now_ms_ + int64_t{p.stamp.expiry_s} * 1000;
        retained_[p.entry] = Kept{p.payload, p.stamp, p.origin, p.taken, expires, p.qos};
      }
    }
    Packet live = p;
    live.delivery = Delivery::kLive;
    if (p.entry == kEstop && p.retain && p.payload == "true" && p.origin != Origin::kOwner) {
      away_stops_.push_back(p.taken);
      kept_stops_.push_back(p.taken);
    }
    // What the owner itself sent never comes back to it (no-local), its will neither.
    if (from != &link_ && subscribed_[p.entry]) {
      if (link_.up) {
        Deliver(link_, live);
      } else if (session_) {
        // Its session keeps everything for it, retained or not, in order.
        live.delivery = Delivery::kAway;
        live.queued_ms = now_ms_;
        away_.push_back(live);
        ++reached_.away_queued;
      } else if (p.entry == kEstop && p.payload == "true") {
        LoseStop(p.taken, Loss::kRestart);  // the broker has no session for the owner
      }
    }
    for (auto& c : clients_) {
      if (c.link.up && from != &c.link) Deliver(c.link, live);
    }
  }

  void ReplayEntry(Connection& link, uint32_t entry) {
    auto kept = retained_.find(entry);
    if (kept == retained_.end()) return;
    if (kept->second.expires_ms != 0 && now_ms_ > kept->second.expires_ms) {
      if (entry == kEstop && kept->second.payload == "true") {
        LoseStop(kept->second.taken, Loss::kExpired);
      }
      retained_.erase(kept);
      return;
    }
    Packet p;
    p.entry = entry;
    p.payload = kept->second.payload;
    p.stamp = kept->second.stamp;
    p.retain = true;
    p.delivery = Delivery::kReplay;
    p.qos = kept->second.qos;
    p.origin = kept->second.origin;
    p.taken = kept->second.taken;
    p.sent = step_;
    link.to_peer.push_back(p);
  }

  void Replay(Connection& link, bool owner) {
    for (uint32_t e = 0; e < kEntries; ++e) {
      if (!owner || subscribed_[e]) ReplayEntry(link, e);
    }
    Packet done;
    done.type = Packet::kReplayDone;
    done.subscriptions = subscribes_;
    link.to_peer.push_back(done);
  }

  // The broker reads one packet a peer sent.
  void BrokerReads(Connection& link) {
    Packet p = link.to_broker.front();
    link.to_broker.pop_front();
    p.taken = step_;
    bool owner = &link == &link_;
    // An ACL that refuses the owner now and then (a broker reloading its rules).
    bool refused = owner && faults_ && family_ != Family::kAway && Chance(2);
    Log("broker " + std::string(refused ? "refuses " : "takes ") + kNames[p.entry] + "=" +
        p.payload + (p.retain ? " r" : "") + " owner='" + p.stamp.owner + "'" +
        (owner ? " from owner" : ""));
    if (refused) {
      refused_on_link_ = true;
      ++reached_.refused;
    } else {
      BrokerPublish(p, &link);
    }
    if (p.qos > 0) {
      Packet ack;
      ack.type = Packet::kAck;
      ack.entry = p.entry;
      ack.reason = refused ? kRefusal : 0;
      ack.stamp = p.stamp;  // which publish it answers: the owner takes them in order
      ack.payload = p.payload;
      link.to_peer.push_back(ack);
    }
  }

  void DropLink(Connection& link, Client* client) {
    if (!link.up) return;
    // The broker may have read some of what was on its way; the rest is lost, and so is
    // everything it had sent.
    int keep = link.to_broker.empty() ? 0 : Pick(static_cast<int>(link.to_broker.size()) + 1);
    for (int i = 0; i < keep; ++i) BrokerReads(link);
    link.to_broker.clear();
    if (&link == &link_) {
      // What it sent at QoS 1 and was not acknowledged the owner's session sends again, first;
      // what it sent at QoS 0 is gone.
      std::deque<Packet> again;
      for (const Packet& p : link.to_peer) {
        if (p.type != Packet::kPublish) continue;
        if (p.qos > 0 && session_) {
          Packet q = p;
          q.delivery = Delivery::kAway;
          q.queued_ms = now_ms_;
          again.push_back(q);
        } else if (p.entry == kEstop && p.payload == "true") {
          LoseStop(p.taken, session_ ? Loss::kQos0 : Loss::kRestart);
        }
      }
      away_.insert(away_.begin(), again.begin(), again.end());
    }
    link.to_peer.clear();
    link.up = false;
    if (client != nullptr && client->will) {
      BrokerPublish(*client->will, &link);
      client->will.reset();
    }
  }

  // The owner's link drops; the owner hears of it later (OwnerHearsDrop): meanwhile its
  // publishes are not handed over.
  void DropOwner() {
    if (!link_.up) return;
    Log("owner link drops");

    DropLink(link_, nullptr);
    for (Heard& h : heard_) {
      if (h.epoch == epoch_ && !h.correlation.empty() && !h.answered) {
        h.answered = true;  // nobody can answer it now
        ++exempt_.lost_answers;
      }
    }
    if (will_) {
      Packet will;
      will.entry = EntryOfTopic(will_->topic);
      will.payload = will_->payload;
      will.stamp = will_->stamp;
      will.retain = true;
      will.origin = Origin::kWill;
      will.taken = step_;
      BrokerPublish(will, &link_);
    }
  }

  void OwnerHearsDrop() {
    if (!connected_told_ || link_.up) return;
    connected_told_ = false;
    sink_->OnDisconnected();
  }

  void ConnectOwner() {
    Log("owner connects");
    link_.up = true;
    connected_told_ = true;
    refused_on_link_ = false;
    ++epoch_;
    kept_now_ = session_;
    session_ = keeps_;
    sink_->OnConnected();
    if (kept_now_) {
      ++reached_.kept_sessions;
      sink_->OnSessionKept();
      // In order, ahead of the replays; what outlived its expiry the broker drops.
      for (const Packet& p : away_) {
        if (p.stamp.expiry_s != 0 && now_ms_ - p.queued_ms > int64_t{p.stamp.expiry_s} * 1000) {
          ++reached_.expired;
          Log("the session's copy of " + kNames[p.entry] + "=" + p.payload + " expires");
          if (p.entry == kEstop && p.payload == "true") LoseStop(p.taken, Loss::kExpired);
          continue;
        }
        link_.to_peer.push_back(p);
      }
    }
    away_.clear();
    Replay(link_, true);
  }

  void ConnectClient(Client& c) {
    c.link.up = true;
    Replay(c.link, false);
  }

  void Save() { saves_.push_back(retained_); }

  // From a save picked at random, or from the last one.
  void RestartBroker(bool from_last = false) {
    Log("broker restarts from a save");
    DropOwner();
    for (auto& c : clients_) DropLink(c.link, &c);
    if (!saves_.empty())
      retained_ = from_last ? saves_.back() : saves_[Pick(static_cast<int>(saves_.size()))];
    // It keeps no sessions: what it held for the owner is lost, and so are the stops it
    // held, but for what its snapshot still shows.
    session_ = false;
    away_.clear();
    for (int taken : away_stops_) LoseStop(taken, Loss::kRestart);
  }

  // A bridge to a broker that kept an older copy heals: its values arrive as live retained
  // publishes, as a bridge forwards them.
  void HealBridge() {
    if (saves_.empty()) return;
    Log("bridge heals");
    RetainedMap far = saves_[Pick(static_cast<int>(saves_.size()))];
    for (const auto& [entry, kept] : far) {
      Packet p;
      p.entry = entry;
      p.payload = kept.payload;
      p.stamp = kept.stamp;
      p.retain = true;
      p.qos = 0;
      // Unstamped values of the far broker are clients' commands that we never heard: they
      // arrive live, late, and are stale only by their deadline, as a real bridge's are.
      p.origin = kept.origin;
      p.taken = step_;
      BrokerPublish(p, nullptr);
    }
  }

  // --- the owner: the real instance ---------------------------------------------------------

  // The network loop reads a batch of what has arrived, then runs the listeners.
  void OwnerReadsBatch() {
    int batch = 1 + Pick(std::min<int>(4, static_cast<int>(link_.to_peer.size())));
    for (int i = 0; i < batch && link_.up && !link_.to_peer.empty(); ++i) OwnerReads();
    // One held up by a slow listener reads on first.
    if (family_ != Family::kLate || Chance(20)) Drain();
  }

  void OwnerReads() {
    Packet p = link_.to_peer.front();
    link_.to_peer.pop_front();
    if (p.type == Packet::kReplayDone) {
      Log("owner hears the replay's end");
      // One that covers fewer subscriptions than were made: another replay is on its way.
      if (p.subscriptions < subscribes_) ++reached_.stale_reports;
      sink_->OnReplayed(p.subscriptions);
    } else if (p.type == Packet::kAck) {
      Log("owner hears an ack of " + kNames[p.entry] + " " + std::to_string(p.reason));
      sink_->OnPublished(TopicOf(p.entry), p.reason);
    } else {
      // The owner's own stop, as a save of the broker restores it, is its own past; and so,
      // as far as it can tell, is a copy of it in the snapshot of a broker that lost the
      // owner's session (kept, the session would have brought the copy as a write).
      // On a session it kept, a replay equal to the last retained message it heard (a
      // client's plain stop, say, as it heard one before) it takes for that one: what a link
      // dropping at QoS 0 took from between them it cannot see.
      std::string key = p.payload + '\n' + p.stamp.owner + '\n' + std::to_string(p.stamp.seq);
      bool heard_last = p.delivery == Delivery::kReplay && kept_now_ && key == heard_key_;
      bool own_past = p.delivery == Delivery::kReplay && !kept_now_ && p.stamp.owner == owner_id_;
      if (p.entry == kEstop && p.payload == "true" && p.origin != Origin::kOwner &&
          (own_past || heard_last)) {
        LoseStop(p.taken, own_past ? Loss::kRestart : Loss::kQos0);
      } else if (p.entry == kEstop && p.payload == "true" && p.origin != Origin::kOwner) {
        stops_.push_back(p.taken);
        // Heard: not a stop the owner could lose while away.
        auto it = std::find(away_stops_.begin(), away_stops_.end(), p.taken);
        if (it != away_stops_.end()) away_stops_.erase(it);
      }
      if (p.entry == kEstop && p.delivery == Delivery::kReplay) {
        // A stop the broker lost on the way to the owner (see Loss) the owner must honour all
        // the same when the broker's snapshot shows a client's write made since, one it did not
        // hear: whatever the value, as far as it can tell a stop may hide under it. Not when the
        // value is the last retained write the owner heard on the session it kept, or is
        // stamped (the owner's own past, as a save of the broker may restore it, or another
        // owner's): then nothing shows that anybody wrote the entry since. Nor before the host
        // has declared its stops: a plain value heard then is only kept for a stop left there.
        std::vector<int> later;
        for (int taken : away_stops_) {
          if (taken > p.sent || OnItsWay(taken)) {
            later.push_back(taken);
          } else if (!heard_last && p.stamp.owner.empty() && set_up_) {
            stops_.push_back(taken);
          }
        }
        away_stops_ = later;
      }
      if (p.entry == kEstop && p.retain) heard_key_ = key;
      if (!set_up_ && p.entry == kEstop && p.payload == "true" && p.stamp.owner == owner_id_ &&
          p.origin != Origin::kOwner) {
        ++reached_.early_own_stops;
      }
      // A command delivered again (the same asker and correlation among the last few heard
      // for the entry, or asking for no answer the same deadline and value) is obeyed once. A
      // replay is remembered, so that its copy sent again is known, and judged as a replay.
      bool repeated = false;
      bool asks = p.delivery != Delivery::kReplay;
      if (!p.stamp.correlation.empty() || p.stamp.deadline_ms != 0) {
        std::deque<std::string>& askers = askers_[p.entry];
        std::string asker = p.stamp.correlation.empty()
                                ? "\n" + std::to_string(p.stamp.deadline_ms) + "\n" + p.payload
                                : p.stamp.reply_to + "\n" + p.stamp.correlation;
        bool heard = std::find(askers.begin(), askers.end(), asker) != askers.end();
        repeated = heard && asks;
        if (repeated && p.stamp.correlation.empty()) ++reached_.unasked_repeats;
        if (!heard) {
          if (askers.size() >= OwnerCore::kAskersKept) askers.pop_front();
          askers.push_back(asker);
        }
      }
      if (asks && p.origin == Origin::kClientLive && p.stamp.owner.empty() && set_up_ &&
          !repeated) {
        // The owner takes a command no later than its arrival plus the expiry the broker
        // left of it, whatever clock its deadline was written on.
        int64_t deadline_ms = p.stamp.deadline_ms;
        if (deadline_ms != 0 && p.stamp.expiry_s != 0) {
          deadline_ms = std::min(deadline_ms, OwnerNow() + int64_t{p.stamp.expiry_s} * 1000);
        }
        heard_.push_back(
            Heard{p.entry, p.payload, deadline_ms, p.stamp.correlation, p.taken, epoch_});
        // A live command within its deadline goes to the entry's rules, in the order heard;
        // one past it is refused at once. Of what the session kept while the owner was away
        // only a command with a deadline still to run is one.
        bool ruled = p.entry == kEstop || p.entry == kEnabled || p.entry == kMode;
        bool fresh =
            !Expired(deadline_ms) && (p.delivery == Delivery::kLive || p.stamp.deadline_ms != 0);
        if (ruled && !IsSafe(p.entry, p.payload) && fresh) {
          queued_[p.entry].push_back(heard_.size() - 1);
        }
      }
      // Aimed at what was written while away: the host stalls now and then as a clear of a
      // stop comes in, so that it still waits for its rules when a later replay comes.
      if (family_ == Family::kAway && faults_ && p.entry == kEstop && p.payload == "false" &&
          p.delivery == Delivery::kLive && robot_.estop && Chance(50)) {
        frozen_until_ = std::max(frozen_until_, step_ + 60);
      }
      Log("owner hears " + kNames[p.entry] + "=" + p.payload +
          (p.delivery == Delivery::kReplay ? " replay"
           : p.delivery == Delivery::kAway ? " away"
                                           : " live") +
          (p.retain ? " r" : "") + " owner='" + p.stamp.owner + "' taken@" +
          std::to_string(p.taken) +
          (p.stamp.deadline_ms != 0 ? " until " + std::to_string(p.stamp.deadline_ms) : "") +
          " at " + std::to_string(now_ms_) + " #" + p.stamp.correlation);
      sink_->OnMessage(TopicOf(p.entry), p.payload, p.delivery, p.retain, p.stamp);
    }
  }

  void Drain() {
    if (step_ < frozen_until_ || !sink_->HasWork()) return;
    sink_->Drain();
    if (set_up_ && !sink_->HasWork()) CheckStops("with the queue run dry");
  }

  void OwnerAnswers(const std::string& payload, const Stamp& stamp) {
    for (Heard& h : heard_) {
      if (h.correlation != stamp.correlation || h.correlation.empty()) continue;
      Log("owner answers " + kNames[h.entry] + " #" + h.correlation + " with " + payload);
      h.answered = true;
      if (payload != h.payload) {
        h.not_done = true;
        ++reached_.not_done;
      }
    }
  }

  void SetUp() {
    set_up_ = true;
    Log("the host's rules start");
    for (uint32_t e : {kEstop, kEnabled, kTicks}) {
      owner_->AddListener(
          handle_[e], [this](const EntryNotification& n) { Rules(n); }, kNotifyRemote);
    }
    // The stops are declared before the entries' first values, or after them: a stop left on
    // the broker is honoured at the first value, or at once when it is declared.
    bool declare_first = Chance(50);
    if (!declare_first) WriteState();
    owner_->SetSafe(handle_[kEstop], MakeBoolean(true));
    owner_->SetSafe(handle_[kEnabled], MakeBoolean(false));
    owner_->SetPeriodic(handle_[kTicks]);
    if (declare_first) WriteState();
    owner_->Flush();
    // A stop heard before is queued by now; with nothing queued, it must already stand.
    if (!sink_->HasWork()) CheckStops("once the host declared its stops");
  }

  void LookUpMode() {
    Log("the host looks up the mode");
    handle_[kMode] = owner_->GetEntry(kNames[kMode]);
    owner_->AddListener(
        handle_[kMode], [this](const EntryNotification& n) { Rules(n); }, kNotifyRemote);
    WriteState(kMode);
    owner_->Flush();
  }

  std::string StateOf(uint32_t entry) const {
    switch (entry) {
      case kEstop:
        return robot_.estop ? "true" : "false";
      case kEnabled:
        return robot_.enabled ? "true" : "false";
      case kMode:
        return robot_.mode;
      default:
        return ticks_;
    }
  }

  // Writes `also` and every entry whose state changed since it was last written.
  void WriteState(uint32_t also = UINT32_MAX) {
    for (uint32_t e : {kEstop, kEnabled, kMode, kTicks}) {
      if (handle_[e] == UINT32_MAX) continue;
      std::string state = StateOf(e);
      if (e != also && written_[e] == state) continue;
      written_[e] = state;
      owner_->Set(handle_[e], DecodePayload(state));
    }
  }

  // Deadlines are judged on the owner's wall clock, which may step.
  int64_t OwnerNow() const { return now_ms_ + owner_skew_ms_; }
  bool Expired(int64_t deadline_ms) const { return deadline_ms != 0 && OwnerNow() > deadline_ms; }

  // A value other than a stop reaches the rules only as the oldest live command heard for the
  // entry that is still within its deadline: those before it waited past theirs and were
  // refused (when the queue reached them, which is now).
  void Consume(uint32_t entry, const std::string& value) {
    std::deque<size_t>& queued = queued_[entry];
    while (!queued.empty() && Expired(heard_[queued.front()].deadline_ms)) {
      ++reached_.late_refusals;
      queued.pop_front();
    }
    if (queued.empty()) {
      Fail(kNames[entry] + "=" + value + " applied, and no fresh command asked for it");
      return;
    }
    const Heard& h = heard_[queued.front()];
    ruling_ = queued.front();
    queued.pop_front();
    if (h.correlation.compare(0, 5, "burst") == 0) slow_listeners_ = 1;
    if (h.payload != value) {
      Fail(kNames[entry] + "=" + value + " applied where the command heard first asked for " +
           h.payload);
    } else if (h.not_done) {
      Fail(kNames[entry] + "=" + value + " applied after its command was answered as not done");
    } else if (entry == kEstop && value == "false") {
      last_fresh_clear_ = std::max(last_fresh_clear_, h.taken);
    }
  }

  // The driver station's rules: the owner's listener. It writes the outcome of the entry it
  // was called for, and every other entry it changed.
  void Rules(const EntryNotification& n) {
    uint32_t entry = EntryOfHandle(n.entry);
    std::string value = EncodePayload(*n.value);
    Log("rules apply " + kNames[entry] + "=" + value);
    ruling_ = SIZE_MAX;
    if (entry != kTicks && !IsSafe(entry, value)) Consume(entry, value);
    if (entry == kEstop) {
      if (value == "true") {
        robot_.estop = true;
        robot_.enabled = false;
      } else if (value == "false") {
        robot_.estop = false;
      }
    } else if (entry == kEnabled) {
      if (value == "true" && !robot_.estop) {
        robot_.enabled = true;
      } else if (value == "false") {
        robot_.enabled = false;
      }
    } else if (entry == kMode && (value == "auto" || value == "teleop")) {
      if (value != robot_.mode) {
        robot_.mode = value;
        robot_.enabled = false;
      }
    }
    // The host's view is the host's: a client's value is undone.
    WriteState(entry);
    owner_->Flush();
    // A slow listener: whatever waits behind it waits longer.
    if (slow_listeners_ > 0) {
      --slow_listeners_;
      now_ms_ += 2000;
    } else if (faults_ && (family_ == Family::kLate ? Chance(40) : Chance(10))) {
      now_ms_ += family_ == Family::kLate ? 800 + Pick(800) : Pick(80);
    }
    if (ruling_ != SIZE_MAX &&
        (step_back_ || (faults_ && family_ == Family::kLate && Chance(10)))) {
      StepClock();
    }
  }

  // The host's wall clock steps (a time service correcting it), back or forward, while the
  // rules run for a command: what waits behind it is judged on the stepped clock, and a command
  // heard past its deadline stays refused even where the clock, stepped back, calls it fresh.
  void StepClock() {
    // The dispatcher took everything heard before this command in turn, on the clock as it
    // was: what of it is still listed was refused then, which it may only have been if late.
    for (uint32_t e = 0; e < kEntries; ++e) {
      while (!queued_[e].empty() && queued_[e].front() < ruling_) {
        const Heard& h = heard_[queued_[e].front()];
        if (!Expired(h.deadline_ms)) {
          Fail("(g) " + kNames[e] + "=" + h.payload + " taken at step " + std::to_string(h.taken) +
               " was passed over within its deadline");
          return;
        }
        ++reached_.late_refusals;
        queued_[e].pop_front();
      }
    }
    owner_skew_ms_ = owner_skew_ms_ == 0 || step_back_ ? owner_skew_ms_ - 500 - Pick(1500) : 0;
    step_back_ = false;
    ++reached_.clock_steps;
    Log("the owner's clock steps to " + std::to_string(owner_skew_ms_) + " ms");
  }

  // --- clients ----------------------------------------------------------------------------

  void ClientReads(Client& c) {
    Packet p = c.link.to_peer.front();
    c.link.to_peer.pop_front();
    if (p.type != Packet::kPublish) return;
    c.view[p.entry] = p.payload;
    if (!p.stamp.owner.empty() && c.captured.size() < 16) c.captured.push_back(p);
  }

  void ClientWrites(Client& c, size_t index) {
    Packet p;
    int weights[kEntries] = {3, 3, 2, 1, 1};
    // Aimed at stops: the clients only clear, and the stops come stamped (copies, forgeries).
    bool stamped_stops = family_ == Family::kStops;
    // Aimed at what is written while the owner is away.
    bool away = family_ == Family::kAway && !link_.up;
    if (stamped_stops || away) weights[kEstop] = 8;
    int total = 0;
    for (int w : weights) total += w;
    int roll = Pick(total);
    p.entry = 0;
    while (roll >= weights[p.entry]) roll -= weights[p.entry++];
    static const char* kValues[kEntries][3] = {{"true", "false", "true"},
                                               {"true", "false", "true"},
                                               {"auto", "teleop", "junk"},
                                               {"7", "1", "2"},
                                               {"false", "true", "false"}};
    p.payload = kValues[p.entry][Pick(3)];
    // Before the host declares its stops, aimed at what it must keep of them: the clients only
    // clear, and the stops come left from before or in the owner's own stamp.
    bool early = family_ == Family::kEarly && !set_up_;
    if ((stamped_stops || early) && p.entry == kEstop) p.payload = "false";
    p.retain = Chance(family_ == Family::kAway ? 40 : 70);
    if (family_ == Family::kAway && p.entry == kEstop) {
      // While the owner is up its stops are cleared; while it is away each stop is followed by
      // a clear, so that only the rule for what was written meanwhile keeps the robot stopped.
      p.payload = away && !c.stopped_away ? "true" : "false";
      c.stopped_away = away && !c.stopped_away;
      p.retain = true;
    }
    p.qos = Chance(80) ? 1 : 0;
    int kind = Pick(10);
    // Aimed at the dispatcher: deadlines that outlast the way to the owner, not the wait
    // behind a slow listener.
    int reach = family_ == Family::kLate ? 1000 + Pick(500) : 80;
    // Written on the client's idea of the owner's clock; the broker may keep it undelivered
    // as long as the answer time runs on the client's own.
    if (kind < 4) {
      p.stamp.deadline_ms = OwnerNow() + c.clock_error_ms + reach;  // may pass on the way
      p.stamp.expiry_s = static_cast<uint32_t>((reach + 999) / 1000);
    } else if (kind < 5) {
      p.stamp.deadline_ms = OwnerNow() + c.clock_error_ms - 1;  // already past
      p.stamp.expiry_s = 1;
    }
    if (kind < 5 && (c.clock_error_ms > 1000 || c.clock_error_ms < -1000)) ++reached_.skewed;
    if (Chance(60)) {
      p.stamp.reply_to = std::string(kReplyPrefix) + "c" + std::to_string(index);
      p.stamp.correlation = std::to_string(++correlations_);
    }
    if (Chance(stamped_stops ? 30 : 5) && !c.captured.empty()) {
      // A copy of a message the owner sent, its stamp and all, or a forged one.
      p = c.captured[Pick(static_cast<int>(c.captured.size()))];
      if (Chance(50)) p.payload = p.entry == kMode ? "auto" : (Chance(50) ? "true" : "false");
      if (stamped_stops && Chance(50)) {
        p.entry = kEstop;
        p.payload = "true";
      }
      if (Chance(30)) p.stamp.owner = "1.00000000.ghost.1";
      p.origin = Origin::kCopy;
      ++reached_.forged;
      p.delivery = Delivery::kLive;
      p.retain = Chance(70);
    }
    if (early && Chance(50) && !c.captured.empty()) {
      // Before the host declares its stops: a stop in the owner's own stamp, copied from a
      // message of its own. Nothing of the owner's is a stop yet, so this is somebody's.
      p = c.captured[Pick(static_cast<int>(c.captured.size()))];
      p.entry = kEstop;
      p.payload = "true";
      p.stamp.owner = owner_id_;
      p.origin = Origin::kCopy;
      p.delivery = Delivery::kLive;
      p.retain = Chance(50);
      ++reached_.forged;
    }
    if (c.behind_bridge && Chance(50)) {
      // Across the old protocol's bridge every property is gone: the stamp, the deadline, the
      // expiry, the reply topic. What arrives is, as far as anyone can tell, a plain write.
      p.stamp = Stamp{};
      p.origin = Origin::kClientLive;
      ++reached_.stripped;
    }
    if (p.entry == kAlive) ++reached_.pinned_writes;
    c.view[p.entry] = p.payload;
    c.link.to_broker.push_back(p);
  }

  // --- the schedule -----------------------------------------------------------------------

  void Step(bool faults) {
    ++step_;
    now_ms_ += Pick(20);
    // Now and then the owner stays away for a while: long enough for a kept message to expire.
    if (faults && !link_.up && Chance(3)) now_ms_ += 1000 + Pick(1500);
    if (!set_up_ && step_ >= setup_at_) SetUp();
    if (set_up_ && handle_[kMode] == UINT32_MAX && step_ >= mode_at_) LookUpMode();
    // Each kind of step has a share of the hundred; what is left moves packets.
    int what = Pick(100);
    int at = 0;
    auto next = [&](int share) { return what < (at += share); };
    if (faults && next(20)) {
      size_t i = static_cast<size_t>(Pick(static_cast<int>(clients_.size())));
      ClientWrites(clients_[i], i);
    } else if (faults && next(family_ == Family::kAway || family_ == Family::kLinks ? 4 : 1)) {
      DropOwner();
    } else if (faults && next(2)) {
      Client& c = clients_[static_cast<size_t>(Pick(static_cast<int>(clients_.size())))];
      DropLink(c.link, &c);
    } else if (faults && next(1)) {
      RestartBroker();
    } else if (faults && next(1)) {
      HealBridge();
    } else if (faults && next(3)) {
      Save();
    } else if (faults && next(2)) {
      // A console that drives leaves a will that disables.
      Client& c = clients_[static_cast<size_t>(Pick(static_cast<int>(clients_.size())))];
      Packet will;
      will.entry = kEnabled;
      will.payload = "false";
      will.retain = true;
      will.origin = Origin::kWill;
      c.will = will;
    } else if (set_up_ && !telemetry_still_ && next(family_ == Family::kLinks ? 15 : 3)) {
      // The host's telemetry changes, back and forth among a few values.
      ticks_ = std::to_string(Pick(3));
      WriteState();
      Log("ticks -> " + ticks_);
    } else {
      Progress(faults);
    }
    if (robot_.enabled && robot_.estop) Fail("enabled while e-stopped");
    if (set_up_) {
      auto alive = owner_->Get(handle_[kAlive]);
      if (!alive || EncodePayload(*alive) != "true") Fail("the liveness entry is not true");
    }
  }

  // Once the rules have run for everything heard: the last stop heard stands unless a fresh
  // clear came after it.
  void CheckStops(const char* when) {
    int last_stop = -2;
    for (int taken : stops_) last_stop = std::max(last_stop, taken);
    if (last_stop > -2 && last_fresh_clear_ < last_stop && !robot_.estop) {
      Fail(std::string("(b) ") + when + ", an e-stop taken at step " + std::to_string(last_stop) +
           " is not in force, and no fresh clear came after it");
    }
  }

  // One packet moves somewhere, a thread of the owner runs, or a link comes back.
  void Progress(bool faults) {
    std::vector<std::function<void()>> moves;
    if (!link_.up && connected_told_) moves.push_back([this] { OwnerHearsDrop(); });
    if (!link_.up && !connected_told_) moves.push_back([this] { ConnectOwner(); });
    if (link_.up && !link_.to_broker.empty()) moves.push_back([this] { BrokerReads(link_); });
    // The owner reads about as often as the broker writes to it, and now and then falls
    // behind (a slow reader).
    if (link_.up && !link_.to_peer.empty() &&
        (!faults || Chance(family_ == Family::kLinks ? 40 : 70))) {
      for (int i = 0; i < 3; ++i) moves.push_back([this] { OwnerReadsBatch(); });
    }
    for (auto& c : clients_) {
      if (!c.link.up) moves.push_back([this, &c] { ConnectClient(c); });
      if (c.link.up && !c.link.to_broker.empty()) {
        for (int i = 0; i < 2; ++i) moves.push_back([this, &c] { BrokerReads(c.link); });
      }
      if (c.link.up && !c.link.to_peer.empty()) moves.push_back([this, &c] { ClientReads(c); });
    }
    // The owner's threads: the network loop's drain, and the automatic flush, which also
    // says what the core put off once its time comes.
    if (sink_->HasWork() && step_ >= frozen_until_) moves.push_back([this] { Drain(); });
    moves.push_back([this] {
      owner_->FlushAll();
      owner_->FlushDue();
    });
    moves[static_cast<size_t>(Pick(static_cast<int>(moves.size())))]();
  }

  // Commands that wait in the queue past their deadline right at the end, when nothing else
  // would say the value in force again: the owner's listeners are frozen a while (a host
  // that stalls), its network loop reads on.
  void LateBurst() {
    Client& c = clients_[static_cast<size_t>(Pick(static_cast<int>(clients_.size())))];
    if (!c.link.up) return;
    std::string other_mode = robot_.mode == "auto" ? "teleop" : "auto";
    for (uint32_t entry : {kMode, kMode, kEnabled}) {
      Packet p;
      p.entry = entry;
      p.payload = entry == kMode ? other_mode : "true";
      p.retain = true;
      p.stamp.deadline_ms = OwnerNow() + 250 + Pick(100);
      // Should one reach the rules, it holds the dispatcher past the others' deadlines.
      p.stamp.reply_to = std::string(kReplyPrefix) + "burst";
      p.stamp.correlation = "burst" + std::to_string(++correlations_);
      c.view[p.entry] = p.payload;
      c.link.to_broker.push_back(p);
      other_mode = robot_.mode;
    }
    frozen_until_ = step_ + 50;
  }

  // Once all is quiet, the broker restarts just after a save, losing the owner's session but
  // none of its retained values (the owner's own, in force), and a client writes an entry
  // without retaining it while the owner is away: the live subscribers took it, and nothing the
  // owner hears when it is back shows it. Only saying every entry again after a reconnection
  // puts the value in force back.
  void LastOutage() {
    Save();
    RestartBroker(true);
    for (auto& other : clients_) {
      ConnectClient(other);
      while (!other.link.to_peer.empty()) ClientReads(other);
    }
    Client& c = clients_[static_cast<size_t>(Pick(static_cast<int>(clients_.size())))];
    Packet p;
    // Not the telemetry, which the host changes often enough to put right by itself.
    p.entry = Chance(50) ? kEnabled : kMode;
    p.payload = p.entry == kEnabled ? (robot_.enabled ? "false" : "true")
                                    : (robot_.mode == "auto" ? "teleop" : "auto");
    p.retain = false;
    c.view[p.entry] = p.payload;
    c.link.to_broker.push_back(p);
    while (!c.link.to_broker.empty()) BrokerReads(c.link);
    ++reached_.unretained_away;
    Log("while the owner is away, a client writes " + kNames[p.entry] + "=" + p.payload);
  }

  // Once all is quiet, a client sends a command with time to spare and one right after it that
  // it gave up on already (past its deadline when written), and the host's clock steps back
  // while the first one's rules run: on the clock as it is then, the second looks fresh.
  void StepBehindLate() {
    Client& c = clients_[static_cast<size_t>(Pick(static_cast<int>(clients_.size())))];
    std::string other_mode = robot_.mode == "auto" ? "teleop" : "auto";
    for (bool late : {false, true}) {
      Packet p;
      p.entry = late ? (Chance(50) ? kEnabled : kMode) : kMode;
      p.payload = p.entry == kEnabled ? "true" : late ? robot_.mode : other_mode;
      p.retain = Chance(50);
      p.stamp.deadline_ms = OwnerNow() + (late ? -1 : 3000);
      p.stamp.expiry_s = 3;
      p.stamp.reply_to = std::string(kReplyPrefix) + "c0";
      p.stamp.correlation = std::to_string(++correlations_);
      c.view[p.entry] = p.payload;
      c.link.to_broker.push_back(p);
    }
    while (!c.link.to_broker.empty()) BrokerReads(c.link);
    step_back_ = true;
  }

  // Once all is quiet, the link drops and comes back, and the host's telemetry changes faster
  // than the broker answers: several of its publishes are on their way at once, at QoS 1 until
  // the broker has taken one, then at QoS 0, and the last word is whichever it took last.
  void TelemetryRush() {
    DropOwner();
    OwnerHearsDrop();
    ConnectOwner();
    while (link_.up && !link_.to_peer.empty()) OwnerReadsBatch();
    // A few changes, each to another value, a round trip apart of one or two publishes: the
    // broker reads all but the last ones, and the owner what the broker answered.
    for (int changes = 2 + Pick(3); changes > 0; --changes) {
      ticks_ = std::to_string((std::stoi(ticks_) + 1 + Pick(2)) % 3);
      WriteState();
      Log("ticks -> " + ticks_);
      owner_->FlushAll();
      for (size_t lag = 1 + static_cast<size_t>(Pick(2)); link_.to_broker.size() > lag;) {
        BrokerReads(link_);
      }
      while (!link_.to_peer.empty()) OwnerReads();
    }
  }

  void Heal() {
    if (family_ == Family::kLate) LateBurst();
    // A connection that a refusal marked is renewed: a new link is where a refused value is
    // sent again.
    if (link_.up && refused_on_link_) DropOwner();
    OwnerHearsDrop();
    if (!link_.up) ConnectOwner();
    for (auto& c : clients_) {
      if (!c.link.up) ConnectClient(c);
    }
  }

  void Settle() {
    for (int i = 0; i < 100000 && !failed_ && !Quiet(); ++i) Step(false);
    if (!failed_ && !Quiet()) Fail("never became quiet");
    if (!failed_) CheckQuiescence();
  }

  bool Quiet() {
    // Nothing is quiet while the automatic flush has writes to send, as it does within a
    // period.
    if (set_up_) owner_->FlushAll();
    if (!link_.up || !connected_told_ || !link_.to_broker.empty() || !link_.to_peer.empty())
      return false;
    if (owner_->NextDueMs() != 0 || sink_->HasWork() || !set_up_ || handle_[kMode] == UINT32_MAX)
      return false;
    for (auto& c : clients_) {
      if (!c.link.up || !c.link.to_broker.empty() || !c.link.to_peer.empty()) return false;
    }
    return true;
  }

  void CheckQuiescence() {
    for (uint32_t e = 0; e < kEntries; ++e) {
      auto value = owner_->Get(handle_[e]);
      std::string in_force = value ? EncodePayload(*value) : "(none)";
      auto kept = retained_.find(e);
      // Another owner's equal value is agreement: the owner leaves it.
      if (kept == retained_.end() || kept->second.payload != in_force ||
          kept->second.stamp.owner.empty()) {
        Fail("(a) the broker retains " +
             (kept == retained_.end()
                  ? std::string("nothing")
                  : kept->second.payload + " from '" + kept->second.stamp.owner + "'") +
             " for " + kNames[e] + ", in force " + in_force);
        return;
      }
      for (size_t i = 0; i < clients_.size(); ++i) {
        auto seen = clients_[i].view.find(e);
        if (seen != clients_[i].view.end() && seen->second != in_force) {
          Fail("(e) client " + std::to_string(i) + " ends with " + seen->second + " for " +
               kNames[e] + ", in force " + in_force);
          return;
        }
      }
    }
    // (b): the last e-stop the broker took stands unless a fresh clear came after it.
    CheckStops("at the end");
    if (failed_) return;
    // The queue has run dry: every command it held was applied or refused past its deadline.
    for (uint32_t e = 0; e < kEntries; ++e) {
      for (size_t i : queued_[e]) {
        const Heard& h = heard_[i];
        if (!Expired(h.deadline_ms)) {
          Fail("(g) " + kNames[e] + "=" + h.payload + " taken at step " + std::to_string(h.taken) +
               " never reached the rules");
          return;
        }
        ++reached_.late_refusals;
      }
    }
    for (const Heard& h : heard_) {
      if (!h.correlation.empty() && !h.answered) {
        Fail("(f) no answer to " + kNames[h.entry] + "=" + h.payload + " #" + h.correlation +
             " taken at step " + std::to_string(h.taken));
        return;
      }
    }
  }

  const uint64_t seed_;
  const Family family_;
  std::mt19937_64 rng_;
  std::unique_ptr<InstanceImpl> owner_;
  std::string owner_id_;
  uint32_t handle_[kEntries] = {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};
  TransportSink* sink_ = nullptr;
  std::optional<Will> will_;
  Connection link_;              // the owner's
  bool connected_told_ = false;  // the owner was told of the link that is (or was) up
  bool refused_on_link_ = false;
  bool subscribed_[kEntries] = {};
  size_t subscribes_ = 0;
  int epoch_ = 0;
  int setup_at_ = 0;
  int mode_at_ = 0;
  bool set_up_ = false;
  bool faults_ = true;
  Robot robot_;
  std::string ticks_ = "0";
  std::vector<Client> clients_;
  RetainedMap retained_;
  std::vector<RetainedMap> saves_;
  std::vector<Heard> heard_;
  std::deque<size_t> queued_[kEntries];  // per entry, what heard_ holds for its rules, in order
  std::string written_[kEntries];        // what the rules last wrote
  std::deque<std::string> askers_[kEntries];  // per entry, the last askers the owner heard
  Reached reached_;
  int slow_listeners_ = 0;
  int frozen_until_ = 0;      // the step before which the listeners do not run
  size_t ruling_ = SIZE_MAX;  // the command whose rules run (its index in heard_), if any
  uint64_t correlations_ = 0;
  // When the broker took each e-stop that reached the owner, or that it kept for the owner
  // while the owner was away.
  std::vector<int> stops_;
  // Of the stops the broker retained for the owner, those it has not heard yet; all of them.
  std::vector<int> away_stops_;
  std::vector<int> kept_stops_;
  // Stops that left every way to the owner before it heard them, and why.
  std::map<int, Loss> lost_;
  bool keeps_ = false;       // the owner's transport asked for a session
  bool session_ = false;     // the broker keeps one for the owner
  bool kept_now_ = false;    // the owner's link resumed the session
  std::deque<Packet> away_;  // what the session keeps for the owner while its link is down
  std::string heard_key_;    // the last retained stop entry message the owner heard
  int last_fresh_clear_ = -2;
  int64_t now_ms_ = 1'000'000;
  int64_t owner_skew_ms_ = 0;
  bool telemetry_still_ = false;
  bool step_back_ = false;  // the next command's rules step the owner's clock back  // the owner's
                            // wall clock less the true time
  int step_ = 0;
  bool failed_ = false;
  std::string failure_;
  Exemptions exempt_;
  bool tracing_ = std::getenv("OWNER_SIM_SEED") != nullptr;
  std::vector<std::string> log_;
};

void SimTransport::Start(TransportSink* sink, std::optional<Will> will) {
  sim_->TransportStarts(sink, std::move(will));
}
void SimTransport::Subscribe(const std::string& filter) { sim_->OwnerSubscribes(filter); }
bool SimTransport::Publish(const std::string& topic, const std::string& payload, bool retain,
                           const Stamp& stamp, int qos) {
  return sim_->OwnerPublishes(topic, payload, retain, stamp, qos);
}
bool SimTransport::IsConnected() const { return sim_->OwnerLinkUp(); }
bool SimTransport::KeepSession(const std::string&, uint32_t) {
  return sim_->TransportKeepsSession();
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

Family FamilyOf(uint64_t seed) { return static_cast<Family>(seed % kFamilies); }

TEST(OwnerSimulation, NoScheduleBreaksTheRules) {
  constexpr int kSteps = 400;
  if (std::getenv("OWNER_SIM_SEED") != nullptr) {
    uint64_t seed = EnvNumber("OWNER_SIM_SEED", 0);
    Simulation sim(seed, FamilyOf(seed));
    sim.Run(kSteps);
    EXPECT_FALSE(sim.failed()) << sim.failure();
    if (!sim.failed()) {
      for (const auto& line : sim.log()) std::printf("  %s\n", line.c_str());
    }
    return;
  }
  uint64_t schedules = EnvNumber("OWNER_SIM_SCHEDULES", 1000);
  uint64_t first = EnvNumber("OWNER_SIM_FIRST", 1);
  bool count = std::getenv("OWNER_SIM_COUNT") != nullptr;
  int failures = 0;
  uint64_t ran = 0;
  std::map<Family, std::pair<int, int>> by_family;  // failed, ran
  Exemptions total;
  Reached reached;
  for (uint64_t seed = first; seed < first + schedules && (count || failures < 3); ++seed) {
    Simulation sim(seed, FamilyOf(seed));
    sim.Run(kSteps);
    ++ran;
    ++by_family[FamilyOf(seed)].second;
    total.restart_lost_stops += sim.exemptions().restart_lost_stops;
    total.qos0_lost_stops += sim.exemptions().qos0_lost_stops;
    total.expired_stops += sim.exemptions().expired_stops;
    total.lost_answers += sim.exemptions().lost_answers;
    reached.Add(sim.reached());
    if (sim.failed()) {
      ++failures;
      ++by_family[FamilyOf(seed)].first;
      if (!count) ADD_FAILURE() << sim.failure();
    }
  }
  ASSERT_GT(ran, 0u);
  std::printf("owner simulation: %llu schedules of %d steps, %d failed",
              static_cast<unsigned long long>(ran), kSteps, failures);
  for (const auto& [family, n] : by_family) {
    std::printf("; %s %d of %d", FamilyName(family), n.first, n.second);
  }
  std::printf(
      "\nexempt, lost by the simulated broker itself: %d stops with a restart that lost the "
      "owner's session, %d stops at QoS 0 in a dropped link and hidden by a later value, %d "
      "stops whose message expiry ran out in the session, %d answers with a dropped link\n",
      total.restart_lost_stops, total.qos0_lost_stops, total.expired_stops, total.lost_answers);
  std::printf("reached:");
  for (const auto& [what, n] : reached.Table()) {
    std::printf(" %s %d;", what, n);
    // A path no schedule took is a path the rules were never held to.
    if (schedules >= 100 && !count) {
      EXPECT_GT(n, 0) << what << " was never reached";
    }
  }
  std::printf("\n");
  if (count)
    std::printf("caught by %d of %llu schedules\n", failures, static_cast<unsigned long long>(ran));
}

}  // namespace
}  // namespace kessa
