#include "liveness.h"

#include <cstdio>

#include "liveness_probe.h"

namespace telvane_cli {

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
  bool alive = session.GetBoolean(kAlive) == true;
  if (!alive) return Liveness::kNotRunning;
  LivenessProbe probe(session.settings());
  std::string why = probe.Connect(HeartbeatFilter(session.Namespace()), deadline);
  if (!why.empty()) {
    std::fprintf(stderr, "telvane: cannot ask the simulator on %s whether it runs: %s\n",
                 session.Where().c_str(), why.c_str());
    return Liveness::kNotAnswering;
  }
  bool answered = probe.Ask({session.Namespace()}, deadline).count(session.Namespace()) > 0;
  return Judge(alive, answered);
}

}  // namespace telvane_cli
