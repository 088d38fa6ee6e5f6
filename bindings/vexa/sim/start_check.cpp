#include "start_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kessa/kessa.h"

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
    const std::string& path = options.trace_path;
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    // An existing file is truncated by the start; a new one needs a folder to be made in.
    bool ok = access(path.c_str(), F_OK) == 0 ? access(path.c_str(), W_OK) == 0
                                              : access(folder.c_str(), W_OK | X_OK) == 0;
    if (!ok) return {2, "cannot open trace file '" + path + "': " + std::strerror(errno)};
  }
  return {};
}

}  // namespace vexa_sim
