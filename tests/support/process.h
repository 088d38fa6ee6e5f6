// Child processes for tests: started with extra environment, their output sent to files, and
// always stopped when the Process object goes away, also when a test fails.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class Process {
 public:
  // Starts `argv` with the current environment plus `env` (an empty value removes a
  // variable). Standard output and error go to `log_prefix`.out and .err.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
          std::string log_prefix);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends `sig` and waits up to `timeout` for the exit; returns the wait status, or nothing if
  // it did not exit (it is then killed).
  std::optional<int> Stop(int sig, std::chrono::milliseconds timeout);
  // Waits for an exit by itself; returns the wait status or nothing on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_prefix_;
};

std::string ReadFile(const std::string& path);
// Sends SIGSTOP to `pid` and waits up to `timeout` until every one of its threads is stopped:
// kill returns at once, and on a busy machine a thread may still run a moment after it, long
// enough to read and answer what a test sends next. False if some thread did not stop.
bool Freeze(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Resident memory of a process, in KiB, from the kernel's own count: now, and at its peak.
long RssKib(pid_t pid);
long PeakRssKib(pid_t pid);

// Writes `text` to a new file that only its owner can read (0600), as a password file must be.
void WriteSecretFile(const std::string& path, const std::string& text);

// A directory under the build tree's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// 127.0.0.1:`port`.
sockaddr_in LoopbackAddress(int port);

}  // namespace testing_support
