/*
 * Builds one Options value from two sources in a fixed order: the paths of the environment list
 * first, then the arguments from left to right. The first bad argument ends the walk with a
 * message in *error and no result. Whether there is anything to load is decided only after both
 * sources are read, so the order of the options does not matter to it. No path is opened or looked
 * up here.
 */
#include "options.h"

namespace vexa_sim {

const char* const kUsage =
    "usage: vexa-sim [--extension PATH]... [--trace FILE] [--quiet] [--check]\n"
    "       vexa-sim --version | --help\n"
    "  --extension PATH  load the extension PATH (repeatable; VEXA_EXTENSIONS adds a\n"
    "                    colon-separated list before these)\n"
    "  --trace FILE      write every driver-station call as one JSON line to FILE\n"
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
    // The bound includes list.size() because a trailing colon leaves start there, where substr
    // still yields an empty item. Empty items are dropped: "a::b:" gives "a" and "b".
    while (start <= list.size()) {
      size_t colon = list.find(':', start);
      std::string item =
          list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!item.empty()) options.extensions.push_back(item);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Taking the value advances i, so the loop's own step then moves past it. The next argument is
    // taken whatever it looks like: "--trace --quiet" names a file "--quiet".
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
      // 12 is the length of "--extension=". With nothing after the sign the size test above fails,
      // and the argument ends as an unknown option.
      options.extensions.push_back(arg.substr(12));
    } else if (arg == "--trace") {
      const std::string* path = value("--trace");
      if (path == nullptr) return std::nullopt;
      // A later --trace replaces an earlier one, while extensions add up.
      options.trace_path = *path;
    } else if (arg.rfind("--trace=", 0) == 0 && arg.size() > 8) {
      options.trace_path = arg.substr(8);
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
  // Only --help and --version do without an extension; --check needs one as a start does.
  if (!options.help && !options.version && options.extensions.empty()) {
    *error = "no extension given (use --extension PATH or VEXA_EXTENSIONS)";
    return std::nullopt;
  }
  return options;
}

}  // namespace vexa_sim
