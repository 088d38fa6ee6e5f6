// scripts/sim as a user runs it, on the programs of this build (TELVANE_SIM_OUT): settings it
// cannot honour are refused with a line naming them, each mode listens where it says and no
// further, --public speaks only TLS, and whatever way the script ends, kill -9 included,
// nothing it started keeps running and its run folder is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "listening.h"
#include "port_hold.h"
#include "process.h"
#include "wait.h"

namespace {

using testing_support::Alive;
using testing_support::Descendants;
using testing_support::Listener;
using testing_support::ListenersOf;
using testing_support::Process;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitUntil;
using Env = std::map<std::string, std::string>;

// A socket on a loopback port: listening (a port that is taken) or only bound (a port that
// looks free but on which the broker cannot listen).
class HeldPort {
 public:
  explicit HeldPort(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = testing_support::LoopbackAddress(0);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        (listening && listen(fd_, 4) != 0)) {
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SimScript : public ::testing::Test {
 protected:
  SimScript() {
    // Started as root, the broker enters its run folder below this one as its own user.
    chmod(dir_.path().c_str(), 0711);
    std::filesystem::create_directory(tmp_);
    chmod(tmp_.c_str(), 0711);
    Process make({MOSQUITTO_PASSWD_BIN, "-c", "-b", passwords_, "sim", "sim-pw"}, {},
                 dir_.path() + "/passwd");
    make.Wait(std::chrono::milliseconds(10000));
    chmod(passwords_.c_str(), 0600);
    std::ofstream(sim_password_) << "sim-pw\n";
    chmod(sim_password_.c_str(), 0600);
  }

  Env BaseEnv() const {
    return {{"TELVANE_SIM_OUT", FIXTURE_DIR},
            {"TMPDIR", tmp_},
            {"XDG_CONFIG_HOME", dir_.path() + "/config"},
            {"TELVANE_PORT", std::to_string(mqtt_port_.port())},
            {"TELVANE_WS_PORT", std::to_string(ws_port_.port())},
            {"KESSA_URL", ""},
            {"KESSA_NAMESPACE", ""}};
  }
  Env PublicEnv() const {
    Env env = BaseEnv();
    env.insert({{"TELVANE_PASSWORD_FILE", passwords_},
                {"TELVANE_ACL_FILE", ACL_EXAMPLE},
                {"KESSA_USERNAME", "sim"},
                {"KESSA_PASSWORD_FILE", sim_password_}});
    return env;
  }
  std::unique_ptr<Process> Start(std::vector<std::string> args, Env env, bool own_network) {
    std::vector<std::string> argv = {SIM_SCRIPT};
    if (own_network) {
      // A network namespace of its own, with loopback only: "every interface" reaches no
      // network, and the test reads its tables through the script's process.
      argv = {"/usr/bin/unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
              SIM_SCRIPT};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, env, dir_.path() + "/sim" + std::to_string(runs_++));
  }
  // Runs the script in the foreground and returns its exit status and standard error.
  std::pair<int, std::string> Run(std::vector<std::string> args, Env env) {
    auto p = Start(std::move(args), std::move(env), false);
    auto status = p->Wait(std::chrono::milliseconds(30000));
    if (!status || !WIFEXITED(*status)) return {-1, p->Stderr()};
    return {WEXITSTATUS(*status), p->Stderr()};
  }
  bool RunFolderLeft() const { return !std::filesystem::is_empty(tmp_); }

  TempDir dir_;
  // Held for the whole test: the script's broker binds beside the hold, and between runs no one
  // else can take them. The script sees them free (nothing answers there).
  testing_support::PortHold mqtt_port_;
  testing_support::PortHold ws_port_;
  std::string tmp_ = dir_.path() + "/tmp";
  std::string passwords_ = dir_.path() + "/passwords";
  std::string sim_password_ = dir_.path() + "/sim.pw";
  int runs_ = 0;
};

TEST_F(SimScript, RefusesSettingsItCannotHonourAndNamesThem) {
  HeldPort taken(true);
  std::string empty = dir_.path() + "/empty";
  std::ofstream(empty).close();
  chmod(empty.c_str(), 0600);
  std::string readable = dir_.path() + "/readable";
  std::ofstream(readable) << "sim:x\n";
  chmod(readable.c_str(), 0644);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    Env settings;  // over the --public set-up when args start with --public
    std::string message;
  };
  const Case cases[] = {
      {"letters", {}, {{"TELVANE_PORT", "abc"}}, "TELVANE_PORT='abc' is not a port number"},
      {"zero", {}, {{"TELVANE_PORT", "0"}}, "TELVANE_PORT='0' is not a port number"},
      {"too large", {}, {{"TELVANE_PORT", "70000"}}, "TELVANE_PORT='70000' is not a port"},
      {"negative", {}, {{"TELVANE_WS_PORT", "-1"}}, "TELVANE_WS_PORT='-1' is not a port"},
      {"taken", {}, {{"TELVANE_PORT", taken.port()}}, "TELVANE_PORT=" + taken.port() + " is taken"},
      {"ws taken",
       {},
       {{"TELVANE_WS_PORT", taken.port()}},
       "TELVANE_WS_PORT=" + taken.port() + " is taken"},
      {"one port for both",
       {},
       {{"TELVANE_PORT", taken.port()}, {"TELVANE_WS_PORT", taken.port()}},
       "TELVANE_PORT and TELVANE_WS_PORT are both " + taken.port()},
      {"public with a broker of its own",
       {"--public"},
       {{"KESSA_URL", "mqtt://127.0.0.1:1"}},
       "with KESSA_URL set it starts none"},
      {"plaintext alone", {"--insecure-plaintext"}, {}, "--insecure-plaintext goes after --public"},
      {"no password file",
       {"--public"},
       {{"TELVANE_PASSWORD_FILE", ""}},
       "--public needs TELVANE_PASSWORD_FILE"},
      {"a device",
       {"--public"},
       {{"TELVANE_PASSWORD_FILE", "/dev/null"}},
       "TELVANE_PASSWORD_FILE='/dev/null' is not a regular file"},
      {"a folder",
       {"--public"},
       {{"TELVANE_PASSWORD_FILE", "/tmp"}},
       "TELVANE_PASSWORD_FILE='/tmp' is not a regular file"},
      {"empty", {"--public"}, {{"TELVANE_PASSWORD_FILE", empty}}, "is empty"},
      {"readable by all",
       {"--public"},
       {{"TELVANE_PASSWORD_FILE", readable}},
       "is readable by every user"},
      {"empty acl",
       {"--public"},
       {{"TELVANE_ACL_FILE", empty}},
       "TELVANE_ACL_FILE='" + empty + "' is empty"},
      {"a certificate without its key",
       {"--public"},
       {{"TELVANE_CERT_FILE", readable}},
       "TELVANE_CERT_FILE and TELVANE_KEY_FILE go together"},
      {"a key readable by all",
       {"--public"},
       {{"TELVANE_CERT_FILE", readable}, {"TELVANE_KEY_FILE", readable}},
       "TELVANE_KEY_FILE='" + readable + "' is readable by every user"},
  };
  for (const Case& c : cases) {
    Env env = !c.args.empty() && c.args[0] == "--public" ? PublicEnv() : BaseEnv();
    for (const auto& [k, v] : c.settings) env[k] = v;
    auto [status, err] = Run(c.args, env);
    EXPECT_EQ(status, 2) << c.what << ": " << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    EXPECT_FALSE(RunFolderLeft()) << c.what;
  }
}

TEST_F(SimScript, ABrokerThatCannotListenEndsItWithTheBrokersOwnWords) {
  HeldPort bound(false);  // free to a client that connects, but the broker cannot bind it
  Env env = BaseEnv();
  env["TELVANE_PORT"] = bound.port();
  auto [status, err] = Run({"--quiet"}, env);
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("scripts/sim: the broker did not start: "), std::string::npos) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  EXPECT_FALSE(RunFolderLeft());
}

std::string CaFile(const std::string& config) { return config + "/telvane/tls/ca.pem"; }

// Runs `command` in the network namespace of `pid`; its exit status.
int InNamespaceOf(pid_t pid, const std::string& command, const std::string& log) {
  Process p(
      {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(pid) + "/ns/net", "sh", "-c", command},
      {}, log);
  auto status = p.Wait(std::chrono::milliseconds(20000));
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Each mode listens where it says and only there; in --public every port that is open to the
// network speaks TLS, with a certificate from the authority that the script printed. Then
// kill -9 of the script leaves nothing running and no run folder.
TEST_F(SimScript, EachModeListensWhereItSaysAndLeavesNothingBehindKill9) {
  struct Mode {
    std::string name;
    std::vector<std::string> args;
    bool own_network;     // every interface is then the namespace's loopback only
    std::string exposed;  // the address of the ports that clients use
    bool tls;
    bool own_certificate;  // given in TELVANE_CERT_FILE and the others, not made
  };
  const Mode modes[] = {
      {"default", {"--quiet"}, false, "127.0.0.1", false, false},
      {"public", {"--public", "--quiet"}, true, "0.0.0.0", true, false},
      {"public, own certificate", {"--public", "--quiet"}, true, "0.0.0.0", true, true},
      {"public plaintext",
       {"--public", "--insecure-plaintext", "--quiet"},
       true,
       "0.0.0.0",
       false,
       false},
  };
  // A certificate of the user's own, from an authority of its own.
  const std::string own = dir_.path() + "/own-tls";
  Process make({"/bin/bash", "-c", "source \"$0\" && tls_ensure \"$1\" 127.0.0.1 localhost",
                TLS_SCRIPT, own},
               {}, dir_.path() + "/own-tls");
  ASSERT_TRUE(make.Wait(std::chrono::milliseconds(20000)));
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    if (mode.own_network && geteuid() != 0) {
      std::cerr << "skipping mode " << mode.name << ": a network namespace needs root\n";
      continue;
    }
    Env env = mode.args[0] == "--public" ? PublicEnv() : BaseEnv();
    if (mode.own_certificate) {
      env["XDG_CONFIG_HOME"] = dir_.path() + "/config-unused";
      env.insert({{"TELVANE_CERT_FILE", own + "/server.pem"},
                  {"TELVANE_KEY_FILE", own + "/server.key"},
                  {"TELVANE_CA_FILE", own + "/ca.pem"}});
    }
    std::string ca = mode.own_certificate ? own + "/ca.pem" : CaFile(env["XDG_CONFIG_HOME"]);
    int mqtt = std::stoi(env["TELVANE_PORT"]);
    int ws = std::stoi(env["TELVANE_WS_PORT"]);
    auto sim = Start(mode.args, env, mode.own_network);
    ASSERT_TRUE(WaitUntil([&] {
      return sim->Stdout().find("Telvane Initialized!") != std::string::npos || !sim->Running();
    })) << sim->Stdout()
        << sim->Stderr();
    ASSERT_TRUE(sim->Running()) << sim->Stderr();

    std::vector<pid_t> started = Descendants(sim->pid());
    std::vector<Listener> listeners;
    auto has_port = [&](int port) {
      for (const auto& l : listeners) {
        if (l.port == port) return true;
      }
      return false;
    };
    ASSERT_TRUE(WaitUntil([&] {
      listeners = ListenersOf(started);
      return has_port(mqtt) && has_port(ws);
    })) << sim->Stderr();
    for (const auto& l : listeners) {
      std::string at = l.address + ":" + std::to_string(l.port);
      if (l.port == mqtt || l.port == ws) {
        EXPECT_EQ(l.address, mode.exposed) << at;
      } else {
        EXPECT_EQ(l.address, "127.0.0.1") << "a listener of its own is open to the network: " << at;
      }
    }

    if (mode.own_network) {
      std::string out = sim->Stdout();
      std::string err = sim->Stderr();
      std::string log = dir_.path() + "/probe-" + std::to_string(runs_);
      // The simulator has logged in and published its table, over TLS where there is TLS.
      EXPECT_EQ(InNamespaceOf(sim->pid(),
                              "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(mqtt) +
                                  (mode.tls ? " --cafile " + ca : "") +
                                  " -u sim -P sim-pw -t 'sim/DS_CONTROL/alliance/red?' -C 1 -W 10",
                              log + "-table"),
                0)
          << ReadFile(log + "-table.err") << sim->Stderr();
      if (mode.own_certificate) {
        EXPECT_FALSE(std::filesystem::exists(env["XDG_CONFIG_HOME"] + "/telvane"));
      } else if (mode.tls) {
        // Made on first use: the folder is the user's alone, the keys too, and the
        // authority's fingerprint is printed.
        std::string folder = env["XDG_CONFIG_HOME"] + "/telvane/tls";
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        for (const char* key : {"/ca.key", "/server.key"}) {
          ASSERT_EQ(stat((folder + key).c_str(), &st), 0) << key;
          EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
        }
        Process fp({"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", ca}, {},
                   log + "-fp");
        fp.Wait(std::chrono::milliseconds(10000));
        std::string fingerprint = fp.Stdout().substr(fp.Stdout().find('=') + 1);
        fingerprint.pop_back();
        EXPECT_NE(out.find("SHA-256 " + fingerprint), std::string::npos) << out;
      }
      if (mode.tls) {
        for (int port : {mqtt, ws}) {
          std::string p = std::to_string(port);
          EXPECT_EQ(InNamespaceOf(sim->pid(),
                                  "openssl s_client -connect 127.0.0.1:" + p + " -CAfile " + ca +
                                      " -verify_ip 127.0.0.1 -verify_return_error </dev/null",
                                  log + "-tls" + p),
                    0)
              << "no TLS handshake on " << p << ": " << ReadFile(log + "-tls" + p + ".out");
        }
        // Clear text gets nothing back: no CONNACK on MQTT, no page on the console's port.
        EXPECT_NE(InNamespaceOf(sim->pid(),
                                "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(mqtt) +
                                    " -u sim -P sim-pw -t sim/x -m 1",
                                log + "-plain-mqtt"),
                  0);
        EXPECT_NE(InNamespaceOf(sim->pid(),
                                "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ws) +
                                    "; printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' >&3;"
                                    " timeout 5 cat <&3 | grep -q 'HTTP/1'",
                                log + "-plain-http"),
                  0);
        EXPECT_NE(out.find("console: https://"), std::string::npos) << out;
      } else {
        EXPECT_NE(err.find("WARNING: --insecure-plaintext"), std::string::npos) << err;
        EXPECT_NE(out.find("NOT encrypted"), std::string::npos) << out;
      }
    }

    kill(sim->pid(), SIGKILL);
    sim->Wait(std::chrono::milliseconds(5000));
    EXPECT_TRUE(WaitUntil([&] {
      for (pid_t p : started) {
        if (Alive(p)) return false;
      }
      return !RunFolderLeft();
    })) << "still running or left behind after kill -9";
  }
}

}  // namespace
