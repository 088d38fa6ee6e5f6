#include "fleet_commands.h"

#include <cstdio>

#include "exit_status.h"
#include "fleet.h"
#include "report.h"

namespace telvane_cli {
namespace {

// Connects a probe that finds every simulator; kOk, or kBrokerRefused after saying why.
int FindFleet(LivenessProbe& probe, const Session& session, Clock::time_point deadline) {
  std::string why = probe.Connect(FleetLivenessFilters(), deadline);
  if (why.empty()) return kOk;
  std::fprintf(stderr, "telvane: cannot list the simulators on %s: %s\n", session.Where().c_str(),
               why.c_str());
  return kBrokerRefused;
}

// Says that the list may lack simulators, when it may.
bool SayIfIncomplete(const LivenessProbe& probe, const Session& session) {
  if (probe.Complete()) return false;
  std::fprintf(stderr,
               "telvane: %s holds more than %zu liveness entries; simulators beyond them were "
               "not seen and may still run\n",
               session.Where().c_str(), kMaxFleet);
  return true;
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

}  // namespace

int RunList(const Options& o, const kessa::Settings& settings) {
  auto deadline = DeadlineAfter(o.timeout_s);
  Session session(settings, "");
  LivenessProbe probe(settings);
  if (int status = FindFleet(probe, session, deadline); status != kOk) return status;
  auto namespaces = FleetNamespaces(probe);
  if (int status = ConnectForViews(session, namespaces, deadline); status != kOk) return status;
  auto answered = probe.Ask(MayRun(probe), deadline);
  std::fputs(FormatFleet(ReadFleet(session, probe, answered), o.json).c_str(), stdout);
  return SayIfIncomplete(probe, session) ? kNoSimulator : kOk;
}

int RunEstopAll(const Options& o, const kessa::Settings& settings) {
  auto deadline = DeadlineAfter(o.timeout_s);
  Session session(settings, "");
  LivenessProbe probe(settings);
  if (int status = FindFleet(probe, session, deadline); status != kOk) return status;
  auto namespaces = FleetNamespaces(probe);
  if (namespaces.empty()) {
    std::fprintf(stderr, "telvane: no simulator found on %s\n", session.Where().c_str());
    return kNoSimulator;
  }
  // The session shares nothing it would need a budget for: the answers come on its own
  // reply topic.
  if (int status = session.Connect(deadline, {kAlive}); status != kOk) return status;
  // Every one is written first, then all are asked and waited for together: one that does
  // not answer must not delay the stop of the others.
  auto key = [](const std::string& ns) { return InNamespace(ns, kControl) + "mode/estop?"; };
  for (const auto& ns : namespaces) {
    kessa::SendCommand(session.Entry(key(ns)), kessa::MakeBoolean(true));
  }
  auto answered = probe.Ask(MayRun(probe), deadline);
  int worst = kOk;
  for (const auto& [ns, alive] : probe.Alive()) {
    std::string name = ns.empty() ? "(none)" : ns;
    Liveness liveness = Judge(alive, answered.count(ns) > 0);
    // One that answers is given until the deadline; of the others, an answer that came is
    // still taken.
    auto result = kessa::WaitForCommandResult(
        session.Entry(key(ns)),
        liveness == Liveness::kRunning ? Left(deadline) : std::chrono::milliseconds(0));
    if (result.outcome == kessa::CommandOutcome::kAnswered &&
        result.in_force->GetBoolean() == true) {
      std::printf("%s: e-stopped\n", name.c_str());
    } else if (result.outcome == kessa::CommandOutcome::kRefused) {
      std::printf("%s: the broker refused the write (reason 0x%02x)\n", name.c_str(),
                  result.reason);
      worst = kBrokerRefused;
    } else if (liveness == Liveness::kNotRunning) {
      std::printf(
          "%s: not running: the e-stop is kept on the broker and the simulator will "
          "start e-stopped\n",
          name.c_str());
    } else if (liveness == Liveness::kNotAnswering) {
      std::printf(
          "%s: not answering (frozen or cut off): the e-stop is kept on the broker "
          "and stops it when it is back\n",
          name.c_str());
      if (worst == kOk) worst = kNoSimulator;
    } else {
      std::printf("%s: no answer within %s\n", name.c_str(), Seconds(o.timeout_s).c_str());
      if (worst == kOk) worst = kNoSimulator;
    }
  }
  if (SayIfIncomplete(probe, session) && worst == kOk) worst = kNoSimulator;
  return worst;
}

}  // namespace telvane_cli
