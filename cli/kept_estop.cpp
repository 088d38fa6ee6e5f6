/*
 * Sets the emergency stop of one simulator, and clears one that only the broker still holds.
 * RunEstop sends the write first, then asks for a sign of life and uses the result to choose how
 * long to wait for an answer and which words explain a missing one. ClearKeptEstop needs no
 * simulator: it reads the entry from the session, removes the retained message over a second
 * connection made by LivenessProbe, and reads the session's liveness again at the end.
 */
#include "kept_estop.h"

#include <cstdio>

#include "exit_status.h"
#include "fleet.h"
#include "json.h"
#include "liveness.h"
#include "liveness_probe.h"
#include "output.h"

namespace telvane_cli {

int RunEstop(const Options& o, const Session& session, const Write& write,
             Clock::time_point deadline) {
  // Sent before the liveness question, which can take until the deadline: the stop must not wait
  // for it.
  SentWrite sent = Send(session, write, deadline);
  bool stripped = false;
  Liveness liveness = AskSimulator(session, deadline, &stripped);
  // One that answered is given until the deadline; of another, an answer that came is taken.
  std::string message;
  int status = JudgeAnswer(session, sent, liveness == Liveness::kRunning ? deadline : Clock::now(),
                           &message);
  // Only a missing answer gets new words here; for any other status the message from JudgeAnswer
  // stands.
  if (status == kNoSimulator) {
    if (liveness == Liveness::kNotRunning) {
      message = "no simulator is running on " + session.Where() +
                ": the e-stop is kept on the broker and the simulator will start e-stopped";
    } else if (stripped) {
      message = StrippedWords(session) + ": the e-stop is kept on the broker";
    } else if (liveness == Liveness::kNotAnswering) {
      message = "the simulator on " + session.Where() +
                " does not answer (frozen or cut off from the broker): the e-stop is kept on the "
                "broker and stops it when it is back";
    } else {
      // Reached when a heartbeat answered the probe but the write itself got no answer by the
      // deadline.
      message = "the simulator on " + session.Where() +
                " runs but did not answer the e-stop in time: it is kept on the broker (check "
                "with telvane status)";
    }
  }
  ReportWrite(o.command, session, write, status, message,
              {{"liveness", JsonString(Words(liveness))}});
  return status;
}

int ClearKeptEstop(const Options& o, const Session& session, Clock::time_point deadline) {
  const std::string key = std::string(kControl) + "mode/estop?";
  const std::vector<std::pair<const char*, std::string>> about = {
      {"command", JsonString(o.command)},
      {"entry", JsonString("mode/estop?")},
      {"liveness", JsonString(Words(Liveness::kNotRunning))}};
  // Nothing in force or kept to clear: the e-stop is clear, as asked (as stopping a stopped
  // service succeeds), whether the simulator runs or not.
  auto cleared = [&](const std::string& done) {
    if (GetOutputMode().json) {
      // Nothing is in force: no entry is on the broker.
      PrintResult(JsonObject(kResultSchema)
                      .Add("command", JsonString(o.command))
                      .Add("entry", JsonString("mode/estop?"))
                      .Add("in_force", "null")
                      .Add("result", JsonString(done))
                      .Add("liveness", JsonString(Words(Liveness::kNotRunning)))
                      .Line());
    } else {
      PrintResult(done + "\n");
    }
  };
  // Only a true value counts as a kept e-stop; anything else returns here before a connection is
  // opened, with nothing written.
  if (session.GetBoolean(key) != true) {
    cleared("not running, and no e-stop is kept for it on the broker: nothing to clear");
    return kOk;
  }
  LivenessProbe probe(session.settings());
  std::string why = probe.Connect({}, deadline);
  // -1 means no code came from the broker: either the connection failed, with its cause in why, or
  // the removal was not acknowledged. A positive value is the broker's own code, for example 0x87.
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
    PrintError(
        kBrokerRefused,
        "the broker did not remove the e-stop kept for " + session.Where() + " (" + why + ")",
        about);
    return kBrokerRefused;
  }
  cleared(
      "not running: the e-stop kept on the broker is removed; the simulator will start without it");
  // A simulator that started meanwhile read the e-stop at its start, and keeps it.
  if (session.GetBoolean(kAlive) == true) {
    // A caution rather than a failure: the removal went through, so the status stays kOk.
    PrintError(kOk,
               "the simulator on " + session.Where() +
                   " started meanwhile and may have started e-stopped: check with telvane "
                   "status",
               about);
  }
  return kOk;
}

}  // namespace telvane_cli
