// The owner's protocol under a seeded simulation of everything a network does to it: a broker
// that drops connections at any point (before or after an acknowledgement), restarts from an
// older save, redelivers duplicates, takes a bridge's older values when it heals; clients that
// write every entry retained or not, with deadlines that pass on the way, leave wills, copy
// the owner's stamped messages and forge stamps. Every step is decided by one seed, so a
// failing schedule replays exactly: the failure prints its seed, and
//   OWNER_SIM_SEED=<seed> build/dev/tests/owner_simulation_test
// runs that schedule alone; OWNER_SIM_SCHEDULES=<n> runs more of them.
//
// The owner is OwnerCore driven as InstanceImpl drives it, with the driver station's rules on
// top (an e-stop disables, an enable is refused while e-stopped, a mode change disables). After
// every step the robot must be sane, and once the faults stop and every queue has drained:
//   (a) the broker retains the owner's stamped value in force for every entry, and
//   (e) every client's view of every entry equals it;
//   (b) an e-stop the broker took, with no fresh clear after it, is in force;
//   (c) the robot is never enabled while e-stopped;
//   (d) the robot is never enabled but by a fresh, live enable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kessa/codec.h"
#include "owner_core.h"

namespace kessa {
namespace {

// The last is telemetry, as the host's view is: the owner's own, periodic, at QoS 0 once the
// broker has taken it, and a client's write to it is undone.
const std::vector<std::string> kTopics = {"t/estop", "t/enabled", "t/mode", "t/ticks"};
constexpr uint32_t kEstop = 0, kEnabled = 1, kMode = 2, kTicks = 3;
constexpr const char* kOwnerId = "1000.0000abcd.sim.1";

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
  int from = -1;   // the sending client, for its acknowledgement
  int taken = -1;  // the step at which the broker took it
  int sent = -1;   // a replay: the step at which the broker sent it
};

struct Kept {
  std::string payload;
  Stamp stamp;
  Origin origin = Origin::kClientLive;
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
};

struct Robot {
  bool estop = false;
  bool enabled = false;
  std::string mode = "teleop";
};

class Simulation {
 public:
  explicit Simulation(uint64_t seed) : seed_(seed), rng_(seed), core_(kOwnerId) {}

