// Which TCP sockets listen where, read from the kernel's own tables (/proc/PID/net/tcp and
// tcp6, what ss shows), and which processes a process started: for tests of what a set-up
// exposes. Plain functions of the moment they are called; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

struct Listener {
  std::string address;  // as ss prints it: "127.0.0.1", "0.0.0.0", "::1", "::"
  int port = 0;
  pid_t pid = 0;  // the process that holds the socket
};

// Every listening TCP socket that one of `pids` holds, in the network namespace of each.
std::vector<Listener> ListenersOf(const std::vector<pid_t>& pids);

// The processes below `pid` (children, their children, ...), running now.
std::vector<pid_t> Descendants(pid_t pid);

// Whether `pid` runs (a zombie has ended).
bool Alive(pid_t pid);

}  // namespace testing_support
