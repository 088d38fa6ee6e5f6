/*
 * Builds one Options from two sources, the colon-separated environment list first and then the
 * arguments from left to right, so extensions keep that order. Any argument that cannot be used
 * ends the parse at once with a message in *error, and what was gathered until then is dropped.
 * Whether an extension is present is judged only after the last argument. Nothing here looks at
 * the file system: paths are passed on as given.
 */
#include "options.h"

namespace vexa_sim {

// The default of 1024 is written out here and set in Options::trace_limit_mib; the two must change
// together.
const char* const kUsage =
    "usage: vexa-sim [--extension PATH]... [--trace FILE [--trace-limit MIB]] [--quiet]\n"
    "                [--check]\n"
    "       vexa-sim --version | --help\n"
    "  --extension PATH  load the extension PATH (repeatable; VEXA_EXTENSIONS adds a\n"
    "                    colon-separated list before these)\n"
    "  --trace FILE      write every driver-station call as one JSON line to FILE\n"
    "  --trace-limit MIB the trace file's bound, in MiB (default 1024): past nine tenths\n"
    "                    only the calls that change what the robot is told are written, at\n"
    "                    the bound none\n"
    "  --quiet           do not print driver-station changes\n"
    "  --check           check the command line and the settings, start nothing, and end\n"
    "                    with the status that the start would end with (0: it would start)\n"
    "  --version         print the version and exit\n"
    "The table store is configured by KESSA_URL, KESSA_NAMESPACE, KESSA_USERNAME,\n"
    "KESSA_PASSWORD_FILE, KESSA_CA_FILE and KESSA_FLUSH_MS.\n";

std::optional<Options> ParseOptions(const std::vector<std::string>& args,
                                    const char* env_extensions, std::string* error) {
  Options options;
  if (env_extensions != nullptr) {
    std::string list = env_extensions;
    size_t start = 0;
    while (start <= list.size()) {
      size_t colon = list.find(':', start);
      // Empty items are dropped: "a::b:" gives "a" and "b". After the last colon start equals
      // list.size(), where substr still is valid and gives "".
      std::string item =
          list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!item.empty()) options.extensions.push_back(item);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument as the value and moves i onto it, so that the loop's own ++i steps
    // past it. An empty argument counts as missing, but one that looks like an option is taken as
    // it stands: "--extension --quiet" gives the path "--quiet".
    auto value = [&](const char* name) -> const std::string* {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = std::string(name) + " needs a value";
        return nullptr;
      }
      return &args[++i];
    };
    if (arg == "--extension") {
      const std::string* path = value("--extension");
      if (path == nullptr) return std::nullopt;
      options.extensions.push_back(*path);
    } else if (arg.rfind("--extension=", 0) == 0 && arg.size() > 12) {
      // 12 is the length of "--extension=". With nothing after the sign the branch is not taken,
      // and the argument ends up as an unknown option.
      options.extensions.push_back(arg.substr(12));
    } else if (arg == "--trace") {
      const std::string* path = value("--trace");
      if (path == nullptr) return std::nullopt;
      options.trace_path = *path;
    } else if (arg.rfind("--trace=", 0) == 0 && arg.size() > 8) {
      options.trace_path = arg.substr(8);
    } else if (arg == "--trace-limit" || arg.rfind("--trace-limit=", 0) == 0) {
      std::string text;
      if (arg == "--trace-limit") {
        const std::string* given = value("--trace-limit");
        if (given == nullptr) return std::nullopt;
        text = *given;
      } else {
        text = arg.substr(14);
      }
      // Whole MiB from 1 to 1 TiB; digits only, so that "1e3", "-1" and "12abc" are refused.
      uint64_t mib = 0;
      // Seven digits are enough for 1048576 and keep std::stoull from throwing on overflow.
      // Leading zeros count: "0000001" is 1, one more zero is refused.
      bool ok = !text.empty() && text.size() <= 7;
      for (char c : text) ok = ok && c >= '0' && c <= '9';
      if (ok) mib = std::stoull(text);
      if (!ok || mib < 1 || mib > (uint64_t{1} << 20)) {
        *error = "--trace-limit '" + text + "' is not a whole number of MiB from 1 to 1048576";
        return std::nullopt;
      }
      options.trace_limit_mib = mib;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--check") {
      options.check = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else {
      *error = "unknown option '" + arg + "'";
      return std::nullopt;
    }
  }
  // Help and version need no extension, wherever they stand among the arguments; --check does, as
  // the real start would.
  if (!options.help && !options.version && options.extensions.empty()) {
    *error = "no extension given (use --extension PATH or VEXA_EXTENSIONS)";
    return std::nullopt;
  }
  return options;
}

}  // namespace vexa_sim
