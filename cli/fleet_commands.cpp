#include "fleet_commands.h"

#include <cstdio>

#include "exit_status.h"
#include "fleet.h"
#include "json.h"
#include "liveness.h"
#include "output.h"
#include "report.h"
#include "watchdog.h"

namespace telvane_cli {
namespace {

// Connects a probe that finds every simulator; kOk, or kBrokerRefused after saying why.
int FindFleet(LivenessProbe& probe, const Session& session, Clock::time_point deadline) {
  std::string why = probe.Connect(FleetLivenessFilters(), deadline);
  if (why.empty()) return kOk;
  PrintError(kBrokerRefused, "cannot list the simulators on " + session.Where() + ": " + why);
  return Decided(kBrokerRefused);
}

// Says that the list may lack simulators, when it may.
bool SayIfIncomplete(const LivenessProbe& probe, const Session& session) {
  if (probe.Complete()) return false;
  PrintError(kNoSimulator, session.Where() + " holds more than " + std::to_string(kMaxFleet) +
                               " liveness entries; simulators beyond them were not seen and may "
                               "still run");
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
  PrintResult(FormatFleet(ReadFleet(session, probe, answered), o.json));
  return Decided(SayIfIncomplete(probe, session) ? kNoSimulator : kOk);
}

int RunEstopAll(const Options& o, const kessa::Settings& settings) {
  auto deadline = DeadlineAfter(o.timeout_s);
  Session session(settings, "");
  LivenessProbe probe(settings);
  if (int status = FindFleet(probe, session, deadline); status != kOk) return status;
  auto namespaces = FleetNamespaces(probe);
  if (namespaces.empty()) {
    PrintError(kNoSimulator, "no simulator found on " + session.Where());
    return Decided(kNoSimulator);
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
  for (const auto& found : probe.Alive()) {
    // Named, not bound: the lambdas below may not capture a structured binding before C++20.
    const std::string& ns = found.first;
    const bool alive = found.second;
    std::string name = ns.empty() ? "(none)" : ns;
    Liveness liveness = Judge(alive, answered.count(ns) > 0);
    // One that answers is given until the deadline; of the others, an answer that came is
    // still taken.
    auto result = kessa::WaitForCommandResult(
        session.Entry(key(ns)),
        liveness == Liveness::kRunning ? Left(deadline) : std::chrono::milliseconds(0));
    auto done = [&](const std::string& what) {
      PrintResult(GetOutputMode().json ? JsonObject(kEstopAllSchema)
                                             .Add("namespace", JsonString(ns))
                                             .Add("result", JsonString(what))
                                             .Add("liveness", JsonString(Words(liveness)))
                                             .Line()
                                       : name + ": " + what + "\n");
    };
    auto failed = [&](int status, const std::string& what) {
      PrintError(status, name + ": " + what,
                 {{"namespace", JsonString(ns)}, {"liveness", JsonString(Words(liveness))}});
      // The broker's refusal outranks a simulator that does not answer.
      if (worst == kOk || status == kBrokerRefused) worst = status;
    };
    if (result.outcome == kessa::CommandOutcome::kAnswered &&
        result.in_force->GetBoolean() == true) {
      done("e-stopped");
    } else if (result.outcome == kessa::CommandOutcome::kRefused) {
      char reason[8];
      std::snprintf(reason, sizeof reason, "0x%02x", result.reason);
      failed(kBrokerRefused, std::string("the broker refused the write (reason ") + reason + ")");
    } else if (liveness == Liveness::kNotRunning) {
      done("not running: the e-stop is kept on the broker and the simulator will start e-stopped");
    } else if (liveness == Liveness::kNotAnswering) {
      failed(kNoSimulator,
             "not answering (frozen or cut off): the e-stop is kept on the broker and stops it "
             "when it is back");
    } else {
      failed(kNoSimulator, "no answer within " + Seconds(o.timeout_s));
    }
  }
  if (SayIfIncomplete(probe, session) && worst == kOk) worst = kNoSimulator;
  return Decided(worst);
}

}  // namespace telvane_cli
