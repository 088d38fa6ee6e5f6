/*
 * Turns the retained liveness entry and a live question into one verdict on a simulator, and tells
 * a namespace where nothing runs from one the broker closes to this user. AskSimulator takes a
 * false or absent entry as final and opens a LivenessProbe only for a true one. The two
 * out-of-reach checks publish a question and read the broker's reason code for it, not a
 * simulator's answer; in MQTT 5, codes from 0x80 up are refusals.
 */
#include "liveness.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "exit_status.h"
#include "liveness_probe.h"
#include "output.h"
#include "watchdog.h"

namespace telvane_cli {

Liveness Judge(bool alive, bool answered) {
  // An answer outranks the retained entry: even with alive false it gives running.
  if (answered) return Liveness::kRunning;
  return alive ? Liveness::kNotAnswering : Liveness::kNotRunning;
}

// These words also go into the JSON field "liveness", so rewording one changes what scripts read.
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

// The stripped flag is written only once a question was asked; the early returns leave it alone,
// so the caller sets it to false first.
Liveness AskSimulator(const Session& session, Clock::time_point deadline, bool* stripped) {
  bool alive = session.GetBoolean(kAlive) == true;
  if (!alive) return Liveness::kNotRunning;
  LivenessProbe probe(session.settings());
  // The heartbeat is subscribed to before asking, because its replayed count is what a live one is
  // compared with.
  std::string why = probe.Connect(HeartbeatFilter(session.Namespace()), deadline);
  if (!why.empty()) {
    // Counted as no answer, which the command then reports with status 4.
    PrintError(kNoSimulator,
               "cannot ask the simulator on " + session.Where() + " whether it runs: " + why);
    return Liveness::kNotAnswering;
  }
  bool answered = probe.Ask({session.Namespace()}, deadline).count(session.Namespace()) > 0;
  if (stripped != nullptr) *stripped = !answered && probe.Stripped(session.Namespace());
  return Judge(alive, answered);
}

std::string StrippedWords(const Session& session) {
  return "the simulator on " + session.Where() +
         " answers without its MQTT 5 properties (its stamp, deadlines, answers): a bridge on "
         "the way speaks MQTT 3.1.1; give it bridge_protocol_version mqttv50";
}

namespace {

std::string Refusal(int reason) {
  char code[8];
  std::snprintf(code, sizeof code, "0x%02x", reason);
  return std::string("reason ") + code + (reason == 0x87 ? ": not authorised" : "");
}

std::string Who(const Session& session) {
  return session.Username().empty() ? std::string("this user")
                                    : "user '" + session.Username() + "'";
}

}  // namespace

int SayIfOutOfReach(const Session& session, Clock::time_point deadline) {
  // Anything the broker holds there and shows this user (a kept e-stop, say): it may read.
  for (const std::string& name : kessa::GetEntryNames(session.handle())) {
    if (session.Get(name)) return kOk;
  }
  LivenessProbe probe(session.settings());
  if (!probe.Connect({}, deadline).empty()) return kOk;  // the command's own waits say more
  int reason =
      probe.QuestionReason(session.Namespace(), std::min(deadline, Clock::now() + kAnswerWindow));
  // -1, no acknowledgement in time, also lands here: silence is not taken as a refusal.
  if (reason < 0x80) return kOk;
  PrintError(kBrokerRefused,
             "the broker does not let " + Who(session) + " ask on " + session.Where() + " (" +
                 Refusal(reason) +
                 ") and shows it no simulator there: an ACL hides one from this user, or none "
                 "runs; nothing written");
  return Decided(kBrokerRefused);
}

bool SayIfFleetOutOfReach(LivenessProbe& probe, const Session& session, bool found_default,
                          Clock::time_point deadline) {
  // A name no simulator has: asking there bothers nobody.
  const std::string unseen = "telvane-unseen-" + std::to_string(getpid());
  std::vector<std::string> where;
  // The empty string is the default namespace. When that was already found, only the made-up name
  // is tried, such as telvane-unseen-4242 for process 4242.
  if (!found_default) where.push_back("");
  where.push_back(unseen);
  // One limit shared by both questions, so the second gets only the time the first left.
  auto acks_by = std::min(deadline, Clock::now() + kAnswerWindow);
  std::string out_of_reach;
  int reason = 0;
  for (const auto& ns : where) {
    int r = probe.QuestionReason(ns, acks_by);
    if (r < 0x80) continue;
    reason = r;
    // Two refusals join into "the default namespace and namespaces it was not given"; the reason
    // printed is that of the last one.
    out_of_reach += std::string(out_of_reach.empty() ? "" : " and ") +
                    (ns.empty() ? "the default namespace" : "namespaces it was not given");
  }
  if (out_of_reach.empty()) return false;
  PrintError(kNoSimulator, "the broker does not let " + Who(session) + " ask in " + out_of_reach +
                               " (" + Refusal(reason) +
                               "): an ACL hides simulators there from this user, and any that "
                               "run there were neither seen nor stopped");
  return true;
}

}  // namespace telvane_cli
