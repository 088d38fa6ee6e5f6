// Opens the file that vexa-sim writes its trace to, without being led to write somewhere else.
//
// The trace is the ground truth of what the robot was told, so nobody but this user may be
// able to write into it or put another file in its place. Anyone who may write to a folder
// on its path (or owns one) could have put a symbolic link, a file of their own or a folder
// of their own under its name beforehand. So:
//   - the last part of the path is never followed as a symbolic link;
//   - an existing file is truncated and written again only if every folder on the path (each
//     one of the path with its links resolved, from /) is owned by this user or by root and
//     is writable by nobody else; a folder that others may write to counts as such only
//     above the file's own folder and with the sticky bit (as /tmp), where nobody else may
//     rename or remove what is ours;
//   - anywhere else only a file that vexa-sim creates itself (O_EXCL) is written, and an
//     existing one is refused.
// The folder whose rights decide is the one the file is opened in (it is held open).
//
// Threads: any; it touches only the file system.
#pragma once

#include <string>

namespace vexa_sim {

// Returns a file descriptor open for writing (close-on-exec), or -1 and sets *error to one
// line naming the path and the cause.
int OpenTraceFile(const std::string& path, std::string* error);

// Runs the very checks of OpenTraceFile and creates, truncates or opens nothing: "" when
// OpenTraceFile would open the file now, else the line it would fail with (vexa-sim --check).
std::string CheckTraceFile(const std::string& path);

}  // namespace vexa_sim
