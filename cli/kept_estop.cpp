#include "kept_estop.h"

#include <cstdio>

#include "exit_status.h"
#include "fleet.h"
#include "liveness.h"
#include "liveness_probe.h"

namespace telvane_cli {

int RunEstop(const Session& session, const Write& write, Clock::time_point deadline) {
  kessa::SendCommand(session.Entry(std::string(kControl) + write.key), write.value);
  Liveness liveness = AskSimulator(session, deadline);
  // One that answered is given until the deadline; of another, an answer that came is taken.
  std::string message;
  int status = JudgeAnswer(session, write, liveness == Liveness::kRunning ? deadline : Clock::now(),
                           &message);
  if (status == kOk) {
    std::printf("%s\n", message.c_str());
  } else if (status != kNoSimulator) {
    std::fprintf(stderr, "telvane: %s\n", message.c_str());
  } else if (liveness == Liveness::kNotRunning) {
    std::fprintf(stderr,
                 "telvane: no simulator is running on %s: the e-stop is kept on the broker and "
                 "the simulator will start e-stopped\n",
                 session.Where().c_str());
  } else if (liveness == Liveness::kNotAnswering) {
    std::fprintf(stderr,
                 "telvane: the simulator on %s does not answer (frozen or cut off from the "
                 "broker): the e-stop is kept on the broker and stops it when it is back\n",
                 session.Where().c_str());
  } else {
    std::fprintf(stderr,
                 "telvane: the simulator on %s runs but did not answer the e-stop in time: it "
                 "is kept on the broker (check with telvane status)\n",
                 session.Where().c_str());
  }
  return status;
}

int ClearKeptEstop(const Session& session, Clock::time_point deadline) {
  const std::string key = std::string(kControl) + "mode/estop?";
  if (session.GetBoolean(key) != true) {
    std::fprintf(stderr,
                 "telvane: no simulator is running on %s, and no e-stop is kept for it; nothing "
                 "written\n",
                 session.Where().c_str());
    return kNoSimulator;
  }
  LivenessProbe probe(session.settings());
  std::string why = probe.Connect({}, deadline);
  int reason =
      why.empty() ? probe.ClearRetained(InNamespace(session.Namespace(), key), deadline) : -1;
  if (reason != 0) {
    if (reason > 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%02x", reason);
      why = std::string("reason ") + code + (reason == 0x87 ? ": not authorised" : "");
    } else if (why.empty()) {
      why = "no acknowledgement";
    }
    std::fprintf(stderr, "telvane: the broker did not remove the e-stop kept for %s (%s)\n",
                 session.Where().c_str(), why.c_str());
    return kBrokerRefused;
  }
  std::printf(
      "not running: the e-stop kept on the broker is removed; the simulator will start "
      "without it\n");
  // A simulator that started meanwhile read the e-stop at its start, and keeps it.
  if (session.GetBoolean(kAlive) == true) {
    std::fprintf(stderr,
                 "telvane: the simulator on %s started meanwhile and may have started "
                 "e-stopped: check with telvane status\n",
                 session.Where().c_str());
  }
  return kOk;
}

}  // namespace telvane_cli
