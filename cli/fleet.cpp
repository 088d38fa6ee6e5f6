/*
 * Builds the picture of all simulators from two sources: the probe says which namespaces exist and
 * whether each is alive, and the session supplies the state shown for them. ConnectForViews must
 * run before ReadFleet, which reads the entries it arranged to share.
 */
#include "fleet.h"

namespace telvane_cli {
namespace {

// ConnectForViews looks up and subscribes to exactly these, so a key that ReadFleet reads must be
// listed here.
constexpr const char* kViewKeys[] = {"mode", "enabled?", "estop?", "station_id"};

}  // namespace

std::string InNamespace(const std::string& ns, const std::string& name) {
  // With no namespace the name stays bare, without a leading slash.
  return ns.empty() ? name : ns + "/" + name;
}

std::vector<std::string> FleetNamespaces(const LivenessProbe& probe) {
  std::vector<std::string> namespaces;
  // Includes namespaces whose alive value is false.
  for (const auto& [ns, alive] : probe.Alive()) namespaces.push_back(ns);
  return namespaces;
}

std::vector<std::string> MayRun(const LivenessProbe& probe) {
  std::vector<std::string> namespaces;
  for (const auto& [ns, alive] : probe.Alive()) {
    if (alive) namespaces.push_back(ns);
  }
  return namespaces;
}

int ConnectForViews(Session& session, const std::vector<std::string>& namespaces,
                    Clock::time_point deadline) {
  for (const auto& ns : namespaces) {
    for (const char* key : kViewKeys) session.Entry(InNamespace(ns, std::string(kHostView) + key));
  }
  // The exact keys only: whatever else a namespace holds below the host's view costs this
  // session nothing, and the entries looked up above are kept whatever comes with them.
  std::vector<std::string> filters;
  std::string prefix;
  // Each "+" matches one level, so the four rounds cover zero to three levels with four keys each,
  // 16 filters in all.
  for (int levels = 0; levels <= kMaxNamespaceLevels; ++levels) {
    for (const char* key : kViewKeys) filters.push_back(prefix + kHostView + key);
    prefix += "+/";
  }
  return session.Connect(deadline, filters);
}

std::vector<SimulatorView> ReadFleet(const Session& session, const LivenessProbe& probe,
                                     const std::set<std::string>& answered) {
  std::vector<SimulatorView> fleet;
  for (const auto& [ns, alive] : probe.Alive()) {
    SimulatorView view;
    view.ns = ns;
    view.liveness = Judge(alive, answered.count(ns) > 0);
    auto at = [&](const char* key) { return InNamespace(view.ns, std::string(kHostView) + key); };
    // A missing or non-text mode leaves the field empty.
    if (auto mode = session.Get(at("mode")); mode && mode->GetString()) {
      view.mode = std::string(*mode->GetString());
    }
    view.enabled = session.GetBoolean(at("enabled?"));
    view.estop = session.GetBoolean(at("estop?"));
    view.station_id = session.GetDouble(at("station_id"));
    fleet.push_back(view);
  }
  return fleet;
}

}  // namespace telvane_cli
