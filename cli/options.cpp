#include "options.h"

#include <charconv>
#include <cmath>
#include <set>

namespace telvane_cli {

const char* const kUsage = R"(usage: telvane [OPTIONS] COMMAND [ARGS]

Drives a Telvane simulator (vexa-sim) through its control table and waits for the value in
force: a script can tell from the exit status whether what it asked for was accepted.

Commands:
  status [--json]          what the robot was told, the control table, whether it runs
  enable | disable         enable or disable the robot
  estop | clear-estop      set or clear the emergency stop (clearing leaves it disabled)
  estop --all              e-stop every simulator on the broker that the user may write
  mode auto|teleop|test    select the mode (this disables the robot)
  alliance red|blue        select the alliance colour
  station N                select the station, 1 to 3
  rate HZ                  set the tick rate, 1 to 100 ticks per second
  match [--auto S] [--pause S] [--teleop S]
                           a practice match: autonomous (15 s), a pause (1 s) and
                           teleoperated (135 s), then disabled; Ctrl-C or an e-stop ends it
                           early, disabled
  list [--json]            every simulator on the broker: its namespace, state and liveness

Options:
  --url URL                the broker, mqtt://HOST:PORT or mqtts://HOST:PORT  (KESSA_URL)
  --ns NAME                the simulator's namespace                         (KESSA_NAMESPACE)
  --username USER          broker login                                      (KESSA_USERNAME)
  --password-file FILE     the login's password, read from FILE          (KESSA_PASSWORD_FILE)
  --ca-file FILE           CA certificate for mqtts://                       (KESSA_CA_FILE)
  --timeout S              how long to wait for the broker and a simulator's answer (3)
  -h, --help               this text

Exit status:
  0    what was asked is in force (status: the simulator runs)
  1    the match ended early: an e-stop (also one set before it began), disabled
       elsewhere, or the simulator went away
  2    bad usage, or a malformed setting
  3    refused or clamped by the simulator; what is in force and why is printed
  4    no simulator answered within --timeout
  5    the broker could not be reached, or refused the login or the write
  130  Ctrl-C ended a match (143: SIGTERM); the robot was disabled first

A password is only ever read from a file, never given on the command line.
)";

namespace {

const std::set<std::string> kCommands = {"status",      "enable", "disable",  "estop",
                                         "clear-estop", "mode",   "alliance", "station",
                                         "rate",        "match",  "list"};

// Words each command takes after its name.
size_t ArgCount(const std::string& command) {
  return command == "mode" || command == "alliance" || command == "station" || command == "rate"
             ? 1
             : 0;
}

}  // namespace

std::optional<double> ParseSeconds(const std::string& text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

std::optional<Options> ParseOptions(const std::vector<std::string>& argv, std::string* error) {
  Options o;
  std::vector<std::string> words;
  std::set<std::string> given;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      words.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    given.insert(name);
    if (name == "--json" || name == "--all") {
      if (value) {
        *error = name + " takes no value";
        return std::nullopt;
      }
      (name == "--json" ? o.json : o.all) = true;
      continue;
    }
    static const std::set<std::string> kWithValue = {"--url",           "--ns",      "--username",
                                                     "--password-file", "--ca-file", "--timeout",
                                                     "--auto",          "--pause",   "--teleop"};
    if (kWithValue.count(name) == 0) {
      *error = "unknown option '" + name + "'";
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= argv.size()) {
        *error = name + " needs a value";
        return std::nullopt;
      }
      value = argv[++i];
    }
    if (name == "--url") {
      o.url = *value;
    } else if (name == "--ns") {
      o.ns = *value;
    } else if (name == "--username") {
      o.username = *value;
    } else if (name == "--password-file") {
      o.password_file = *value;
    } else if (name == "--ca-file") {
      o.ca_file = *value;
    } else {
      auto seconds = ParseSeconds(*value);
      if (!seconds) {
        *error = name + " '" + *value + "' is not a number of seconds, 0 or more";
        return std::nullopt;
      }
      double* target = name == "--timeout" ? &o.timeout_s
                       : name == "--auto"  ? &o.auto_s
                       : name == "--pause" ? &o.pause_s
                                           : &o.teleop_s;
      *target = *seconds;
    }
  }
  if (o.help) return o;
  if (words.empty()) {
    *error = "no command given";
    return std::nullopt;
  }
  o.command = words.front();
  o.args.assign(words.begin() + 1, words.end());
  if (kCommands.count(o.command) == 0) {
    *error = "unknown command '" + o.command + "'";
    return std::nullopt;
  }
  if (o.args.size() != ArgCount(o.command)) {
    *error = "'" + o.command + "' takes " +
             (ArgCount(o.command) == 0 ? std::string("no argument") : "one argument");
    return std::nullopt;
  }
  auto only_for = [&](const std::string& option, std::set<std::string> commands) {
    if (given.count(option) && commands.count(o.command) == 0) {
      *error = option + " does not apply to '" + o.command + "'";
      return false;
    }
    return true;
  };
  if (!only_for("--json", {"status", "list"}) || !only_for("--all", {"estop"}) ||
      !only_for("--auto", {"match"}) || !only_for("--pause", {"match"}) ||
      !only_for("--teleop", {"match"})) {
    return std::nullopt;
  }
  if (o.all && o.ns) {
    *error = "--all stops every namespace; it takes no --ns";
    return std::nullopt;
  }
  if (o.timeout_s <= 0) {
    *error = "--timeout must be more than 0 seconds";
    return std::nullopt;
  }
  return o;
}

}  // namespace telvane_cli
