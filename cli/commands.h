// The commands that write one control entry and wait for the value in force (enable,
// disable, estop, clear-estop, mode, alliance, station, rate).
//
// Threads: the command's main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kessa/settings.h"
#include "kessa/value.h"
#include "options.h"
#include "session.h"

namespace telvane_cli {

// One write: the entry below the control table and the value asked for.
struct Write {
  std::string key;  // "mode/enabled?"
  std::shared_ptr<const kessa::Value> value;
  std::string done;  // what is said when it is in force: "enabled"
};

// The write a command line asks for, or nothing and *error for a bad argument.
std::optional<Write> WriteFor(const Options& options, std::string* error);

// A write sent, with what the robot was told (the host's view entries, by version) just
// before: a change since tells an answer the broker refused from a simulator that never
// answered.
struct SentWrite {
  Write write;
  std::map<std::string, uint64_t> robot_before;
};

// Sends `write` on a connected session (kessa::SendCommand), for JudgeAnswer. Unless it is an
// e-stop, the command is valid only until shortly before `answer_by` (when the caller stops
// waiting for its answer): the simulator refuses it later, so that a command reported as not
// done never takes effect afterwards.
SentWrite Send(const Session& session, const Write& write,
               Clock::time_point answer_by = Clock::time_point::max());

// Waits until `deadline` for the simulator's answer to `sent`. Returns an exit status;
// *message says what is in force, or why not.
int JudgeAnswer(const Session& session, const SentWrite& sent, Clock::time_point deadline,
                std::string* message);

// Send, then JudgeAnswer.
int SendAndJudge(const Session& session, const Write& write, Clock::time_point deadline,
                 std::string* message);

// Says how the write of `command` went, by the one stream rule (output.h): `message` as the
// result for kOk, else as the error, with the value in force when it was refused or clamped.
// `extra` fields (already JSON) go into either JSON object.
void ReportWrite(const std::string& command, const Session& session, const Write& write, int status,
                 const std::string& message,
                 std::vector<std::pair<const char*, std::string>> extra = {});

// The whole command: connect, find the simulator answering, write, judge. An e-stop goes out
// first, whatever, and a clear-estop for a simulator that does not run removes the e-stop
// kept for it (kept_estop.h).
int RunWrite(const Options& options, const kessa::Settings& settings);

}  // namespace telvane_cli
