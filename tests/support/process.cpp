/*
 * Starts a child process with its output going to two files, collects its exit through one stored
 * wait status, and adds helpers that read /proc, freeze a process, and make private files and
 * directories. Running is where the child is reaped: Wait polls it, and Stop and the destructor go
 * through Wait. Once the status is stored, no more signals go to that pid, which the kernel may by
 * then have given to another process.
 */
#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "wait.h"

extern char** environ;

namespace testing_support {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::string log_prefix)
    : log_prefix_(std::move(log_prefix)) {
  // Everything the child needs is built before the fork, because a child forked from a process
  // with several threads must not allocate memory before it execs. The map lets `env` replace an
  // inherited variable instead of adding a second entry with the same name.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // These pointers, like those in `args`, point into the strings themselves, so neither vector of
  // strings may change until execve has run.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  std::string out = log_prefix_ + ".out";
  std::string err = log_prefix_ + ".err";
  // Opened (and emptied) here, not in the child: once the constructor returns, what the files
  // hold is this run's, never what an earlier run with the same prefix left before the child
  // got to truncate them.
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || o < 0 || e < 0) {
    // Saved first, since the close calls below may overwrite errno.
    int rc = errno;
    for (int fd : {in, o, e}) {
      if (fd >= 0) close(fd);
    }
    throw std::runtime_error("cannot open the output of " + argv[0] + " at " + log_prefix_ + ": " +
                             std::strerror(rc));
  }
  pid_t parent = getpid();
  // fork + exec rather than posix_spawn: the child must die with the test even when the test
  // process aborts (a sanitizer report, a crash) and no destructor runs.
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, its death signal will never come; a changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(127);
    // A blocked signal stays blocked across exec, so without this a mask set in the test could
    // keep the child from receiving the signal Stop sends.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 leaves the copies open across exec.
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    // No PATH search is done, so argv[0] must be a usable path. A failed exec does not throw in
    // the parent: it shows up as an exit with code 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  int rc = pid_ < 0 ? errno : 0;
  close(in);
  close(o);
  close(e);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Process::~Process() {
  if (!status_) Stop(SIGKILL, std::chrono::milliseconds(5000));
}

bool Process::Running() {
  if (status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

// Checks at least once, even with a zero timeout. The result is the raw wait status, not the exit
// code: an exit with code 1 reads as 256, so decode it with WIFEXITED and WEXITSTATUS.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

std::optional<int> Process::Stop(int sig, std::chrono::milliseconds timeout) {
  if (status_) return status_;
  kill(pid_, sig);
  if (auto status = Wait(timeout)) return status;
  kill(pid_, SIGKILL);
  // Reaps the killed child and stores its status, yet the caller still gets nothing, which tells a
  // forced kill from an exit in time.
  Wait(std::chrono::milliseconds(5000));
  return std::nullopt;
}

std::string Process::Stdout() const { return ReadFile(log_prefix_ + ".out"); }
std::string Process::Stderr() const { return ReadFile(log_prefix_ + ".err"); }

// A file that cannot be opened reads as an empty string; Freeze relies on this when a thread ends
// between the listing and the read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {
long StatusKib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // `field` includes the colon. For "VmRSS:     5120 kB" stol skips the blanks and stops at the
    // unit, giving 5120; without such a line the result is -1.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}
}  // namespace

bool Freeze(pid_t pid, std::chrono::milliseconds timeout) {
  if (kill(pid, SIGSTOP) != 0) return false;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  return WaitUntil(
      [&] {
        std::error_code error;
        // The threads are listed afresh on each attempt. In "12 (a) b) T 1" the last parenthesis
        // is followed by a space and then the state, hence the offset of 2.
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
          std::string stat = ReadFile(task.path() / "stat");
          size_t paren = stat.rfind(')');  // the name before it may hold anything
          if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') {
            return false;
          }
        }
        return !error;
      },
      timeout);
}

long RssKib(pid_t pid) { return StatusKib(pid, "VmRSS:"); }
long PeakRssKib(pid_t pid) { return StatusKib(pid, "VmHWM:"); }

void WriteSecretFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open counts only when the file is created, so fchmod also narrows an
  // existing file, and does so before the text is written.
  if (fd < 0 || fchmod(fd, 0600) != 0 ||
      write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  close(fd);
}

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path() / "telvane-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Port 0 leaves the choice to the kernel at bind, as TcpRelay uses it.
sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace testing_support
