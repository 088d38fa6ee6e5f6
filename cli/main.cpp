// telvane: drives a Telvane simulator from a shell, a script or a CI job, and says through its
// exit status whether what was asked is in force (see exit_status.h and --help).
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "fleet_commands.h"
#include "liveness.h"
#include "match.h"
#include "options.h"
#include "report.h"
#include "session.h"

namespace telvane_cli {
namespace {

int RunStatus(const Options& o, const kessa::Settings& settings) {
  auto deadline = DeadlineAfter(o.timeout_s);
  Session session(settings, settings.ns);
  if (int status = session.Connect(deadline); status != kOk) return status;
  // Waits for one that starts; then it must answer, which a frozen one does not.
  Liveness liveness =
      session.WaitAlive(deadline) ? AskSimulator(session, deadline) : Liveness::kNotRunning;
  std::fputs(FormatStatus(session, liveness, o.json).c_str(), stdout);
  return liveness == Liveness::kRunning ? kOk : kNoSimulator;
}

int Run(const std::vector<std::string>& args) {
  std::string error;
  auto options = ParseOptions(args, &error);
  if (!options) {
    std::fprintf(stderr, "telvane: %s (see telvane --help)\n", error.c_str());
    return kBadUsage;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return kOk;
  }
  auto settings = SettingsFor(*options, &error);
  if (!settings) {
    std::fprintf(stderr, "telvane: %s\n", error.c_str());
    return kBadUsage;
  }
  const std::string& c = options->command;
  if (c == "status") return RunStatus(*options, *settings);
  if (c == "list") return RunList(*options, *settings);
  if (c == "match") return RunMatch(*options, *settings);
  if (c == "estop" && options->all) return RunEstopAll(*options, *settings);
  return RunWrite(*options, *settings);
}

}  // namespace
}  // namespace telvane_cli

int main(int argc, char** argv) {
  return telvane_cli::Run(std::vector<std::string>(argv + 1, argv + argc));
}
