// The host's own view of the driver station, published read-only in the store as the table
// "sim" / "DS_STATE": "mode" ("teleop", "auto" or "test"), "enabled?", "estop?", "fms?", "ds?",
// "station_id", "match_time" (as the host received it), "ticks" (new-data notices so far) and
// "heartbeat", a count raised at every beat.
//
// "alive?" beside them is the store's liveness entry for this process (kLivenessEntry): true
// while it runs, set false by the broker when it stops or its link dies.
//
// Entries are written only when they change and are periodic (see kessa::SetEntryPeriodic), so
// they never ride along with a command's answer. vexa-sim publishes a change of what the robot
// program sees at once. A beat (the heartbeat raised, and the clock fields as they are) goes
// out every kClockPeriod however fast the robot ticks, and at once when a client writes
// "ping" (any value): the question "are you there?". A console that asks five times a second
// tells a frozen simulator from a slow one within half a second at every tick rate, and a
// simulator that nobody watches sends its clock once a second only. Answers go out at once
// kShortestGap apart at least; questions that come faster are answered together by the
// store's automatic flush. "ping" is no entry of the host's: a client that writes it claims
// nothing the host owns.
// A value written by another client to one of the host's entries is overwritten with the
// host's own at once: the table shows what the host was told, never what someone wished. The
// store does it (the entries are periodic, see kessa::SetEntryPeriodic), a few times a second
// at most, so a flood of such writes costs the watchers little and this class nothing.
//
// Threads: Publish is called from vexa-sim's robot loop, Beat from the store's flush thread
// (the clock) and its listener thread (an answer). A mutex serialises them, and the host's state is
// read under it, so that no writer can put an older state over a newer one.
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

// How often vexa-sim beats when nobody asks (on the store's flush thread, see
// kessa::SetPeriodicWriter).
inline constexpr std::chrono::milliseconds kClockPeriod{1000};
// The least time between two publications of the host's view by vexa-sim's robot loop, and
// between two answers sent at once.
inline constexpr std::chrono::milliseconds kShortestGap{20};

class DsStatePublisher {
 public:
  // Obtains the table "sim"/"DS_STATE" of `instance`; writes nothing until Publish.
  explicit DsStatePublisher(kessa::Instance instance);

  DsStatePublisher(const DsStatePublisher&) = delete;
  DsStatePublisher& operator=(const DsStatePublisher&) = delete;

  // Writes each entry whose value differs from what was published last (all of them the first
  // time), from the host's state and new-data count as they are now. Leaves the writes to the
  // caller's flush.
  void Publish() EXCLUDES(mutex_) { Write(false); }

  // Publish with the heartbeat raised. The clock's periodic writer is flushed by the store.
  void Beat() EXCLUDES(mutex_) { Write(true); }

 private:
  using Field = std::variant<std::monostate, bool, double, std::string>;
  static constexpr size_t kFields = 9;

  void Write(bool beat) EXCLUDES(mutex_);
  // Writes entries_[i] and remembers it as published.
  void WriteEntry(size_t i, const Field& value) REQUIRES(mutex_);
  void Answer() EXCLUDES(mutex_);

  const kessa::Instance instance_;
  std::array<kessa::Entry, kFields> entries_;  // set by the constructor, then only read
  kessa::Entry ping_;                          // likewise
  telvane::Mutex mutex_;
  uint64_t beats_ GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point last_answer_ GUARDED_BY(mutex_);  // sent at once
  std::array<Field, kFields> published_ GUARDED_BY(mutex_);  // each entry's, as last written
};

}  // namespace vexa_sim
