// Whether simulators answer now, asked the way the console asks: a question written to
// "<ns>/sim/DS_STATE/ping" (not retained, so nothing of it stays on the broker) and the
// simulator's heartbeat in that namespace seen to rise, live and stamped by an owner. The
// retained "alive?" is no answer: the broker clears it only when the link of a frozen
// simulator times out, seconds later.
//
// The probe is a plain MQTT 5 connection of its own, beside the command's store session,
// because the store keeps what it hears in a cache with a budget for names it was not told
// about, and sends everything retained. Here nothing is cached but the liveness entries the
// command asked for, so the list of simulators does not depend on how much else the broker
// holds.
//
// Threads: one object is used by one thread; libmosquitto runs on the caller's thread, inside
// these calls only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kessa/settings.h"
#include "session.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace telvane_cli {

// How long a simulator is given to answer a question once it went out: the console's limit,
// two and a half of its questions.
inline constexpr std::chrono::milliseconds kAnswerWindow{500};
// When the broker refuses the question (an ACL), the simulator's own beat of every second is
// all there is to see, and it may come late.
inline constexpr std::chrono::milliseconds kBeatWindow{1600};
// The most namespaces with a liveness entry that a probe keeps: past it, a fleet is not known
// to be complete.
inline constexpr size_t kMaxFleet = 20000;

// The liveness filters for a single namespace, and for every namespace of up to
// kMaxNamespaceLevels levels (fleet.h).
std::vector<std::string> HeartbeatFilter(const std::string& ns);
std::vector<std::string> FleetLivenessFilters();

class LivenessProbe {
 public:
  explicit LivenessProbe(const kessa::Settings& settings);
  ~LivenessProbe();
  LivenessProbe(const LivenessProbe&) = delete;
  LivenessProbe& operator=(const LivenessProbe&) = delete;

  // Connects, subscribes to `filters` (topics ending in "sim/DS_STATE/alive?" or
  // ".../heartbeat") and waits until the broker's retained values for them are all in.
  // Returns "" then, or why not by `deadline`.
  std::string Connect(const std::vector<std::string>& filters, Clock::time_point deadline);

  // The retained "alive?" of every namespace that has one, by namespace ("" for none): true
  // while its simulator runs or is frozen, false once it stopped.
  const std::map<std::string, bool>& Alive() const { return alive_; }
  // False when more namespaces had a liveness entry than kMaxFleet: some are not in Alive().
  bool Complete() const { return complete_; }
  // Whether the retained "alive?" of `ns` was stamped by a store's owner, as a simulator's
  // always is: one without ("mosquitto_pub -r ... -m true") was never a simulator's. A stamp
  // is no credential, so this only orders and sorts, it never hides a namespace.
  bool Stamped(const std::string& ns) const { return stamped_.count(ns) > 0; }

  // Asks every one of `namespaces` at once and waits until each has answered, or for
  // kAnswerWindow (kBeatWindow if the broker refused a question), but never past `deadline`.
  // Returns the namespaces that answered. REQUIRES: connected with their heartbeats in the
  // filters.
  std::set<std::string> Ask(const std::vector<std::string>& namespaces, Clock::time_point deadline);
  // Whether `ns`, asked, answered with its stamp stripped: its beat rose live, without the
  // owner's user properties, as a bridge that speaks MQTT 3.1.1 hands it on.
  bool Stripped(const std::string& ns) const { return stripped_.count(ns) > 0; }

  // Asks once in namespace `ns` and waits, until `deadline`, only for the broker's
  // acknowledgement: its MQTT 5 reason code (0: taken, 0x87: not authorised), or -1 if none
  // came. Whether the broker lets this user ask there, also where nothing runs.
  int QuestionReason(const std::string& ns, Clock::time_point deadline);

  // Removes the retained value of `topic` (an empty retained message) and waits for the
  // broker's acknowledgement. Returns its MQTT 5 reason code (0: done, 0x87: not authorised),
  // or -1 if none came by `deadline`.
  int ClearRetained(const std::string& topic, Clock::time_point deadline);

 private:
  static void OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                        const mosquitto_property* properties);
  static void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
  static void OnUnsubscribe(mosquitto*, void* self, int mid, const mosquitto_property*);

  // Runs the network until `done` holds or `deadline` passes; returns `done()` then.
  template <typename Done>
  bool RunUntil(Done done, Clock::time_point deadline);

  kessa::Settings settings_;
  mosquitto* mosq_ = nullptr;
  std::string problem_;  // why the link failed, in words
  int connect_rc_ = -1;  // the CONNACK's reason once it came
  bool lost_ = false;
  int marker_mid_ = 0;  // the UNSUBSCRIBE that marks the end of the replay
  bool replayed_ = false;
  std::map<std::string, bool> alive_;
  std::set<std::string> stamped_;
  bool complete_ = true;
  std::map<std::string, double> last_beat_;  // each namespace's heartbeat as last seen
  std::set<std::string> asked_, answered_;
  // Asked, and a live beat that changed the count came without an owner's stamp: the
  // simulator answers, but what carries it strips MQTT 5 properties (a 3.1.1 bridge).
  std::set<std::string> stripped_;
  std::map<int, int> acks_;  // a publish's mid → the broker's reason code
  bool question_refused_ = false;
};

}  // namespace telvane_cli
