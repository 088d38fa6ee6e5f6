// Loads extensions into the host process, each file once.
//
// Threads: call from one thread at a time (the host's start-up). A loaded library is never
// unloaded: its threads may run until the process ends.
#pragma once

#include <string>

namespace vexa {

// dlopen()s `path`, looks up VEXA_InitExtension and calls it once. Returns "" on success,
// else one line naming the file and the cause: the file cannot be loaded, it has no entry,
// the entry returned non-zero, or the entry threw.
//
// A file is initialised once however it is named: when `path` is a file that an earlier call
// loaded (the same device and inode, through another name, a link or the same name again),
// nothing is called, the result is "" and *loaded_as (if given) is set to the path of that
// earlier call; otherwise *loaded_as is cleared. An extension initialised twice would run
// everything it starts twice: two clocks, two pushes for each command.
std::string LoadExtension(const std::string& path, std::string* loaded_as = nullptr);

}  // namespace vexa
