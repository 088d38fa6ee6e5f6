// Runs the telvane command and vexa-sim for tests: the command to its exit, the simulator in
// the background until the Process object goes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "wait.h"

namespace testing_support {

struct TelvaneRun {
  int status = -1;  // the exit status; -1 if it did not exit by itself in time (it is killed)
  std::string out, err;
};

// Runs `telvane ARGS` with the current environment plus `env` (as Process takes it), its
// output in files below `dir`, and gives it `wait` to exit.
TelvaneRun RunTelvane(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const TempDir& dir,
                      std::chrono::milliseconds wait = kDefaultWait);

// vexa-sim with the extension on `url`, in namespace `ns` (none if empty), tracing to `trace`
// if that is not empty; `env` adds to its environment.
std::unique_ptr<Process> StartSim(const std::string& url, const std::string& ns,
                                  const std::string& trace, const TempDir& dir,
                                  std::map<std::string, std::string> env = {});

// Runs the README's own mosquitto_pub line for `topic` and `payload`, as printed there (not
// retained), on the broker at `port`; its output in files below `dir`.
::testing::AssertionResult ReadmeLine(const TempDir& dir, int port, const std::string& topic,
                                      const std::string& payload);

}  // namespace testing_support
