// The command line and environment of vexa-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexa_sim {

struct Options {
  std::vector<std::string> extensions;  // VEXA_EXTENSIONS first, then each --extension
  std::string trace_path;               // empty: no trace
  uint64_t trace_limit_mib = 1024;      // --trace-limit: the trace file's size bound
  bool quiet = false;
  bool help = false;
  bool check = false;    // --check: say whether it would start, and start nothing
  bool version = false;  // --version: print it and exit
};

// Parses argv (without argv[0]) and the value of VEXA_EXTENSIONS (may be null). Returns
// nothing and sets *error to a one-line message for an unknown or incomplete option.
std::optional<Options> ParseOptions(const std::vector<std::string>& args,
                                    const char* env_extensions, std::string* error);

extern const char* const kUsage;

}  // namespace vexa_sim
