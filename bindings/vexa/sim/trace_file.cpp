#include "trace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa_sim {

int OpenTraceFile(const std::string& path, std::string* error) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto fail = [&](const std::string& why) {
    *error = "cannot open trace file '" + path + "': " + why;
    return -1;
  };
  if (name.empty()) return fail("it names a folder, not a file");
  // The folder is opened once and the file is opened in it, so the folder whose rights
  // decide how the file is opened is the one it is opened in.
  int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (fstat(dir, &st) != 0) {
    int saved = errno;
    close(dir);
    return fail(std::strerror(saved));
  }
  const bool shared = (st.st_mode & S_IWOTH) != 0;
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (shared ? O_EXCL : O_TRUNC);
  int fd = openat(dir, name.c_str(), flags, 0666);
  int saved = errno;
  close(dir);
  if (fd >= 0) return fd;
  if (saved == EEXIST) {
    return fail("it exists already in '" + folder +
                "', a folder every user may write to, so it may not be ours; remove it or "
                "trace to a folder of your own");
  }
  if (saved == ELOOP)
    return fail("it is a symbolic link, which the trace is never written through");
  return fail(std::strerror(saved));
}

}  // namespace vexa_sim
