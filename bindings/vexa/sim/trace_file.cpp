#include "trace_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vexa_sim {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Whether a folder may stand on the trace's path: only this user and root may change what
// it holds, or, for an ancestor, others may add to it but not touch what is ours (sticky).
bool Trusted(const struct stat& st, bool ancestor) {
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return ancestor && (st.st_mode & S_ISVTX) != 0;
}

// What opening `path` takes: its folder held open, the file's name in it, and whether an
// existing file there may be ours only. Set up once, for the open and for the check alike.
struct Target {
  std::string folder;  // as given, for the messages
  std::string name;
  Fd dir;
  bool trusted = false;
  std::string error;  // why the folder cannot be used; the rest is then unset
};

void Resolve(const std::string& path, Target& t) {
  size_t slash = path.rfind('/');
  t.folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  t.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (t.name.empty()) {
    t.error = "it names a folder, not a file";
    return;
  }
  std::unique_ptr<char, decltype(&free)> real(realpath(t.folder.c_str(), nullptr), &free);
  if (real == nullptr) {
    t.error = std::strerror(errno);
    return;
  }
  // Walked part by part without following a link, each part judged on the folder actually
  // opened, so that a folder swapped for a link meanwhile fails instead of misleading.
  t.dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  t.trusted = true;
  std::string rest = real.get();
  size_t at = 1;
  while (true) {
    struct stat st {};
    if (t.dir.get() < 0 || fstat(t.dir.get(), &st) != 0) {
      t.error = std::strerror(errno);
      return;
    }
    const bool last = at >= rest.size();
    if (!Trusted(st, !last)) t.trusted = false;
    if (last) break;
    size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(at, end - at);
    t.dir.reset(openat(t.dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    at = end + 1;
  }
  return;
}

std::string Failure(const std::string& path, const std::string& why) {
  return "cannot open trace file '" + path + "': " + why;
}

constexpr const char* kBeingWritten =
    "another vexa-sim that still runs is writing its trace there; trace to another file";

std::string ExistsFailure(const Target& t) {
  return "it exists already in '" + t.folder +
         "', a folder that someone else may write to or owns, so it may not be ours; remove "
         "it or trace to a folder of your own";
}

// Why an existing entry under the trace's name is not written, or "" if it may be.
std::string JudgeExisting(const Target& t, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link, which the trace is never written through";
  if (!t.trusted) return ExistsFailure(t);
  return std::string();
}

}  // namespace

int OpenTraceFile(const std::string& path, std::string* error) {
  Target t;
  Resolve(path, t);
  auto fail = [&](const std::string& why) {
    *error = Failure(path, why);
    return -1;
  };
  if (!t.error.empty()) return fail(t.error);
  struct stat st {};
  if (fstatat(t.dir.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (std::string why = JudgeExisting(t, st); !why.empty()) return fail(why);
  }
  // The entry may change after that look: O_NOFOLLOW and O_EXCL hold whatever it has become.
  // O_NONBLOCK keeps the open from waiting for a reader of a FIFO of ours.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (t.trusted ? 0 : O_EXCL);
  Fd fd(openat(t.dir.get(), t.name.c_str(), flags, 0666));
  if (fd.get() < 0) {
    int saved = errno;
    if (saved == EEXIST) return fail(ExistsFailure(t));
    if (saved == ELOOP)
      return fail("it is a symbolic link, which the trace is never written through");
    return fail(std::strerror(saved));
  }
  if (fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  // Held while the file stays open: another vexa-sim given the same path must not cut off
  // the trace of one that still runs.
  if (S_ISREG(st.st_mode) && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(errno == EWOULDBLOCK ? kBeingWritten : std::strerror(errno));
  }
  // Truncated only now that it is known to be ours to write (a device, as /dev/null, is
  // written as it is).
  if (S_ISREG(st.st_mode) && ftruncate(fd.get(), 0) != 0) return fail(std::strerror(errno));
  int flags_now = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags_now & ~O_NONBLOCK);
  return fd.release();
}

std::string CheckTraceFile(const std::string& path) {
  Target t;
  Resolve(path, t);
  if (!t.error.empty()) return Failure(path, t.error);
  struct stat st {};
  if (fstatat(t.dir.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (std::string why = JudgeExisting(t, st); !why.empty()) return Failure(path, why);
    if (faccessat(t.dir.get(), t.name.c_str(), W_OK, AT_EACCESS) != 0)
      return Failure(path, std::strerror(errno));
    if (S_ISREG(st.st_mode)) {
      Fd fd(openat(t.dir.get(), t.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (fd.get() >= 0 && flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return Failure(path, kBeingWritten);
      }
    }
    return std::string();
  }
  if (errno != ENOENT) return Failure(path, std::strerror(errno));
  // A new file needs a folder to be made in.
  std::unique_ptr<char, decltype(&free)> real(realpath(t.folder.c_str(), nullptr), &free);
  if (real == nullptr || access(real.get(), W_OK | X_OK) != 0)
    return Failure(path, std::strerror(errno));
  return std::string();
}

}  // namespace vexa_sim
