// Opens the file that vexa-sim writes its trace to, without being led to write somewhere else.
//
// The trace may be asked for in a folder that other users can write to (/tmp): there, anyone
// could have put a symbolic link or a file of their own under the name beforehand, and
// vexa-sim would write through it with its user's rights, or into a file that someone else
// reads. So the last part of the path is never followed as a symbolic link, and in a folder
// that every user may write to only a file that vexa-sim creates itself is written; an
// existing one is refused. In a folder that others cannot write to, an existing file is
// truncated and written again.
//
// Threads: any; it touches only the file system.
#pragma once

#include <string>

namespace vexa_sim {

// Returns a file descriptor open for writing (close-on-exec), or -1 and sets *error to one
// line naming the path and the cause.
int OpenTraceFile(const std::string& path, std::string* error);

}  // namespace vexa_sim
