/*
 * Launches child processes for tests and turns their results into values a test can check.
 * RunTelvane and ReadmeLine block until their child ends or a wait runs out, while StartSim hands
 * the running Process to its caller. The two blocking helpers number their output paths, so
 * repeated runs in one directory stay apart.
 */
#include "telvane_run.h"

#include <sys/wait.h>

#include <atomic>
#include <fstream>

#include "wait.h"

namespace testing_support {

TelvaneRun RunTelvane(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const TempDir& dir,
                      std::chrono::milliseconds wait) {
  static std::atomic<int> runs{0};
  std::vector<std::string> argv = {TELVANE_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, env, dir.path() + "/telvane-" + std::to_string(++runs));
  TelvaneRun run;
  auto status = p.Wait(wait);
  // A child that timed out or died by a signal has no exit code, so status keeps its -1.
  if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  run.out = p.Stdout();
  run.err = p.Stderr();
  return run;
}

std::unique_ptr<Process> StartSim(const std::string& url, const std::string& ns,
                                  const std::string& trace, const TempDir& dir,
                                  std::map<std::string, std::string> env) {
  std::vector<std::string> argv = {VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH};
  if (!trace.empty()) {
    argv.push_back("--trace");
    argv.push_back(trace);
  }
  env["KESSA_URL"] = url;
  if (!ns.empty()) env["KESSA_NAMESPACE"] = ns;
  std::string name = ns.empty() ? "sim" : "sim-" + ns;
  // A slash in the namespace would otherwise name a subdirectory: "lab/a" gives "sim-lab_a".
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return std::make_unique<Process>(argv, env, dir.path() + "/" + name);
}

::testing::AssertionResult ReadmeLine(const TempDir& dir, int port, const std::string& topic,
                                      const std::string& payload) {
  std::ifstream readme(README_PATH);
  std::string line;
  const std::string wanted = "'" + topic + "'";
  while (std::getline(readme, line)) {
    // The closing quote and the space after the payload make both matches whole: payload 5 does
    // not match a line with "-m 50 ".
    if (line.rfind("mosquitto_pub -t " + wanted, 0) == 0 &&
        line.find("-m " + payload + " ") != std::string::npos) {
      break;
    }
  }
  if (!readme) return ::testing::AssertionFailure() << "no README line writes " << wanted;
  static std::atomic<int> runs{0};
  // The shell comment is cut off first, because a port appended behind it would be ignored;
  // without a # the whole line stays.
  Process tool({"/bin/sh", "-c", line.substr(0, line.find('#')) + " -p " + std::to_string(port)},
               {}, dir.path() + "/pub-" + std::to_string(++runs));
  auto status = tool.Wait(kDefaultWait);
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "mosquitto_pub failed: " << tool.Stderr();
}

}  // namespace testing_support
