// Loads extensions into the host process.
//
// Threads: call from one thread at a time (the host's start-up). A loaded library is never
// unloaded: its threads may run until the process ends.
#pragma once

#include <string>

namespace vexa {

// dlopen()s `path`, looks up VEXA_InitExtension and calls it once. Returns "" on success,
// else one line naming the file and the cause: the file cannot be loaded, it has no entry,
// the entry returned non-zero, or the entry threw.
std::string LoadExtension(const std::string& path);

}  // namespace vexa
