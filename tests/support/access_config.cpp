/*
 * Runs mosquitto_passwd once per login to build a password file, writes the ACL beside it, and
 * returns the configuration lines that point a broker at both. The two files live in the caller's
 * directory, so it has to outlast any broker that uses them.
 */
#include "access_config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace testing_support {

std::string MakeAccessConfig(const TempDir& dir, const std::string& acl_text) {
  std::string passwords = dir.path() + "/passwords";
  const std::pair<const char*, std::string> users[] = {
      {"sim", kSimPassword},     {"alice", "alice-pw"}, {"bob", "bob-pw"},
      {"mallory", "mallory-pw"}, {"lab1", "lab1-pw"},   {"lab2", "lab2-pw"}};
  bool first = true;
  for (const auto& [user, password] : users) {
    std::vector<std::string> argv = {MOSQUITTO_PASSWD_BIN, "-b", passwords, user, password};
    // "-c" starts the file anew, so only the first run has it; given on each run, it would leave
    // lab2 as the sole login.
    if (first) argv.insert(argv.begin() + 1, "-c");
    first = false;
    Process p(argv, {}, dir.path() + "/passwd-" + user);
    auto status = p.Wait(std::chrono::milliseconds(10000));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      throw std::runtime_error("mosquitto_passwd failed: " + p.Stderr());
    }
  }
  std::string acl = dir.path() + "/acl";
  std::ofstream(acl) << (acl_text.empty() ? ReadFile(ACL_EXAMPLE) : acl_text);
  // Started as root, mosquitto reads these as its own user once it has dropped root.
  if (geteuid() == 0) {
    if (const passwd* pw = getpwnam("mosquitto")) {
      // Search permission without read lets the mosquitto user open both files by path, though not
      // list the directory.
      chmod(dir.path().c_str(), 0711);
      for (const auto& f : {passwords, acl}) {
        if (chown(f.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + f);
      }
    }
  }
  return "allow_anonymous false\npassword_file " + passwords + "\nacl_file " + acl + "\n";
}

}  // namespace testing_support
