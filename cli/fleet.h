// Every simulator on a broker, found by its liveness entry ("<namespace>/sim/DS_STATE/alive?")
// in namespaces of up to kMaxNamespaceLevels levels. What `list` shows and `estop --all` stops.
//
// The list comes from a LivenessProbe, never from the store's cache: the store keeps values
// of names it was not told about only within a budget, so a namespace full of retained junk
// could push simulators out of it. The store session then reads the state of exactly the
// simulators found, looked up before it shares them, which the budget does not touch.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "liveness.h"
#include "liveness_probe.h"
#include "session.h"

namespace telvane_cli {

inline constexpr int kMaxNamespaceLevels = 3;

struct SimulatorView {
  std::string ns;  // "" for none
  Liveness liveness = Liveness::kNotRunning;
  std::optional<std::string> mode;
  std::optional<bool> enabled, estop;
  std::optional<double> station_id;
};

// The namespaces the probe found, sorted. REQUIRES: connected with FleetLivenessFilters().
std::vector<std::string> FleetNamespaces(const LivenessProbe& probe);
// Those of them whose "alive?" is true: the ones worth asking, since a simulator that runs
// holds it true (the broker sets it false only once the simulator's link is gone).
std::vector<std::string> MayRun(const LivenessProbe& probe);

// Looks up the host's view of every namespace in `namespaces` and connects `session` (made
// without a namespace) sharing it. Returns as Session::Connect does.
int ConnectForViews(Session& session, const std::vector<std::string>& namespaces,
                    Clock::time_point deadline);

// Each namespace's view, from what the session holds and which of them `answered`.
std::vector<SimulatorView> ReadFleet(const Session& session, const LivenessProbe& probe,
                                     const std::set<std::string>& answered);

// The entry name `name` (such as kAlive) in namespace `ns`.
std::string InNamespace(const std::string& ns, const std::string& name);

}  // namespace telvane_cli
