// The e-stop of one simulator, whether it runs or not. A stop is never lost: an e-stop goes
// out at once, retained, and one that no simulator answered stays on the broker, where a
// frozen or cut-off simulator finds it when it is back and a stopped one when it starts (it
// then starts e-stopped). Clearing is the other side: a clear-estop for a simulator that does
// not run removes that kept e-stop, so that it starts without it.
//
// Threads: the command's main thread only.
#pragma once

#include "commands.h"
#include "options.h"
#include "session.h"

namespace telvane_cli {

// Sends the e-stop `write` on the connected `session`, then asks whether the simulator runs:
// one that answers is waited for until `deadline`, and of one that does not, what becomes of
// the e-stop is said. Returns kOk once it answered stopped, kNoSimulator when it did not
// answer, or what the broker's refusal or the answer says (see SendAndJudge).
// `options` names the command in what is said.
int RunEstop(const Options& options, const Session& session, const Write& write,
             Clock::time_point deadline);

// For a simulator that is not running: removes the e-stop the broker keeps for it (an empty
// retained message on its control table's "mode/estop?") and says so. Returns kOk once the
// broker took the removal, kNoSimulator when no e-stop was kept (nothing is written), or
// kBrokerRefused. REQUIRES: `session` connected and sharing its "sim" root.
int ClearKeptEstop(const Options& options, const Session& session, Clock::time_point deadline);

}  // namespace telvane_cli
