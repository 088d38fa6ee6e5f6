// The commands that write one control entry and wait for the value in force (enable,
// disable, estop, clear-estop, mode, alliance, station, rate).
#pragma once

#include <memory>
#include <optional>
#include <string>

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

// Sends `write` on a connected session and waits until `deadline` for the simulator's
// answer. Returns an exit status; *message says what is in force, or why not.
int SendAndJudge(const Session& session, const Write& write, Clock::time_point deadline,
                 std::string* message);

// SendAndJudge's judgement of a write already sent with kessa::SendCommand.
int JudgeAnswer(const Session& session, const Write& write, Clock::time_point deadline,
                std::string* message);

// The whole command: connect, find the simulator answering, write, judge. An e-stop goes out
// first, whatever, and a clear-estop for a simulator that does not run removes the e-stop
// kept for it (kept_estop.h).
int RunWrite(const Options& options, const kessa::Settings& settings);

}  // namespace telvane_cli
