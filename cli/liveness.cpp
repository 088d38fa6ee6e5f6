/*
 * Combines the session's "alive?" entry with a live question to reach one of three states.
 * AskSimulator reads the entry first and opens a probe connection only when it is true, then lets
 * Judge decide.
 */
#include "liveness.h"

#include "exit_status.h"
#include "liveness_probe.h"
#include "output.h"

namespace telvane_cli {

// An answer outweighs the entry: Judge(false, true) is still kRunning.
Liveness Judge(bool alive, bool answered) {
  if (answered) return Liveness::kRunning;
  return alive ? Liveness::kNotAnswering : Liveness::kNotRunning;
}

const char* Words(Liveness liveness) {
  switch (liveness) {
    case Liveness::kRunning:
      return "running";
    case Liveness::kNotAnswering:
      return "not answering";
    default:
      return "not running";
  }
}

Liveness AskSimulator(const Session& session, Clock::time_point deadline) {
  // A missing entry compares unequal to true, so it counts as not running.
  bool alive = session.GetBoolean(kAlive) == true;
  if (!alive) return Liveness::kNotRunning;
  LivenessProbe probe(session.settings());
  std::string why = probe.Connect(HeartbeatFilter(session.Namespace()), deadline);
  if (!why.empty()) {
    // Counted as no answer, which the command then reports with status 4.
    PrintError(kNoSimulator,
               "cannot ask the simulator on " + session.Where() + " whether it runs: " + why);
    return Liveness::kNotAnswering;
  }
  bool answered = probe.Ask({session.Namespace()}, deadline).count(session.Namespace()) > 0;
  return Judge(alive, answered);
}

}  // namespace telvane_cli
