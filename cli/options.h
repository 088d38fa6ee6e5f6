// The command line of the telvane command: `telvane [OPTIONS] COMMAND [ARGS]`, options
// anywhere, in the `--name VALUE` or `--name=VALUE` form. Pure functions, no I/O.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace telvane_cli {

extern const char* const kUsage;

struct Options {
  std::string command;            // "status", "enable", "match", ...
  std::vector<std::string> args;  // the command's own words ("auto" for `mode auto`)
  bool help = false;
  bool json = false;
  bool all = false;  // estop --all
  double timeout_s = 3.0;
  // The match's phases, in seconds.
  double auto_s = 15.0;
  double pause_s = 1.0;
  double teleop_s = 135.0;
  // Overrides of the store's settings; empty when not given (the environment then holds).
  std::optional<std::string> url, ns, username, password_file, ca_file;
};

// Parses argv without the program name. On failure returns nothing and sets *error to a
// one-line reason.
std::optional<Options> ParseOptions(const std::vector<std::string>& argv, std::string* error);

// A number of seconds, 0 or more and finite ("1.5"); nothing otherwise.
std::optional<double> ParseSeconds(const std::string& text);

}  // namespace telvane_cli
