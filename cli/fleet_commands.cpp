#include "fleet_commands.h"

#include <algorithm>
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
  bool incomplete = SayIfIncomplete(probe, session);
  bool hidden = SayIfFleetOutOfReach(probe, session, probe.Alive().count("") > 0, deadline);
  return Decided(incomplete || hidden ? kNoSimulator : kOk);
}

int RunEstopAll(const Options& o, const kessa::Settings& settings) {
  auto deadline = DeadlineAfter(o.timeout_s);
  Session session(settings, "");
  LivenessProbe probe(settings);
  if (int status = FindFleet(probe, session, deadline); status != kOk) return status;
  auto namespaces = FleetNamespaces(probe);
  if (namespaces.empty()) {
    PrintError(kNoSimulator, "no simulator found on " + session.Where());
    SayIfFleetOutOfReach(probe, session, false, deadline);
    return Decided(kNoSimulator);
  }
  // The session shares nothing it would need a budget for: the answers come on its own
  // reply topic.
  if (int status = session.Connect(deadline, {kAlive}); status != kOk) return status;
  // Every one is written first, then all are asked and waited for together: one that does
  // not answer must not delay the stop of the others. Those whose liveness a simulator wrote
  // and that may run go first, so that entries anyone else left on the broker (thousands of
  // them, say) do not stand before a real simulator's stop.
  std::stable_partition(namespaces.begin(), namespaces.end(), [&](const std::string& ns) {
    return probe.Stamped(ns) && probe.Alive().at(ns);
  });
  auto key = [](const std::string& ns) { return InNamespace(ns, kControl) + "mode/estop?"; };
  for (const auto& ns : namespaces) {
    kessa::SendCommand(session.Entry(key(ns)), kessa::MakeBoolean(true));
  }
  auto answered = probe.Ask(MayRun(probe), deadline);
  // What went wrong, by kind: each kind is said once, whatever the number of namespaces.
  struct Kind {
    int status;         // counted against the exit status: kOk for none
    bool result;        // a result (standard output) rather than an error
    std::string words;  // after the namespace (or the summary's count)
    std::vector<std::pair<std::string, Liveness>> namespaces;
  };
  Kind refused_running{kBrokerRefused, false, "the broker refused the write (reason 0x87)", {}};
  Kind refused_elsewhere{
      kOk,
      false,
      "the broker refused the write, and nothing answers there: a namespace this user may not "
      "write, left out of the exit status",
      {}};
  Kind not_running{
      kOk,
      true,
      "not running: the e-stop is kept on the broker and the simulator will start e-stopped",
      {}};
  Kind frozen{kNoSimulator,
              false,
              "not answering (frozen or cut off): the e-stop is kept on the broker and stops it "
              "when it is back",
              {}};
  Kind unclaimed{kOk,
                 false,
                 "not answering, and its liveness entry was not written by a simulator: the "
                 "e-stop is kept on the broker; left out of the exit status",
                 {}};
  Kind silent{kNoSimulator, false, "no answer within " + Seconds(o.timeout_s), {}};
  int worst = kOk;
  // The broker's refusal of a write to a namespace that does not answer comes with its
  // acknowledgement, in write order: together they get half a second at most.
  const auto acks_by = std::min(deadline, Clock::now() + kAnswerWindow);
  for (const auto& ns : namespaces) {
    const bool alive = probe.Alive().at(ns);
    Liveness liveness = Judge(alive, answered.count(ns) > 0);
    // One that answers is given until the deadline; of the others, an answer that came is
    // still taken.
    auto result = kessa::WaitForCommandResult(
        session.Entry(key(ns)), liveness == Liveness::kRunning ? Left(deadline) : Left(acks_by));
    Kind* kind = nullptr;
    if (result.outcome == kessa::CommandOutcome::kAnswered &&
        result.in_force->GetBoolean() == true) {
      std::string name = ns.empty() ? "(none)" : ns;
      PrintResult(GetOutputMode().json ? JsonObject(kEstopAllSchema)
                                             .Add("namespace", JsonString(ns))
                                             .Add("result", JsonString("e-stopped"))
                                             .Add("liveness", JsonString(Words(liveness)))
                                             .Line()
                                       : name + ": e-stopped\n");
      continue;
    } else if (result.outcome == kessa::CommandOutcome::kRefused) {
      // A running simulator that this user cannot stop is an error; a namespace out of its
      // reach where nothing runs is somebody else's.
      kind = liveness == Liveness::kRunning ? &refused_running : &refused_elsewhere;
      if (result.reason != 0x87) {
        char reason[8];
        std::snprintf(reason, sizeof reason, "0x%02x", result.reason);
        kind->words = std::string("the broker refused the write (reason ") + reason + ")" +
                      (kind == &refused_elsewhere ? ", and nothing answers there" : "");
      }
    } else if (liveness == Liveness::kNotRunning) {
      kind = &not_running;
    } else if (liveness == Liveness::kNotAnswering) {
      kind = probe.Stamped(ns) ? &frozen : &unclaimed;
    } else {
      kind = &silent;
    }
    kind->namespaces.emplace_back(ns, liveness);
    if (kind->status == kBrokerRefused || (kind->status != kOk && worst == kOk)) {
      // The broker's refusal outranks a simulator that does not answer.
      worst = kind->status;
    }
  }
  // A few are named one by one; past that, a kind is one line with its count and the first
  // names, so that thousands of entries someone left on the broker cost a line.
  constexpr size_t kNamedOneByOne = 3;
  for (const Kind* kind :
       {&not_running, &refused_running, &frozen, &silent, &refused_elsewhere, &unclaimed}) {
    const auto& list = kind->namespaces;
    if (list.empty()) continue;
    using Fields = std::vector<std::pair<const char*, std::string>>;
    auto say = [&](const std::string& ns, Liveness liveness, const std::string& text,
                   const Fields& more) {
      Fields fields = {{"namespace", JsonString(ns)}, {"liveness", JsonString(Words(liveness))}};
      fields.insert(fields.end(), more.begin(), more.end());
      if (!kind->result) return PrintError(kind->status, text, fields);
      if (!GetOutputMode().json) return PrintResult(text + "\n");
      JsonObject line(kEstopAllSchema);
      line.Add("namespace", fields[0].second).Add("result", JsonString(kind->words));
      for (size_t i = 1; i < fields.size(); ++i) line.Add(fields[i].first, fields[i].second);
      PrintResult(line.Line());
    };
    auto name = [](const std::string& ns) { return ns.empty() ? std::string("(none)") : ns; };
    if (list.size() <= kNamedOneByOne) {
      for (const auto& [ns, liveness] : list) say(ns, liveness, name(ns) + ": " + kind->words, {});
      continue;
    }
    std::string first, names = "[";
    for (size_t i = 0; i < kNamedOneByOne; ++i) {
      if (i > 0) {
        first += ", ";
        names += ",";
      }
      first += name(list[i].first);
      names += JsonString(list[i].first);
    }
    say(list[0].first, list[0].second,
        std::to_string(list.size()) + " namespaces (" + first + ", ...): " + kind->words,
        {{"count", std::to_string(list.size())}, {"namespaces", names + "]"}});
  }
  if (SayIfIncomplete(probe, session) && worst == kOk) worst = kNoSimulator;
  if (SayIfFleetOutOfReach(probe, session, probe.Alive().count("") > 0, deadline) && worst == kOk) {
    worst = kNoSimulator;
  }
  return Decided(worst);
}

}  // namespace telvane_cli
