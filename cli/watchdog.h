// The last resort behind --timeout: if the command is still running at the armed time (the
// store hung in a connect or in closing its link), the process ends there with the status that
// the timeout means at that point, after one line on standard error. Everything the command
// printed before is already out (see output.h: each write is flushed).
//
// Threads: Arm, SetStatus and Disarm may be called from any thread; the watchdog's own thread
// is started by the first Arm and never joined (it ends with the process).
#pragma once

#include <chrono>
#include <string>

namespace telvane_cli {

// How long closing the link may take after the command's own waits ended.
inline constexpr std::chrono::milliseconds kTeardownGrace{1000};

// Ends the process at `when` with `status`, saying `what` ("no answer within 3 s") on standard
// error as PrintError would, unless it is disarmed or armed again first.
void ArmWatchdog(std::chrono::steady_clock::time_point when, int status, const std::string& what);

// The status (and words) to end with from now on, if the armed time comes: what a timeout means
// once the broker has been reached, or the status the command has decided on.
void SetWatchdogStatus(int status, const std::string& what);

// The command's own status, decided before its link is closed: returns `status`, and makes it
// the one the watchdog ends with should closing the link hang.
int Decided(int status);

// Until armed again (a match's phases are bounded by their own waits).
void DisarmWatchdog();

}  // namespace telvane_cli
