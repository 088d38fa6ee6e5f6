// Every simulator on a broker, found by its host's view ("<namespace>/sim/DS_STATE/...") in
// namespaces of up to kMaxNamespaceLevels levels. What `list` shows and `estop --all` stops.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace telvane_cli {

inline constexpr int kMaxNamespaceLevels = 3;

struct SimulatorView {
  std::string ns;  // "" for none
  bool alive = false;
  std::optional<std::string> mode;
  std::optional<bool> enabled, estop;
  std::optional<double> station_id;
};

// The filters a session shares to see every host's view (see Session::Connect).
std::vector<std::string> FleetFilters();

// What the session holds, sorted by namespace. REQUIRES: connected with FleetFilters().
std::vector<SimulatorView> ReadFleet(const Session& session);

// The entry name `name` (such as kAlive) in namespace `ns`.
std::string InNamespace(const std::string& ns, const std::string& name);

}  // namespace telvane_cli
