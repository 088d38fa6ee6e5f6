#include "fleet.h"

#include <algorithm>
#include <string_view>

namespace telvane_cli {

std::vector<std::string> FleetFilters() {
  std::vector<std::string> filters;
  std::string prefix;
  for (int levels = 0; levels <= kMaxNamespaceLevels; ++levels) {
    filters.push_back(prefix + kHostView + "#");
    prefix += "+/";
  }
  return filters;
}

std::string InNamespace(const std::string& ns, const std::string& name) {
  return ns.empty() ? name : ns + "/" + name;
}

std::vector<SimulatorView> ReadFleet(const Session& session) {
  const std::string_view alive = kAlive;
  std::vector<SimulatorView> fleet;
  for (const std::string& name : kessa::GetEntryNames(session.handle())) {
    std::string_view n = name;
    if (n.size() < alive.size() || n.substr(n.size() - alive.size()) != alive) continue;
    std::string_view prefix = n.substr(0, n.size() - alive.size());
    if (!prefix.empty() && prefix.back() != '/') continue;
    SimulatorView view;
    view.ns = std::string(prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1));
    auto at = [&](const char* key) { return InNamespace(view.ns, std::string(kHostView) + key); };
    view.alive = session.GetBoolean(at("alive?")) == true;
    if (auto mode = session.Get(at("mode")); mode && mode->GetString()) {
      view.mode = std::string(*mode->GetString());
    }
    view.enabled = session.GetBoolean(at("enabled?"));
    view.estop = session.GetBoolean(at("estop?"));
    view.station_id = session.GetDouble(at("station_id"));
    fleet.push_back(view);
  }
  std::sort(fleet.begin(), fleet.end(),
            [](const SimulatorView& a, const SimulatorView& b) { return a.ns < b.ns; });
  return fleet;
}

}  // namespace telvane_cli
