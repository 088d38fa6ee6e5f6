// `telvane match`: the practice match without a browser. Autonomous, a pause (disabled) and
// teleoperated, each for its duration, then disabled. Each phase's writes are waited for like
// any command's; the phases are timed from the simulator's answer to the enable.
//
// The match ends early, disabled, when the emergency stop is set, when someone else disables
// the robot during an enabled phase, when the simulator stops, or on SIGINT/SIGTERM (which
// RunMatch takes over while it runs).
#pragma once

#include "kessa/settings.h"
#include "options.h"

namespace telvane_cli {

int RunMatch(const Options& options, const kessa::Settings& settings);

}  // namespace telvane_cli
