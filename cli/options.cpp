/*
 * Turns the command line into an Options value, or into one error message. A first pass over the
 * arguments sorts them into words and options and stores the values, but sets malformed ones
 * aside, because what to do with them depends on a command that may come later. Then the first
 * word is taken as the command, and the rest is checked against it. For estop and disable,
 * IgnoreDetails runs before those checks and removes what need not hold up a stop, leaving a note
 * for each thing dropped. The order matters: the later checks read the same sets that it edits.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>

namespace telvane_cli {
namespace {

// Checked for the first word and also for the argument of `help`, so a command missing here can be
// neither run nor looked up.
const std::set<std::string> kCommands = {"status",      "enable", "disable", "estop",
                                         "clear-estop", "mode",   "match",   "alliance",
                                         "station",     "rate",   "list",    "help"};

// Words each command takes after its name (`help` takes none or one, checked on its own).
size_t ArgCount(const std::string& command, size_t given) {
  // Returns the count it was given, so the general argument check passes for `help` whatever
  // follows it.
  if (command == "help") return given;
  return command == "mode" || command == "alliance" || command == "station" || command == "rate"
             ? 1
             : 0;
}

// What estop and disable leave out instead of refusing (see ParseOptions), said in `ignored`.
void IgnoreDetails(Options& o, std::set<std::string>& given,
                   std::map<std::string, std::string>& bad_values) {
  // Ends most of the notes, so that whoever typed the command reads that the stop still goes
  // ahead.
  const std::string stop = o.command == "estop" && o.all ? "stopping every simulator on the broker"
                           : o.command == "estop"        ? "stopping anyway"
                                                         : "disabling anyway";
  for (const std::string& arg : o.args) {
    o.ignored.push_back("'" + o.command + "' takes no argument; '" + arg + "' ignored, " + stop);
  }
  o.args.clear();
  // Cleared before the --ns step below, so `disable --all --ns=a` still disables the robot in a
  // and no other. The name leaves `given` too, or the --all check in ParseOptions would refuse the
  // command.
  if (o.command == "disable" && o.all) {
    o.ignored.push_back("--all applies to 'estop' only; ignored, disabling this namespace's robot");
    o.all = false;
    given.erase("--all");
  }
  for (const char* option : {"--auto", "--pause", "--teleop"}) {
    // An option enters `given` before its value is looked at, so a malformed one is found here as
    // well.
    if (given.erase(option) == 0) continue;
    bad_values.erase(option);
    o.ignored.push_back(std::string(option) + " does not apply to '" + o.command + "'; ignored, " +
                        stop);
  }
  if (auto bad = bad_values.find("--timeout"); bad != bad_values.end()) {
    o.ignored.push_back(bad->second + "; the default of 3 s is used, " + stop);
    bad_values.erase(bad);
  }
  // With --all the namespace no longer selects anything, so even a malformed one can go. Without
  // --all, a malformed --ns stays in `bad_values` and refuses the command, since it decides which
  // robot is stopped.
  if (o.all && (o.ns || bad_values.count("--ns") > 0)) {
    o.ignored.push_back("--all stops every namespace; --ns ignored");
    o.ns.reset();
    bad_values.erase("--ns");
  }
}

}  // namespace

// The whole text must be the number: "1.5" passes, "1.5s" stops short of the end and fails, as
// does a leading space or plus sign. from_chars also reads "inf" and "nan", which the isfinite
// test turns away.
std::optional<double> ParseSeconds(const std::string& text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value) || value < 0 ||
      value > kMaxSeconds) {
    return std::nullopt;
  }
  return value;
}

// On nullopt, `*error` holds the message; `error` must not be null.
std::optional<Options> ParseOptions(const std::vector<std::string>& argv, std::string* error) {
  Options o;
  std::vector<std::string> words;
  std::set<std::string> given;
  // Malformed values, by option, judged once the command is known: an emergency command may
  // go without the ones that cannot change its target.
  std::map<std::string, std::string> bad_values;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg == "--version") {
      o.version = true;
      continue;
    }
    // A single dash does not make an option, so "-1" is a word. A bare "--" does pass as one and
    // is refused as unknown.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      words.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Splits at the first "=", so a value may contain more of them: "--url=a=b" gives "a=b".
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    given.insert(name);
    if (name == "--json" || name == "--all" || name == "--quiet") {
      if (value) {
        *error = name + " takes no value";
        return std::nullopt;
      }
      (name == "--json" ? o.json : name == "--all" ? o.all : o.quiet) = true;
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
      // The next argument is the value whatever it looks like: `--ns --json` names the namespace
      // "--json" and does not set the JSON flag.
      value = argv[++i];
    }
    // An empty value is most often a script's unset variable: taking it as "not given" would
    // drive another simulator (the default namespace) or log in as nobody.
    if (value->empty()) {
      bad_values.emplace(name, name + " is given an empty value");
      continue;
    }
    bad_values.erase(name);  // the last value given counts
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
        bad_values.emplace(name, name + " '" + *value + "' is not a number of seconds from 0 to " +
                                     std::to_string(static_cast<int>(kMaxSeconds)));
        continue;
      }
      double* target = name == "--timeout" ? &o.timeout_s
                       : name == "--auto"  ? &o.auto_s
                       : name == "--pause" ? &o.pause_s
                                           : &o.teleop_s;
      *target = *seconds;
    }
  }
  // Returns ahead of the `bad_values` check, so a lone --version or --help works even beside a
  // malformed value.
  if (o.version && words.empty()) return o;
  if (o.help && words.empty()) return o;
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
  // With --help nothing is going to be stopped, so malformed values are refused as for other
  // commands.
  const bool emergency = (o.command == "estop" || o.command == "disable") && !o.help;
  if (emergency) IgnoreDetails(o, given, bad_values);
  // The map is sorted by option name, so of several malformed values the first by name is
  // reported, not the first typed.
  if (!bad_values.empty()) {
    *error = bad_values.begin()->second;
    return std::nullopt;
  }
  if (o.command == "help" && !o.args.empty() && kCommands.count(o.args.front()) == 0) {
    *error = "there is no command '" + o.args.front() + "' to help with";
    return std::nullopt;
  }
  // `telvane station --help` asks for the command's help, whatever else is missing.
  if (o.help) return o;
  if (o.command == "help" && o.args.size() > 1) {
    *error = "'help' takes at most one command";
    return std::nullopt;
  }
  if (o.args.size() != ArgCount(o.command, o.args.size())) {
    *error = "'" + o.command + "' takes " +
             (ArgCount(o.command, 0) == 0 ? std::string("no argument") : "one argument");
    return std::nullopt;
  }
  // Reads `given` rather than the stored values, so an option is refused even when its value
  // equals the default.
  auto only_for = [&](const std::string& option, std::set<std::string> commands) {
    if (given.count(option) && commands.count(o.command) == 0) {
      *error = option + " does not apply to '" + o.command + "'";
      return false;
    }
    return true;
  };
  if (!only_for("--all", {"estop"}) || !only_for("--auto", {"match"}) ||
      !only_for("--pause", {"match"}) || !only_for("--teleop", {"match"})) {
    return std::nullopt;
  }
  // As with timeout(1): 0 sets no bound of the command's own, which leaves the longest.
  if (o.timeout_s == 0) o.timeout_s = kMaxSeconds;
  return o;
}

// Looks at the raw arguments, so it also answers for a line that ParseOptions refuses. The match
// is exact: "--json=1" does not count, while a "--json" standing as another option's value does.
bool AsksForJson(const std::vector<std::string>& argv) {
  for (const std::string& arg : argv) {
    if (arg == "--json") return true;
  }
  return false;
}

}  // namespace telvane_cli
