// The README's CI step, run as printed, on a machine that has only what scripts/deps installs:
// a copy of this source tree, GoogleTest hidden, port 1883 free. It builds the release preset,
// starts the broker and the simulator, and fails if the match ends early.
//
// It needs namespaces of its own (network: loopback only, so 1883 is this test's; mount: the
// test packages hidden; PID: nothing it starts outlives it), hence root; skipped otherwise, and
// skipped with unshare's own words where even root cannot make them (a chroot, whose root is
// no mount point, or a container that withholds them).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using testing_support::Process;
using testing_support::TempDir;

// The shell block below "A CI step that runs ..." in the README.
std::string ReadmeCiStep() {
  std::ifstream readme(README_PATH);
  std::string line, block;
  bool after = false, in_block = false;
  while (std::getline(readme, line)) {
    if (line.rfind("A CI step that runs", 0) == 0) after = true;
    if (!after) continue;
    if (in_block && line == "```") return block;
    if (in_block) block += line + "\n";
    if (line == "```sh") in_block = true;
  }
  return "";
}

const std::vector<std::string> kUnshare = {
    "/usr/bin/unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc"};

// Why the namespaces cannot be made here, in unshare's words; "" where they can.
std::string WhyNoNamespaces(const std::string& log_prefix) {
  std::vector<std::string> argv = kUnshare;
  argv.push_back("true");
  Process probe(argv, {}, log_prefix);
  auto status = probe.Wait(std::chrono::milliseconds(30000));
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return "";
  std::string why = probe.Stderr();
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return why.empty() ? "unshare failed" : why;
}

TEST(CiLinesTest, TheReadmesCiStepRunsAsPrintedWithoutTheTestPackages) {
  if (geteuid() != 0) GTEST_SKIP() << "the namespaces this test needs want root";
  const std::string step = ReadmeCiStep();
  ASSERT_NE(step.find("cmake --preset release"), std::string::npos) << "the CI step moved";
  TempDir dir;
  if (std::string why = WhyNoNamespaces(dir.path() + "/unshare"); !why.empty()) {
    GTEST_SKIP() << "this machine cannot make the namespaces the test needs: " << why;
  }
  const std::string tree = dir.path() + "/tree";
  std::ofstream(dir.path() + "/step.sh") << step;
  // The copy is what a CI job checks out: no build folders, no installed npm packages.
  const std::string prepare =
      "set -e; mkdir \"$2\"; tar -C \"$1\" --exclude=./build --exclude=./.git "
      "--exclude=./console/node_modules -cf - . | tar -C \"$2\" -xf -";
  Process copy({"/bin/sh", "-c", prepare, "sh", PROJECT_SOURCE_DIR, tree}, {},
               dir.path() + "/copy");
  auto copied = copy.Wait(std::chrono::milliseconds(60000));
  ASSERT_TRUE(copied && WIFEXITED(*copied) && WEXITSTATUS(*copied) == 0) << copy.Stderr();

  const std::string inside =
      "set -e; ip link set lo up\n"
      "for d in /usr/include/gtest /usr/include/gmock /usr/lib/x86_64-linux-gnu/cmake/GTest; do\n"
      "  if [ -d \"$d\" ]; then mount -t tmpfs none \"$d\"; fi\n"
      "done\n"
      "cd \"$1\" && exec bash \"$2\"";
  // Four compile jobs, as on a shared machine; the step itself leaves it to the build tool.
  std::vector<std::string> argv = kUnshare;
  argv.insert(argv.end(), {"sh", "-c", inside, "sh", tree, dir.path() + "/step.sh"});
  Process ci(argv,
             {{"CMAKE_BUILD_PARALLEL_LEVEL", "4"},
              {"KESSA_URL", ""},
              {"KESSA_NAMESPACE", ""},
              {"KESSA_USERNAME", ""},
              {"KESSA_PASSWORD_FILE", ""}},
             dir.path() + "/ci");
  auto status = ci.Wait(std::chrono::minutes(15));
  ASSERT_TRUE(status && WIFEXITED(*status)) << ci.Stderr();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << ci.Stdout() << ci.Stderr();
  EXPECT_NE(ci.Stdout().find("match over: disabled"), std::string::npos) << ci.Stdout();
}

}  // namespace
