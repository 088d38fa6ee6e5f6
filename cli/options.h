// The command line of the telvane command: `telvane [OPTIONS] COMMAND [ARGS]`, options
// anywhere, in the `--name VALUE` or `--name=VALUE` form. Pure functions, no I/O.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace telvane_cli {

// The longest duration any option takes, in seconds (a day): a bound that a steady clock's
// deadline can hold, far beyond what a match or a wait needs.
inline constexpr double kMaxSeconds = 86400;

struct Options {
  std::string command;            // "status", "enable", "match", "help", ...
  std::vector<std::string> args;  // the command's own words ("auto" for `mode auto`)
  bool help = false;              // --help: the usage, or the command's own help
  bool version = false;
  bool json = false;
  bool quiet = false;
  bool all = false;  // estop --all
  double timeout_s = 3.0;
  // The match's phases, in seconds.
  double auto_s = 15.0;
  double pause_s = 1.0;
  double teleop_s = 135.0;
  // Overrides of the store's settings; empty when not given (the environment then holds).
  std::optional<std::string> url, ns, username, password_file, ca_file;
  // What an emergency command (estop, disable) left out of the command line instead of
  // refusing it, one line each: a stop is never held up by a detail.
  std::vector<std::string> ignored;
};

// Parses argv without the program name. On failure returns nothing and sets *error to a
// one-line reason. For estop and disable, words and options that cannot change what is
// stopped (a stray argument, the match's durations, a malformed --timeout, --ns beside --all)
// are left out and named in `ignored`; a setting that names the target stays an error.
std::optional<Options> ParseOptions(const std::vector<std::string>& argv, std::string* error);

// Whether argv asks for JSON, for the error of a command line that does not parse.
bool AsksForJson(const std::vector<std::string>& argv);

// A number of seconds from 0 to kMaxSeconds ("1.5"); nothing otherwise.
std::optional<double> ParseSeconds(const std::string& text);

}  // namespace telvane_cli
