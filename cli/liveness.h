// Whether one simulator runs, in the sense a command needs: it answers now. The retained
// "alive?" alone only tells a stopped simulator (the broker delivered its will) from one that
// may run; a frozen or cut-off one keeps "alive?" true for seconds and answers nothing.
//
// Threads: used by the command's main thread only.
#pragma once

#include <string>

#include "liveness_probe.h"
#include "session.h"

namespace telvane_cli {

enum class Liveness {
  kRunning,       // it answered a question just now
  kNotAnswering,  // "alive?" is true but it did not answer: frozen, or cut off from the broker
  kNotRunning,    // "alive?" is false (it stopped) or was never there
};

// The judgement from the retained "alive?" and whether it answered.
Liveness Judge(bool alive, bool answered);

// In a word or two, for people: "running", "not answering", "not running".
const char* Words(Liveness liveness);

// Asks the simulator of the session's namespace (see LivenessProbe) if the session holds its
// "alive?" true; a stopped one is not asked. The probe's own trouble is said in one error
// line (PrintError) and counts as no answer. REQUIRES: `session` connected and sharing its "sim"
// root.
// `stripped`, if given, says whether the simulator's answer came with its stamp stripped (see
// LivenessProbe::Stripped): it then counts as no answer, and StrippedWords says why.
Liveness AskSimulator(const Session& session, Clock::time_point deadline, bool* stripped = nullptr);
// The one line for a simulator whose answers come stripped of their MQTT 5 properties.
std::string StrippedWords(const Session& session);

// Under an ACL the broker hides what a user may not read: a namespace out of its reach looks
// like one where nothing runs. When the session holds no value at all and the broker refuses
// this user's question there, says so (PrintError) and returns kBrokerRefused; kOk otherwise.
// REQUIRES: `session` connected.
int SayIfOutOfReach(const Session& session, Clock::time_point deadline);

// The same for a broker's whole fleet: whether the broker lets this user ask in the default
// namespace (unless `found` holds it) and in a one-level namespace it did not find, the kind
// an ACL's "pattern readwrite %u/sim/#" gives each user. If not, says that simulators there
// were not seen (PrintError, kNoSimulator) and returns true.
bool SayIfFleetOutOfReach(LivenessProbe& probe, const Session& session, bool found_default,
                          Clock::time_point deadline);

}  // namespace telvane_cli
