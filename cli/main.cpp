// telvane: drives a Telvane simulator from a shell, a script or a CI job, and says through its
// exit status whether what was asked is in force (see exit_status.h and --help).
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "fleet_commands.h"
#include "help.h"
#include "liveness.h"
#include "match.h"
#include "options.h"
#include "output.h"
#include "report.h"
#include "session.h"
#include "telvane/version.h"
#include "watchdog.h"

namespace telvane_cli {
namespace {

int RunStatus(const Options& o, const kessa::Settings& settings) {
  auto deadline = DeadlineAfter(o.timeout_s);
  Session session(settings, settings.ns);
  if (int status = session.Connect(deadline); status != kOk) return status;
  if (int status = SayIfOutOfReach(session, deadline); status != kOk) return status;
  // Waits for one that starts; then it must answer, which a frozen one does not.
  Liveness liveness =
      session.WaitAlive(deadline) ? AskSimulator(session, deadline) : Liveness::kNotRunning;
  // A field read before the simulator's first beat would say "unknown" of a robot that has
  // a value for it: wait for them all, within the same deadline. One that does not answer
  // sends nothing more, so what it lacks is not waited for.
  if (liveness == Liveness::kRunning) session.WaitForValues(StatusFields(), deadline);
  PrintResult(FormatStatus(session, liveness, o.json));
  return Decided(liveness == Liveness::kRunning ? kOk : kNoSimulator);
}

// What --help, `help` and --version print: asked for, so printed also with --quiet.
int RunHelp(const Options& o) {
  if (o.version) {
    std::printf("telvane %s\n", TELVANE_VERSION);
    return kOk;
  }
  std::string topic = o.command == "help" && !o.args.empty() ? o.args.front() : o.command;
  const char* text = topic.empty() || (topic == "help" && !o.help) ? kUsage : CommandHelp(topic);
  std::fputs(text != nullptr ? text : kUsage, stdout);
  return kOk;
}

int Run(const std::vector<std::string>& args) {
  // Before the command line is known to parse, so that its error is JSON when asked.
  SetOutputMode({AsksForJson(args), false});
  std::string error;
  auto options = ParseOptions(args, &error);
  if (!options) {
    PrintError(kBadUsage, error + " (see telvane help)");
    return kBadUsage;
  }
  SetOutputMode({options->json, options->quiet});
  if (options->help || options->version || options->command == "help") return RunHelp(*options);
  // Said first: the stop goes ahead, and whoever typed the command learns what it left out.
  for (const std::string& note : options->ignored) PrintError(kOk, note);
  auto settings = SettingsFor(*options, &error);
  if (!settings) {
    PrintError(kBadUsage, error);
    return kBadUsage;
  }
  // Everything below is bounded by the deadlines of its own waits; this is for the store's
  // connect and teardown, which are not.
  ArmWatchdog(DeadlineAfter(options->timeout_s) + kTeardownGrace, kBrokerRefused,
              "the broker " + settings->Describe() + " did not answer within --timeout");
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
  int status = telvane_cli::Run(std::vector<std::string>(argv + 1, argv + argc));
  // The link is closed: what remains is the runtime's own exit, which the watchdog must not
  // cut short (ThreadSanitizer's waits a second there).
  telvane_cli::DisarmWatchdog();
  return status;
}
