// The host side of the driver-station interface: what the VEXA_* setters produced, for the
// simulator itself, its tools and its tests.
//
// The state lives for the whole process and is never destroyed, so extension threads that
// still call the C API while the process exits find it intact.
//
// Threads: all functions may be called from any thread. Observers are called with the host's
// lock held, in the one global order of the calls, so they must be quick and must not call a
// VEXA_* function or another function of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "vexa/version.h"

namespace vexa {

struct DriverStationState {
  bool autonomous = false;
  bool test = false;
  bool enabled = false;
  bool estop = false;
  bool fms_attached = false;
  bool ds_attached = false;
  int32_t alliance_station_id = 0;
  double match_time = 0.0;

  friend bool operator==(const DriverStationState&, const DriverStationState&) = default;
};

enum class HostFunction {
  kAutonomous,
  kTest,
  kEnabled,
  kEStop,
  kFmsAttached,
  kDsAttached,
  kAllianceStationId,
  kMatchTime,
  kNewData,
};

// The C function's name, such as "VEXA_SetDriverStationEnabled".
std::string_view HostFunctionName(HostFunction fn);

struct HostCall {
  int64_t t_ns = 0;  // CLOCK_MONOTONIC when the call was applied
  HostFunction fn = HostFunction::kNewData;
  double value = 0.0;  // the argument; flags as 0 or 1; unused for kNewData
};

DriverStationState GetDriverStationState();

// New-data notices received since the process started.
uint64_t GetNewDataCount();

// Waits until the notice count exceeds `seen` or the timeout passes; returns the count then.
uint64_t WaitForNewData(uint64_t seen, std::chrono::milliseconds timeout);

// A counter of the changes of the state beyond the match time: a setter call that changed a
// value counts one; the match time and the new-data notice never do.
uint64_t GetStateVersion();

// Waits until the state version differs from `seen` or the deadline passes; returns the
// version then. A program that shows the state wakes for what a robot program would see
// change, not for every tick.
uint64_t WaitForStateChange(uint64_t seen, std::chrono::steady_clock::time_point deadline);

// Wakes every WaitForNewData and WaitForStateChange at once (for a prompt shutdown).
void WakeWaiters();

using CallObserver = std::function<void(const HostCall&)>;

// Registers an observer of every later call; returns an id for RemoveCallObserver.
int AddCallObserver(CallObserver observer);

// After it returns the observer is not running and is never called again.
void RemoveCallObserver(int id);

int64_t MonotonicNowNs();

}  // namespace vexa
