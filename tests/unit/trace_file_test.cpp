// Where the trace may be opened: never through a symbolic link, and an existing file only where
// nobody but this user (and root) can have put it; elsewhere only as a file of its own making.
// The check that vexa-sim --check runs gives the same answer, creating nothing.
#include "trace_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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
  const std::string group = dir.path() + "/group";  // another user of the group may write
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // as /tmp: every user writes, the sticky bit
  ASSERT_EQ(mkdir(group.c_str(), 0700), 0);
  ASSERT_EQ(chmod(group.c_str(), 0770), 0);
  // A folder of ours below the shared one: nobody else may rename or replace it there.
  const std::string below = shared + "/below";
  ASSERT_EQ(mkdir(below.c_str(), 0700), 0);
  const std::string target = dir.path() + "/target";
  Write(target, "someone else's");
  for (const auto& folder : {mine, shared, group, below}) {
    Write(folder + "/existing", "old lines\n");
    ASSERT_EQ(symlink(target.c_str(), (folder + "/link").c_str()), 0);
  }
  ASSERT_EQ(symlink(mine.c_str(), (dir.path() + "/to_mine").c_str()), 0);

  struct Case {
    std::string path;
    bool opens;
    std::string error;  // a part of it
  };
  std::vector<Case> cases = {
      {mine + "/new", true, ""},
      {mine + "/existing", true, ""},                // truncated: the user's own folder
      {dir.path() + "/to_mine/existing", true, ""},  // a linked folder is judged as what it is
      {mine + "/link", false, "is a symbolic link"},
      {shared + "/new", true, ""},
      {shared + "/existing", false, "exists already in '" + shared + "', a folder that someone"},
      {shared + "/link", false, "is a symbolic link"},
      {group + "/new", true, ""},
      {group + "/existing", false, "exists already in '" + group + "'"},
      {below + "/existing", true, ""},
      {below + "/link", false, "is a symbolic link"},
      {dir.path() + "/no/such/folder/t", false, "No such file or directory"},
      {mine + "/", false, "names a folder"},
  };
  // Another user's folder inside the shared one, holding a file every user may write: the
  // folder is not writable by others, but its owner could have left anything in it.
  if (geteuid() == 0) {
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string theirs = shared + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    Write(theirs + "/trace.jsonl", "theirs\n");
    ASSERT_EQ(chmod((theirs + "/trace.jsonl").c_str(), 0666), 0);
    ASSERT_EQ(chown((theirs + "/trace.jsonl").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    cases.push_back({theirs + "/trace.jsonl", false, "exists already in '" + theirs + "'"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const bool existed =
        std::filesystem::symlink_status(c.path).type() != std::filesystem::file_type::not_found;
    std::string checked = vexa_sim::CheckTraceFile(c.path);
    EXPECT_EQ(
        std::filesystem::symlink_status(c.path).type() != std::filesystem::file_type::not_found,
        existed)
        << "the check made the file";
    std::string error;
    int fd = vexa_sim::OpenTraceFile(c.path, &error);
    EXPECT_EQ(fd >= 0, c.opens) << error;
    EXPECT_EQ(checked, error) << "the check and the start disagree";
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
  for (const auto& folder : {shared, group}) {
    EXPECT_EQ(ReadFile(folder + "/existing"), "old lines\n") << "another's file was written";
  }
  if (geteuid() == 0) {
    EXPECT_EQ(ReadFile(shared + "/theirs/trace.jsonl"), "theirs\n");
  }
}

// A second vexa-sim given the path of a trace that a running one writes is refused, and the
// first's lines stay; once that one has closed it, the file is opened (and started afresh).
TEST(TraceFile, ATraceBeingWrittenIsNotCutOffByAnother) {
  TempDir dir;
  const std::string path = dir.path() + "/trace.jsonl";
  std::string error;
  int first = vexa_sim::OpenTraceFile(path, &error);
  ASSERT_GE(first, 0) << error;
  ASSERT_EQ(write(first, "line\n", 5), 5);
  EXPECT_EQ(vexa_sim::OpenTraceFile(path, &error), -1);
  EXPECT_NE(error.find("another vexa-sim that still runs is writing its trace there"),
            std::string::npos)
      << error;
  EXPECT_NE(vexa_sim::CheckTraceFile(path).find("is writing its trace there"), std::string::npos);
  EXPECT_EQ(ReadFile(path), "line\n");
  close(first);
  EXPECT_EQ(vexa_sim::CheckTraceFile(path), "");
  int second = vexa_sim::OpenTraceFile(path, &error);
  EXPECT_GE(second, 0) << error;
  EXPECT_EQ(ReadFile(path), "");
  close(second);
}

}  // namespace
