// `telvane list` and `telvane estop --all`: every simulator on the broker, whatever the
// command line's namespace (see fleet.h for how they are found).
//
// Threads: the command's main thread only.
#pragma once

#include "kessa/settings.h"
#include "options.h"

namespace telvane_cli {

// Prints one row per simulator, each asked whether it runs. Returns kOk, or kNoSimulator when
// some simulators may be missing from the list (said on stderr), or the connection's status.
int RunList(const Options& options, const kessa::Settings& settings);

// E-stops every simulator found, running or not, then says for each whether it was stopped.
// Returns kOk once every running one answered stopped, and a failure status when one did not,
// one may be missing from the list (said on stderr), or the broker refused a write.
int RunEstopAll(const Options& options, const kessa::Settings& settings);

}  // namespace telvane_cli
