// The host's own view of the driver station, published read-only in the store as the table
// "sim" / "DS_STATE": "mode" ("teleop", "auto" or "test"), "enabled?", "estop?", "fms?", "ds?",
// "station_id", "match_time" (as the host received it), "ticks" (new-data notices so far) and
// "heartbeat", a count raised every kClockPeriod while the process runs and each time another
// client writes it.
//
// "alive?" beside them is the store's liveness entry for this process (kLivenessEntry): true
// while it runs, set false by the broker when it stops or its link dies.
//
// Entries are written only when they change and are periodic (see kessa::SetEntryPeriodic), so
// they never ride along with a command's answer. vexa-sim publishes a change of what the robot
// program sees at once, and the clock fields every kClockPeriod however fast the robot ticks.
// A value written by another client is overwritten with the host's own at once: the table
// shows what the host was told, never what someone wished. A write of "heartbeat" is a
// question, "are you there?": the answer is a beat, the heartbeat raised and the clock fields
// as they are, sent at once. A console that asks five times a second tells a frozen simulator
// from a slow one within half a second at every tick rate, and a simulator that nobody
// watches sends its clock once a second only.
//
// Threads: Publish and Beat are called from vexa-sim's robot loop and from the store's flush
// thread (the clock); the rewrite of foreign values and the answer to a question run on a
// store thread. A mutex serialises them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "kessa/table.h"
#include "telvane/mutex.h"
#include "vexa/host.h"

namespace vexa_sim {

inline constexpr const char* kLivenessEntry = "sim/DS_STATE/alive?";

// How often vexa-sim beats (publishes the heartbeat and the clock fields "match_time" and
// "ticks") when nobody asks (on the store's flush thread, see kessa::SetPeriodicWriter).
inline constexpr std::chrono::milliseconds kClockPeriod{1000};
// The least time between two publications of the host's view by vexa-sim.
inline constexpr std::chrono::milliseconds kShortestGap{20};

class DsStatePublisher {
 public:
  // Obtains the table "sim"/"DS_STATE" of `instance`; writes nothing until Publish.
  explicit DsStatePublisher(kessa::Instance instance);

  DsStatePublisher(const DsStatePublisher&) = delete;
  DsStatePublisher& operator=(const DsStatePublisher&) = delete;

  // Writes each entry whose value differs from what was published last (all of them the first
  // time). `beat` raises the heartbeat first.
  void Publish(const vexa::DriverStationState& state, uint64_t ticks, bool beat = false)
      EXCLUDES(mutex_);

  // Publish with a raised heartbeat, of the host's state and new-data count as they are now.
  // Leaves the writes to the caller's flush: the clock's periodic writer is flushed by the
  // store, an answer by Restore.
  void Beat() EXCLUDES(mutex_);

 private:
  using Field = std::variant<std::monostate, bool, double, std::string>;
  static constexpr size_t kFields = 9;

  // Writes entries_[i] and remembers it as published.
  void Write(size_t i, const Field& value) REQUIRES(mutex_);
  void Restore(size_t i) EXCLUDES(mutex_);

  const kessa::Instance instance_;
  std::array<kessa::Entry, kFields> entries_;  // set by the constructor, then only read
  telvane::Mutex mutex_;
  uint64_t beats_ GUARDED_BY(mutex_) = 0;
  std::array<Field, kFields> published_ GUARDED_BY(mutex_);  // each entry's, as last written
};

}  // namespace vexa_sim
