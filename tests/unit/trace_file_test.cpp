// Where the trace may be opened: never through a symbolic link, and in a folder that every user
// may write to only as a file of its own making.
#include "trace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "process.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(TraceFile, OpensOnlyWhatCannotLeadTheTraceElsewhere) {
  TempDir dir;
  const std::string mine = dir.path() + "/mine";
  const std::string shared = dir.path() + "/shared";
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // as /tmp: every user writes, the sticky bit
  const std::string target = dir.path() + "/target";
  Write(target, "someone else's");
  for (const auto& folder : {mine, shared}) {
    Write(folder + "/existing", "old lines\n");
    ASSERT_EQ(symlink(target.c_str(), (folder + "/link").c_str()), 0);
  }

  struct Case {
    std::string path;
    bool opens;
    std::string error;  // a part of it
  };
  const Case cases[] = {
      {mine + "/new", true, ""},
      {mine + "/existing", true, ""},  // truncated: the user's own folder
      {mine + "/link", false, "is a symbolic link"},
      {shared + "/new", true, ""},
      {shared + "/existing", false, "exists already in '" + shared + "', a folder every user"},
      {shared + "/link", false, "exists already"},
      {dir.path() + "/no/such/folder/t", false, "No such file or directory"},
      {mine + "/", false, "names a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    int fd = vexa_sim::OpenTraceFile(c.path, &error);
    EXPECT_EQ(fd >= 0, c.opens) << error;
    if (fd >= 0) {
      ASSERT_EQ(write(fd, "new\n", 4), 4);
      close(fd);
      EXPECT_EQ(ReadFile(c.path), "new\n");
    } else {
      EXPECT_NE(error.find("'" + c.path + "'"), std::string::npos) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  EXPECT_EQ(ReadFile(target), "someone else's") << "written through a link";
  EXPECT_EQ(ReadFile(shared + "/existing"), "old lines\n") << "another's file was written";
}

}  // namespace
