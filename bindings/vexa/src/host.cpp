#include "vexa/host.h"

#include <time.h>

#include <atomic>
#include <map>

#include "telvane/mutex.h"
#include "vexa/vexa.h"

namespace vexa {
namespace {

struct Host {
  telvane::Mutex mu;  // observers run under it
  telvane::CondVar new_data;
  telvane::CondVar state_changed;
  DriverStationState state GUARDED_BY(mu);
  // Raised under mu when someone watches, else without it (VEXA_NotifyDriverStationNewData).
  std::atomic<uint64_t> new_data_count{0};
  // Observers and WaitForNewData callers, changed under mu: while there are none, a notice
  // only counts.
  std::atomic<int> watchers{0};
  uint64_t state_version GUARDED_BY(mu) = 0;  // changes of the state beyond the match time
  uint64_t wake_generation GUARDED_BY(mu) = 0;
  std::map<int, CallObserver> observers GUARDED_BY(mu);
  int next_observer GUARDED_BY(mu) = 1;
};

// Never destroyed, see host.h.
Host& GetHost() {
  static Host* host = new Host;
  return *host;
}

// `apply` changes the state as the call says, with the lock held.
template <typename Apply>
void Record(HostFunction fn, double value, Apply apply) {
  Host& host = GetHost();
  bool changed = false;
  {
    telvane::MutexLock lock(host.mu);
    DriverStationState before = host.state;
    if (fn == HostFunction::kNewData) ++host.new_data_count;
    apply(host.state);
    if (fn != HostFunction::kMatchTime && !(before == host.state)) {
      ++host.state_version;
      changed = true;
    }
    if (!host.observers.empty()) {
      HostCall call{MonotonicNowNs(), fn, value};
      for (auto& [id, observer] : host.observers) observer(call);
    }
  }
  if (fn == HostFunction::kNewData) host.new_data.NotifyAll();
  if (changed) host.state_changed.NotifyAll();
}

int32_t Flag(int32_t v) { return v != 0 ? 1 : 0; }

}  // namespace

std::string_view HostFunctionName(HostFunction fn) {
  switch (fn) {
    case HostFunction::kAutonomous:
      return "VEXA_SetDriverStationAutonomous";
    case HostFunction::kTest:
      return "VEXA_SetDriverStationTest";
    case HostFunction::kEnabled:
      return "VEXA_SetDriverStationEnabled";
    case HostFunction::kEStop:
      return "VEXA_SetDriverStationEStop";
    case HostFunction::kFmsAttached:
      return "VEXA_SetDriverStationFmsAttached";
    case HostFunction::kDsAttached:
      return "VEXA_SetDriverStationDsAttached";
    case HostFunction::kAllianceStationId:
      return "VEXA_SetDriverStationAllianceStationId";
    case HostFunction::kMatchTime:
      return "VEXA_SetDriverStationMatchTime";
    case HostFunction::kNewData:
      return "VEXA_NotifyDriverStationNewData";
  }
  return "?";
}

int64_t MonotonicNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

DriverStationState GetDriverStationState() {
  Host& host = GetHost();
  telvane::MutexLock lock(host.mu);
  return host.state;
}

uint64_t GetNewDataCount() { return GetHost().new_data_count.load(); }

uint64_t WaitForNewData(uint64_t seen, std::chrono::milliseconds timeout) {
  Host& host = GetHost();
  telvane::MutexLock lock(host.mu);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  uint64_t generation = host.wake_generation;
  ++host.watchers;
  while (host.new_data_count <= seen && host.wake_generation == generation) {
    if (!host.new_data.WaitUntil(host.mu, deadline)) break;
  }
  --host.watchers;
  return host.new_data_count;
}

uint64_t GetStateVersion() {
  Host& host = GetHost();
  telvane::MutexLock lock(host.mu);
  return host.state_version;
}

uint64_t WaitForStateChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  Host& host = GetHost();
  telvane::MutexLock lock(host.mu);
  uint64_t generation = host.wake_generation;
  while (host.state_version == seen && host.wake_generation == generation) {
    if (!host.state_changed.WaitUntil(host.mu, deadline)) break;
  }
  return host.state_version;
}

void WakeWaiters() {
  Host& host = GetHost();
  {
    telvane::MutexLock lock(host.mu);
    ++host.wake_generation;
  }
  host.new_data.NotifyAll();
  host.state_changed.NotifyAll();
}

int AddCallObserver(CallObserver observer) {
  Host& host = GetHost();
  telvane::MutexLock lock(host.mu);
  int id = host.next_observer++;
  host.observers.emplace(id, std::move(observer));
  ++host.watchers;
  return id;
}

void RemoveCallObserver(int id) {
  Host& host = GetHost();
  telvane::MutexLock lock(host.mu);
  if (host.observers.erase(id) != 0) --host.watchers;
}

}  // namespace vexa

using vexa::DriverStationState;
using vexa::HostFunction;

extern "C" {

void VEXA_SetDriverStationAutonomous(int32_t autonomous) {
  vexa::Record(HostFunction::kAutonomous, vexa::Flag(autonomous),
               [&](DriverStationState& s) { s.autonomous = autonomous != 0; });
}

void VEXA_SetDriverStationTest(int32_t test) {
  vexa::Record(HostFunction::kTest, vexa::Flag(test),
               [&](DriverStationState& s) { s.test = test != 0; });
}

void VEXA_SetDriverStationEnabled(int32_t enabled) {
  vexa::Record(HostFunction::kEnabled, vexa::Flag(enabled),
               [&](DriverStationState& s) { s.enabled = enabled != 0; });
}

void VEXA_SetDriverStationEStop(int32_t estop) {
  vexa::Record(HostFunction::kEStop, vexa::Flag(estop),
               [&](DriverStationState& s) { s.estop = estop != 0; });
}

void VEXA_SetDriverStationFmsAttached(int32_t fms_attached) {
  vexa::Record(HostFunction::kFmsAttached, vexa::Flag(fms_attached),
               [&](DriverStationState& s) { s.fms_attached = fms_attached != 0; });
}

void VEXA_SetDriverStationDsAttached(int32_t ds_attached) {
  vexa::Record(HostFunction::kDsAttached, vexa::Flag(ds_attached),
               [&](DriverStationState& s) { s.ds_attached = ds_attached != 0; });
}

void VEXA_SetDriverStationAllianceStationId(int32_t station_id) {
  vexa::Record(HostFunction::kAllianceStationId, station_id,
               [&](DriverStationState& s) { s.alliance_station_id = station_id; });
}

void VEXA_SetDriverStationMatchTime(double match_time) {
  vexa::Record(HostFunction::kMatchTime, match_time,
               [&](DriverStationState& s) { s.match_time = match_time; });
}

void VEXA_NotifyDriverStationNewData(void) {
  vexa::Host& host = vexa::GetHost();
  // An extension's clock calls this at every tick, mostly with nobody watching: then the
  // notice is counted and nothing else, without the lock (measured: a tenth of an idle
  // simulator's cost).
  if (host.watchers.load() == 0) {
    host.new_data_count.fetch_add(1);
    if (host.watchers.load() == 0) return;
    // A waiter came meanwhile and may have read the count before it rose. It holds the lock
    // until it waits, so taking the lock first makes sure the wake-up reaches it.
    { telvane::MutexLock lock(host.mu); }
    host.new_data.NotifyAll();
    return;
  }
  // The notice changes no state: Record counts it.
  vexa::Record(HostFunction::kNewData, 0.0, [](DriverStationState&) {});
}

}  // extern "C"
