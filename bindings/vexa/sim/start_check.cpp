#include "start_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kessa/kessa.h"
#include "trace_file.h"

namespace vexa_sim {

StartCheck CheckStart(const Options& options) {
  if (std::string bad = kessa::CheckEnvironment(); !bad.empty()) return {2, bad};
  // The words and statuses of the real start, so that both read alike.
  for (const auto& path : options.extensions) {
    // A bare name is found by the loader's own search, which only loading can follow.
    if (path.find('/') != std::string::npos && access(path.c_str(), R_OK) != 0) {
      return {1, "cannot load extension '" + path + "': " + std::strerror(errno)};
    }
  }
  if (!options.trace_path.empty()) {
    if (std::string why = CheckTraceFile(options.trace_path); !why.empty()) return {2, why};
  }
  return {};
}

}  // namespace vexa_sim