  // Runs a schedule of `steps` steps with faults, then heals everything and drains.
  void Run(int steps) {
    clients_.resize(3);
    for (uint32_t e = 0; e < kTopics.size(); ++e) core_.Own(e);
    core_.SetInForce(kEstop, DecodePayload("false"));
    core_.SetInForce(kEnabled, DecodePayload("false"));
    core_.SetInForce(kMode, DecodePayload("teleop"));
    core_.SetInForce(kTicks, DecodePayload("0"));
    core_.MakePeriodic(kTicks);
    core_.DeclareSafe(kEstop, "true");
    core_.DeclareSafe(kEnabled, "false");
    ConnectOwner();
    for (auto& c : clients_) ConnectClient(c);
    for (int i = 0; i < steps && !failed_; ++i) Step(true);
    Heal();
    for (int i = 0; i < 100000 && !failed_ && !Quiet(); ++i) Step(false);
    if (!failed_ && !Quiet()) Fail("never became quiet");
    if (!failed_) CheckQuiescence();
  }

  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }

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
    out << "seed " << seed_ << " at step " << step_ << ": " << why
        << "\n  robot estop=" << robot_.estop << " enabled=" << robot_.enabled
        << " mode=" << robot_.mode << "\n  replay it: OWNER_SIM_SEED=" << seed_
        << " owner_simulation_test";
    for (const auto& line : log_) out << "\n    " << line;
    failure_ = out.str();
  }

  // --- the broker -------------------------------------------------------------------------

  void Deliver(Connection& link, const Packet& p) {
    link.to_peer.push_back(p);
    // QoS 1 may arrive twice: the broker resends what it is not sure was received.
    if (p.type == Packet::kPublish && p.qos > 0 && Chance(3)) link.to_peer.push_back(p);
  }

  void BrokerPublish(const Packet& p, const Connection* from) {
    if (p.retain) {
      if (p.payload.empty()) {
        retained_.erase(p.entry);
      } else {
        retained_[p.entry] = Kept{p.payload, p.stamp, p.origin};
      }
    }
    Packet live = p;
    live.delivery = Delivery::kLive;
    if (owner_.up && from != &owner_) Deliver(owner_, live);
    // A retained stop waits on the broker for the owner until the owner hears a replay of the
    // entry (or the stop itself, live).
    if (p.entry == kEstop && p.origin == Origin::kOwner) {
      // The owner's own publish, taken after a client's stop it has not read yet, replaces
      // that stop on the broker; if the live copy of the stop is then lost with the owner's
      // link, nothing is left of it. Closing that needs the broker to keep the stop for the
      // owner across the drop (a persistent session), which clean sessions do not.
      away_stops_.clear();
    }
    if (p.entry == kEstop && p.retain && p.origin != Origin::kOwner) {
      if (p.payload == "true") {
        away_stops_.push_back(p.taken);
      } else if (!p.stamp.owner.empty()) {
        // A stamped copy over a stop the owner has not heard yet: another owner's id (which it
        // cannot tell from a previous run's state), or a copy of its own latest message (which
        // it cannot tell from its own publish) hides that stop.
        away_stops_.clear();
      }
    }
    for (auto& c : clients_) {
      if (c.link.up && from != &c.link) Deliver(c.link, live);
    }
  }

  void Replay(Connection& link) {
    for (const auto& [entry, kept] : retained_) {
      Packet p;
      p.entry = entry;
      p.payload = kept.payload;
      p.stamp = kept.stamp;
      p.retain = true;
      p.delivery = Delivery::kReplay;
      p.origin = kept.origin;
      p.sent = step_;
      link.to_peer.push_back(p);
    }
    Packet done;
    done.type = Packet::kReplayDone;
    link.to_peer.push_back(done);
  }

  // The broker reads one packet a peer sent.
  void BrokerReads(Connection& link, int client) {
    Packet p = link.to_broker.front();
    link.to_broker.pop_front();
    p.taken = step_;
    Log("broker takes " + kTopics[p.entry] + "=" + p.payload + (p.retain ? " r" : "") + " owner='" +
        p.stamp.owner + "'" + (&link == &owner_ ? " from owner" : ""));
    BrokerPublish(p, &link);
    if (p.qos > 0) {
      Packet ack;
      ack.type = Packet::kAck;
      ack.entry = p.entry;
      ack.from = client;
      link.to_peer.push_back(ack);
    }
  }

  void Drop(Connection& link, Client* client) {
    if (!link.up) return;
    Log(&link == &owner_ ? "owner link drops" : "client link drops");
    // The broker may have read some of what was on its way; the rest is lost, and so is
    // everything it had sent.
    int keep = link.to_broker.empty() ? 0 : Pick(static_cast<int>(link.to_broker.size()) + 1);
    for (int i = 0; i < keep; ++i) BrokerReads(link, -1);
    link.to_broker.clear();
    link.to_peer.clear();
    link.up = false;
    if (&link == &owner_) core_.Disconnected();
    if (client != nullptr && client->will) {
      BrokerPublish(*client->will, &link);
      client->will.reset();
    }
  }

  void ConnectOwner() {
    Log("owner connects");
    owner_.up = true;
    core_.Connected();
    Replay(owner_);
  }

  void ConnectClient(Client& c) {
    c.link.up = true;
    Replay(c.link);
  }

  void Save() { saves_.push_back(retained_); }

  void RestartBroker() {
    Log("broker restarts from a save");
    Drop(owner_, nullptr);
    for (auto& c : clients_) Drop(c.link, &c);
    if (!saves_.empty()) retained_ = saves_[Pick(static_cast<int>(saves_.size()))];
    // Stops the broker lost with its state are lost to everybody.
    away_stops_.clear();
  }

  // A bridge to a broker that kept an older copy heals: its values arrive as live retained
  // publishes, as a bridge forwards them.
  void HealBridge() {
    if (saves_.empty()) return;
    Log("bridge heals");
    // An older value laid over a stop the owner has not heard yet takes that stop from the
    // broker: nobody can honour it any more.
    away_stops_.clear();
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

  // --- the owner (as InstanceImpl drives OwnerCore) ---------------------------------------

  void OwnerReads() {
    Packet p = owner_.to_peer.front();
    owner_.to_peer.pop_front();
    if (p.type == Packet::kReplayDone) {
      core_.Replayed(0);
    } else if (p.type == Packet::kAck) {
      core_.Acked(p.entry, 0);
    } else {
      if (p.entry == kEstop && p.payload == "true") stops_.push_back(p.taken);
      if (p.entry == kEstop && p.delivery == Delivery::kReplay) {
        // What the broker still keeps of the stops made while the owner was away, the owner
        // must honour, whatever was written over them since.
        std::vector<int> later;
        for (int taken : away_stops_) (taken <= p.sent ? stops_ : later).push_back(taken);
        away_stops_ = later;
      }
      auto v = core_.Hear(p.entry, p.payload, p.delivery, p.retain, p.stamp, now_ms_);
      Log("owner hears " + kTopics[p.entry] + "=" + p.payload +
          (p.delivery == Delivery::kReplay ? " replay" : " live") + (p.retain ? " r" : "") +
          " owner='" + p.stamp.owner + "' taken@" + std::to_string(p.taken) + " -> kind " +
          std::to_string(static_cast<int>(v.kind)) + " why " +
          std::to_string(static_cast<int>(v.why)));
      if (v.kind == OwnerCore::Kind::kCommand) {
        // The rules run later, on the dispatcher, as the instance queues them: more may be
        // heard meanwhile.
        core_.CommandQueued(p.entry);
        queued_.emplace_back(p, v);
      }
    }
    OwnerFlush();
  }

  // The dispatcher runs the rules of the oldest queued command, unless it waited past its
  // deadline.
  void Dispatch() {
    auto [p, v] = queued_.front();
    queued_.pop_front();
    if (core_.StillValid(p.entry, v.apply, p.stamp.deadline_ms, now_ms_)) {
      Log("owner applies " + kTopics[p.entry] + "=" + v.apply);
      Apply(p, v);
    } else {
      Log("owner refuses late " + kTopics[p.entry] + "=" + v.apply);
    }
    core_.CommandDone(p.entry);
    if (owner_.up) OwnerFlush();
  }

  void OwnerFlush() {
    for (uint32_t e = 0; e < kTopics.size(); ++e) {
      auto out = core_.Collect(e, now_ms_);
      if (!out) continue;
      Packet p;
      p.entry = e;
      p.payload = out->payload;
      p.stamp.owner = kOwnerId;
      p.stamp.seq = out->seq;
      p.retain = true;
      p.qos = out->qos;
      p.origin = Origin::kOwner;
      owner_.to_broker.push_back(p);
    }
  }

  // The driver station's rules.
  void Apply(const Packet& p, const OwnerCore::Verdict& v) {
    bool fresh = p.origin == Origin::kClientLive && p.delivery == Delivery::kLive &&
                 (p.stamp.deadline_ms == 0 || now_ms_ <= p.stamp.deadline_ms);
    const std::string& value = v.apply;
    bool was_enabled = robot_.enabled;
    if (p.entry == kEstop) {
      if (value == "true") {
        robot_.estop = true;
        robot_.enabled = false;
        last_stop_applied_ = step_;
      } else if (value == "false") {
        if (fresh) last_fresh_clear_ = std::max(last_fresh_clear_, p.taken);
        if (!fresh && robot_.estop) Fail("an e-stop was cleared by a value from the past");
        robot_.estop = false;
      }
    } else if (p.entry == kEnabled) {
      if (value == "true" && !robot_.estop) {
        robot_.enabled = true;
      } else if (value == "false") {
        robot_.enabled = false;
      }
    } else if (p.entry == kTicks) {
      // The host's view is the host's: a client's value is undone below.
    } else if (p.entry == kMode && (value == "auto" || value == "teleop")) {
      if (value != robot_.mode) {
        robot_.mode = value;
        robot_.enabled = false;
      }
    }
    if (robot_.enabled && !was_enabled && !fresh) Fail("enabled by a value from the past");
    core_.SetInForce(kEstop, DecodePayload(robot_.estop ? "true" : "false"));
    core_.SetInForce(kEnabled, DecodePayload(robot_.enabled ? "true" : "false"));
    core_.SetInForce(kMode, DecodePayload(robot_.mode));
    core_.SetInForce(kTicks, DecodePayload(ticks_));
  }

  // --- clients ----------------------------------------------------------------------------

  void ClientReads(Client& c) {
    Packet p = c.link.to_peer.front();
    c.link.to_peer.pop_front();
    if (p.type != Packet::kPublish) return;
    c.view[p.entry] = p.payload;
    if (!p.stamp.owner.empty() && c.captured.size() < 16) c.captured.push_back(p);
  }

  void ClientWrites(Client& c) {
    Packet p;
    p.entry = static_cast<uint32_t>(Pick(4));
    static const char* kValues[4][3] = {{"true", "false", "true"},
                                        {"true", "false", "true"},
                                        {"auto", "teleop", "junk"},
                                        {"7", "1", "2"}};
    p.payload = kValues[p.entry][Pick(3)];
    p.retain = Chance(70);
    p.qos = Chance(80) ? 1 : 0;
    int kind = Pick(10);
    if (kind < 2) {
      p.stamp.deadline_ms = now_ms_ + 50;  // may pass on the way
    } else if (kind < 3) {
      p.stamp.deadline_ms = now_ms_ - 1;  // already past
    }
    if (Chance(5) && !c.captured.empty()) {
      // A copy of a message the owner sent, its stamp and all, or a forged one.
      p = c.captured[Pick(static_cast<int>(c.captured.size()))];
      if (Chance(50)) p.payload = p.entry == kMode ? "auto" : (Chance(50) ? "true" : "false");
      if (Chance(30)) p.stamp.owner = "1.00000000.ghost.1";
      p.origin = Origin::kCopy;
      p.delivery = Delivery::kLive;
      p.retain = Chance(70);
    }
    c.view[p.entry] = p.payload;
    c.link.to_broker.push_back(p);
  }

  // --- the schedule -----------------------------------------------------------------------

  void Step(bool faults) {
    ++step_;
    now_ms_ += Pick(20);
    int what = Pick(100);
    if (faults && what < 30) {
      ClientWrites(clients_[Pick(static_cast<int>(clients_.size()))]);
    } else if (faults && what < 32) {
      Drop(owner_, nullptr);
    } else if (faults && what < 34) {
      Client& c = clients_[Pick(static_cast<int>(clients_.size()))];
      Drop(c.link, &c);
    } else if (faults && what < 35) {
      RestartBroker();
    } else if (faults && what < 36) {
      HealBridge();
    } else if (faults && what < 39) {
      Save();
    } else if (what < 44 && what >= 41) {
      // The host's telemetry changes, back and forth among a few values.
      ticks_ = std::to_string(Pick(3));
      core_.SetInForce(kTicks, DecodePayload(ticks_));
      Log("ticks -> " + ticks_);
      if (owner_.up) OwnerFlush();
    } else if (faults && what < 41) {
      // A console that drives leaves a will that disables.
      Client& c = clients_[Pick(static_cast<int>(clients_.size()))];
      Packet will;
      will.entry = kEnabled;
      will.payload = "false";
      will.retain = true;
      will.origin = Origin::kWill;
      c.will = will;
    } else {
      Progress(faults);
    }
    if (robot_.enabled && robot_.estop) Fail("enabled while e-stopped");
  }

  // One packet moves somewhere, or a link comes back.
  void Progress(bool faults) {
    std::vector<std::function<void()>> moves;
    if (!owner_.up) moves.push_back([this] { ConnectOwner(); });
    if (owner_.up && !owner_.to_broker.empty())
      moves.push_back([this] { BrokerReads(owner_, -1); });
    // A slow reader: the owner reads less often than the broker writes to it.
    if (owner_.up && !owner_.to_peer.empty() && (!faults || Chance(60))) {
      moves.push_back([this] { OwnerReads(); });
    }
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client& c = clients_[i];
      if (!c.link.up) moves.push_back([this, &c] { ConnectClient(c); });
      if (c.link.up && !c.link.to_broker.empty()) {
        moves.push_back([this, &c, i] { BrokerReads(c.link, static_cast<int>(i)); });
      }
      if (c.link.up && !c.link.to_peer.empty()) moves.push_back([this, &c] { ClientReads(c); });
    }
    // The owner's flusher: what the core put off goes out once its time comes.
    if (owner_.up) moves.push_back([this] { OwnerFlush(); });
    if (!queued_.empty()) moves.push_back([this] { Dispatch(); });
    if (moves.empty()) return;
    moves[Pick(static_cast<int>(moves.size()))]();
  }

  void Heal() {
    if (!owner_.up) ConnectOwner();
    for (auto& c : clients_) {
      if (!c.link.up) ConnectClient(c);
    }
  }

  bool Quiet() {
    if (!owner_.up || !owner_.to_broker.empty() || !owner_.to_peer.empty()) return false;
    if (core_.NextDeferredMs() != 0 || !queued_.empty()) return false;
    for (auto& c : clients_) {
      if (!c.link.up || !c.link.to_broker.empty() || !c.link.to_peer.empty()) return false;
    }
    return true;
  }

  void CheckQuiescence() {
    for (uint32_t e = 0; e < kTopics.size(); ++e) {
      const std::string& in_force = *core_.InForce(e);
      auto kept = retained_.find(e);
      if (kept == retained_.end() || kept->second.payload != in_force ||
          kept->second.stamp.owner != kOwnerId) {
        Fail("(a) the broker retains " +
             (kept == retained_.end()
                  ? std::string("nothing")
                  : kept->second.payload + " from '" + kept->second.stamp.owner + "'") +
             " for " + kTopics[e] + ", in force " + in_force);
        return;
      }
      for (size_t i = 0; i < clients_.size(); ++i) {
        auto seen = clients_[i].view.find(e);
        if (seen != clients_[i].view.end() && seen->second != in_force) {
          Fail("(e) client " + std::to_string(i) + " ends with " + seen->second + " for " +
               kTopics[e] + ", in force " + in_force);
          return;
        }
      }
    }
    // (b): the last e-stop the broker took stands unless a fresh clear came after it.
    int last_stop = -1;
    for (int taken : stops_) last_stop = std::max(last_stop, taken);
    if (last_stop >= 0 && last_fresh_clear_ < last_stop && !robot_.estop) {
      Fail("(b) an e-stop taken at step " + std::to_string(last_stop) +
           " is not in force, and no fresh clear came after it");
    }
  }

  const uint64_t seed_;
  std::mt19937_64 rng_;
  OwnerCore core_;
  Robot robot_;
  std::string ticks_ = "0";
  std::deque<std::pair<Packet, OwnerCore::Verdict>> queued_;  // commands the rules wait to run
  Connection owner_;
  std::vector<Client> clients_;
  RetainedMap retained_;
  std::vector<RetainedMap> saves_;
  // When the broker took each e-stop that reached the owner, or that it kept for the owner
  // while the owner was away.
  std::vector<int> stops_;
  std::vector<int> away_stops_;
  int last_fresh_clear_ = -1;
  int last_stop_applied_ = -1;
  int64_t now_ms_ = 1'000'000;
  int step_ = 0;
  bool failed_ = false;
  std::string failure_;
  bool tracing_ = std::getenv("OWNER_SIM_SEED") != nullptr;
  std::vector<std::string> log_;
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(OwnerSimulation, NoScheduleBreaksTheRules) {
  if (std::getenv("OWNER_SIM_SEED") != nullptr) {
    Simulation sim(EnvNumber("OWNER_SIM_SEED", 0));
    sim.Run(400);
    EXPECT_FALSE(sim.failed()) << sim.failure();
    return;
  }
  uint64_t schedules = EnvNumber("OWNER_SIM_SCHEDULES", 3000);
  uint64_t first = EnvNumber("OWNER_SIM_FIRST", 1);
  int failures = 0;
  for (uint64_t seed = first; seed < first + schedules && failures < 3; ++seed) {
    Simulation sim(seed);
    sim.Run(400);
    if (sim.failed()) {
      ADD_FAILURE() << sim.failure();
      ++failures;
    }
  }
}

}  // namespace
}  // namespace kessa
