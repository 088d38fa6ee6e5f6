#include "watchdog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "output.h"
#include "telvane/mutex.h"

namespace telvane_cli {
namespace {

struct State {
  telvane::Mutex mu;
  telvane::CondVar changed;
  std::optional<std::chrono::steady_clock::time_point> when GUARDED_BY(mu);
  int status GUARDED_BY(mu) = 0;
  std::string what GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
};

// Never destroyed: the watchdog's thread may still wait on it while the process exits.
State& Shared() {
  static State* state = new State;
  return *state;
}

[[noreturn]] void Fire(int status, const std::string& what) {
  std::string line = ErrorLine(status, what + "; gave up");
  // Not through stdio: the main thread may hold its lock where it hangs.
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  // Straight to the kernel: the threads that hang are the store's, and no exit handler, a
  // sanitizer's neither, may wait for them or report them.
  syscall(SYS_exit_group, status);
  _exit(status);
}

void Watch() {
  State& s = Shared();
  telvane::MutexLock lock(s.mu);
  while (true) {
    if (!s.when) {
      s.changed.Wait(s.mu);
      continue;
    }
    auto when = *s.when;
    if (std::chrono::steady_clock::now() >= when) Fire(s.status, s.what);
    s.changed.WaitUntil(s.mu, when);
  }
}

}  // namespace

void ArmWatchdog(std::chrono::steady_clock::time_point when, int status, const std::string& what) {
  State& s = Shared();
  telvane::MutexLock lock(s.mu);
  s.when = when;
  s.status = status;
  s.what = what;
  if (!s.started) {
    s.started = true;
    std::thread(Watch).detach();
  }
  s.changed.NotifyAll();
}

void SetWatchdogStatus(int status, const std::string& what) {
  State& s = Shared();
  telvane::MutexLock lock(s.mu);
  s.status = status;
  s.what = what;
}

int Decided(int status) {
  SetWatchdogStatus(status, "closing the link to the broker did not end within --timeout");
  return status;
}

void DisarmWatchdog() {
  State& s = Shared();
  telvane::MutexLock lock(s.mu);
  s.when.reset();
  s.changed.NotifyAll();
}

}  // namespace telvane_cli
