// scripts/sim as a user runs it, on the programs of this build (TELVANE_SIM_OUT): arguments
// and settings it cannot honour are refused with a line naming them before anything starts,
// odd values stay whole in the broker's configuration and in the lines it prints, each mode
// listens where it says and no further, the console's WebSocket listener lets in only the
// page with the run's secret, --public speaks only TLS and its HTTPS front comes back when it
// dies, a dying broker is reported with how it ended, and whatever way the script ends, kill -9
// included, nothing it started keeps running and its run folder is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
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
  struct Outcome {
    int status;  // -1: it did not exit by itself
    std::string out, err;
  };
  // Runs the script in the foreground until it exits.
  Outcome Run(std::vector<std::string> args, Env env) {
    auto p = Start(std::move(args), std::move(env), false);
    auto status = p->Wait(std::chrono::milliseconds(30000));
    int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return {code, p->Stdout(), p->Stderr()};
  }
  // Waits until the simulator that `sim` started has published its table; false if the
  // script ended first.
  static bool Started(Process& sim) {
    return WaitUntil([&] {
             return sim.Stdout().find("Telvane Initialized!") != std::string::npos ||
                    !sim.Running();
           }) &&
           sim.Running();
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

// The command line of the process `pid` and its environment, as the kernel shows them to
// every user (ps), NUL bytes between the words.
std::string ShownByKernel(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  return ReadFile(proc + "/cmdline") + ReadFile(proc + "/environ");
}

// The first process below `root` whose name is `comm` (as ps -o comm shows it), or 0.
pid_t DescendantNamed(pid_t root, const std::string& comm) {
  for (pid_t p : Descendants(root)) {
    std::string name = ReadFile("/proc/" + std::to_string(p) + "/comm");
    if (name == comm + "\n") return p;
  }
  return 0;
}

// The text after `label` on its line of `text`, or nothing if no line has it.
std::optional<std::string> LineAfter(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

TEST_F(SimScript, RefusesSettingsItCannotHonourAndNamesThem) {
  HeldPort taken(true);
  std::string empty = dir_.path() + "/empty";
  std::ofstream(empty).close();
  chmod(empty.c_str(), 0600);
  std::string readable = dir_.path() + "/readable";
  std::ofstream(readable) << "sim:x\n";
  chmod(readable.c_str(), 0644);
  // Password files that are not empty, but let nobody in, or not the simulator.
  std::string no_users = dir_.path() + "/no-users";
  std::ofstream(no_users) << "\n# made by hand\n\n";
  chmod(no_users.c_str(), 0600);
  std::string only_alice = dir_.path() + "/only-alice";
  std::ofstream(only_alice) << "alice:$7$101$abc\n";
  chmod(only_alice.c_str(), 0600);
  std::string not_a_build = dir_.path() + "/not-a-build";
  std::filesystem::create_directory(not_a_build);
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
      {"a password file of blank lines and comments",
       {"--public"},
       {{"TELVANE_PASSWORD_FILE", no_users}},
       "TELVANE_PASSWORD_FILE='" + no_users + "' holds no users"},
      {"a password file without the simulator's user",
       {"--public"},
       {{"TELVANE_PASSWORD_FILE", only_alice}},
       "has no user 'sim' (KESSA_USERNAME)"},
      {"an argument nobody takes", {"--bogus"}, {}, "unknown argument --bogus"},
      {"an option without its value", {"--quiet", "--trace"}, {}, "--trace needs a value"},
      {"a run folder that would hold a newline",
       {},
       {{"TMPDIR", tmp_ + "\nlistener 1884 0.0.0.0"}},
       "holds a newline"},
      {"a run folder in no folder", {}, {{"TMPDIR", "/no/such/dir"}}, "TMPDIR=/no/such/dir is not"},
      {"programs from no folder",
       {},
       {{"TELVANE_SIM_OUT", "/no/such/out"}},
       "TELVANE_SIM_OUT=/no/such/out is not a folder"},
      {"programs from a folder without them",
       {},
       {{"TELVANE_SIM_OUT", not_a_build}},
       "TELVANE_SIM_OUT=" + not_a_build + " holds no vexa-sim"},
      // The simulator's own settings and arguments, which vexa-sim checks, before any broker.
      {"a namespace the store refuses", {}, {{"KESSA_NAMESPACE", "a//b"}}, "KESSA_NAMESPACE"},
      {"a trace in no folder",
       {"--trace", dir_.path() + "/no/dir/t.jsonl"},
       {},
       "cannot open trace file"},
  };
  for (const Case& c : cases) {
    Env env = !c.args.empty() && c.args[0] == "--public" ? PublicEnv() : BaseEnv();
    for (const auto& [k, v] : c.settings) env[k] = v;
    auto [status, out, err] = Run(c.args, env);
    EXPECT_EQ(status, 2) << c.what << ": " << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    // One line: a value is quoted, never spread over lines of its own.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
    // Refused before anything started: no banner, no address, no broker.
    EXPECT_EQ(out, "") << c.what;
    EXPECT_FALSE(RunFolderLeft()) << c.what;
  }
}

TEST_F(SimScript, HelpSaysHowToUseItAndStartsNothing) {
  for (const char* flag : {"--help", "-h"}) {
    auto [status, out, err] = Run({"--quiet", flag}, BaseEnv());
    EXPECT_EQ(status, 0) << flag << ": " << err;
    EXPECT_EQ(out.rfind("usage: scripts/sim ", 0), 0u) << flag << ": " << out;
    EXPECT_NE(out.find("TELVANE_SIM_OUT"), std::string::npos) << out;
    EXPECT_EQ(out.find("console:"), std::string::npos) << flag << ": " << out;
    EXPECT_FALSE(RunFolderLeft()) << flag;
  }
}

TEST_F(SimScript, ABrokerThatCannotListenEndsItWithTheBrokersOwnWords) {
  HeldPort bound(false);  // free to a client that connects, but the broker cannot bind it
  Env env = BaseEnv();
  env["TELVANE_PORT"] = bound.port();
  auto [status, out, err] = Run({"--quiet"}, env);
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
      // Its own start makes no connection that the broker would log as a failed handshake.
      EXPECT_EQ(err.find("OpenSSL Error"), std::string::npos) << err;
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

// What a URL's query holds for `text`: unreserved characters as they are, every other byte
// as %XX.
std::string UrlEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Values that a shell, sed or a URL would take apart: the run folder and the namespace are
// used as they are, the broker's configuration keeps them whole, and the lines printed for a
// user to paste or open mean exactly them.
TEST_F(SimScript, OddValuesStayWholeInTheConfigurationAndInWhatItPrints) {
  std::string odd_tmp = dir_.path() + "/odd |&\\ dir";
  std::filesystem::create_directory(odd_tmp);
  chmod(odd_tmp.c_str(), 0711);
  std::string mark = dir_.path() + "/pasted-and-ran";
  std::string ns = "it's $(touch " + mark + ") & `touch " + mark + "` \"q\"";
  Env env = BaseEnv();
  env["TMPDIR"] = odd_tmp;
  env["KESSA_NAMESPACE"] = ns;
  auto sim = Start({"--quiet"}, env, false);
  ASSERT_TRUE(Started(*sim)) << sim->Stderr();
  std::string out = sim->Stdout();

  auto console = LineAfter(out, "console: ");
  ASSERT_TRUE(console) << out;
  EXPECT_NE(console->find("&ns=" + UrlEncoded(ns)), std::string::npos) << *console;
  EXPECT_EQ(console->back(), UrlEncoded(ns).back()) << "the address ends with the namespace";

  // The try line, pasted into a shell: mosquitto_sub is given the namespace's own topic, and
  // nothing in it runs.
  auto try_line = LineAfter(out, "try:     ");
  ASSERT_TRUE(try_line) << out;
  Process paste(
      {"/bin/bash", "-c", "mosquitto_sub() { printf '%s\\n' \"$@\"; }; eval \"$0\"", *try_line}, {},
      dir_.path() + "/paste");
  ASSERT_TRUE(paste.Wait(std::chrono::milliseconds(10000)));
  EXPECT_NE(paste.Stdout().find("\n" + ns + "/sim/#\n"), std::string::npos) << paste.Stdout();
  EXPECT_FALSE(std::filesystem::exists(mark)) << *try_line;

  // The simulator publishes its table in that namespace on the broker the script started.
  Process sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", env["TELVANE_PORT"], "-t",
               ns + "/sim/DS_CONTROL/alliance/red?", "-C", "1", "-W", "10"},
              {}, dir_.path() + "/sub");
  auto status = sub.Wait(std::chrono::milliseconds(15000));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sub.Stderr();
  EXPECT_EQ(sub.Stdout(), "true\n");
  sim->Stop(SIGTERM, std::chrono::milliseconds(10000));
  EXPECT_TRUE(std::filesystem::is_empty(odd_tmp)) << "the run folder is left behind";
}

// The private broker's WebSocket listener lets in the console that has this run's secret, and
// no other page or client; its MQTT listener stays open to local scripts. The secret is on
// no command line and in no log.
TEST_F(SimScript, OnlyTheConsoleWithThisRunsSecretOpensTheWebSocketListener) {
#ifndef NODE_BIN
  GTEST_SKIP() << "no Node.js";
#else
  if (!std::filesystem::exists(std::string(CONSOLE_NODE_MODULES) + "/mqtt")) {
    GTEST_SKIP() << "the console's npm packages are not installed (scripts/deps)";
  }
  Env env = BaseEnv();
  auto sim = Start({"--quiet"}, env, false);
  ASSERT_TRUE(Started(*sim)) << sim->Stderr();
  auto console = LineAfter(sim->Stdout(), "console: ");
  ASSERT_TRUE(console) << sim->Stdout();
  size_t at = console->find("?token=");
  ASSERT_NE(at, std::string::npos) << *console;
  std::string token = console->substr(at + 7, console->find('&', at) - at - 7);
  EXPECT_EQ(token.size(), 32u) << token;

  std::string ws = "ws://127.0.0.1:" + env["TELVANE_WS_PORT"] + "/";
  std::string right = dir_.path() + "/right", wrong = dir_.path() + "/wrong";
  std::ofstream(right) << token << "\n";
  std::ofstream(wrong) << "0123456789abcdef0123456789abcdef\n";
  struct Login {
    std::string what;
    std::vector<std::string> args;  // after the URL
    int status;                     // the probe's: 0 connected, 3 refused
  };
  const Login logins[] = {
      {"no login, as any page", {}, 3},
      {"the console's name, another secret", {"console", wrong}, 3},
      {"another name, this secret", {"alice", right}, 3},
      {"the console's name and this secret", {"console", right}, 0},
  };
  int n = 0;
  for (const Login& login : logins) {
    std::vector<std::string> argv = {NODE_BIN, WS_LOGIN_PROBE, ws};
    argv.insert(argv.end(), login.args.begin(), login.args.end());
    Process probe(argv, {{"NODE_PATH", CONSOLE_NODE_MODULES}},
                  dir_.path() + "/probe" + std::to_string(n++));
    auto status = probe.Wait(std::chrono::milliseconds(15000));
    ASSERT_TRUE(status && WIFEXITED(*status)) << login.what;
    EXPECT_EQ(WEXITSTATUS(*status), login.status)
        << login.what << ": " << probe.Stdout() << probe.Stderr();
  }
  Process pub({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", env["TELVANE_PORT"], "-t",
               "sim/anyone", "-m", "1"},
              {}, dir_.path() + "/pub");
  auto status = pub.Wait(std::chrono::milliseconds(10000));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the MQTT listener is for local scripts, anonymous: " << pub.Stderr();

  // Kept hashed, in a file only its owner reads; nowhere in the clear but the address.
  std::filesystem::path run_dir = *std::filesystem::directory_iterator(tmp_);
  std::string passwords = (run_dir / "ws-passwords").string();
  struct stat st {};
  ASSERT_EQ(stat(passwords.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(run_dir)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(ReadFile(entry.path()).find(token), std::string::npos) << entry.path();
    }
  }
  EXPECT_EQ(sim->Stderr().find(token), std::string::npos);
  for (pid_t p : Descendants(sim->pid())) {
    EXPECT_EQ(ShownByKernel(p).find(token), std::string::npos) << "process " << p;
  }
  EXPECT_EQ(ShownByKernel(sim->pid()).find(token), std::string::npos);
#endif
}

// Put in the background by a script (whose shell starts it with SIGINT ignored) and given a
// broker of another run: it says where that run's console is, and kill -INT, a script's
// Ctrl-C, still stops it and everything it started.
TEST_F(SimScript, InTheBackgroundOnAnotherBrokerItSaysWhereAndStopsOnSigint) {
  Env env = BaseEnv();
  env["KESSA_URL"] = "mqtt://127.0.0.1:" + env["TELVANE_PORT"];  // held: nothing answers there
  env["KESSA_NAMESPACE"] = "lab 2";
  Process sh({"/bin/sh", "-c", "\"$0\" --quiet & echo $!; wait $!", SIM_SCRIPT}, env,
             dir_.path() + "/background");
  pid_t sim = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::string out = sh.Stdout();
    if (out.find("try:") == std::string::npos) return !sh.Running();
    sim = std::stoi(out);
    return true;
  })) << sh.Stderr();
  ASSERT_NE(sim, 0) << sh.Stdout() << sh.Stderr();
  auto console = LineAfter(sh.Stdout(), "console: ");
  ASSERT_TRUE(console) << sh.Stdout();
  EXPECT_NE(console->find("with KESSA_URL it starts no broker"), std::string::npos) << *console;
  EXPECT_NE(console->find("&ns=lab%202"), std::string::npos) << *console;
  ASSERT_TRUE(WaitUntil([&] { return DescendantNamed(sim, "vexa-sim") != 0; }));
  std::vector<pid_t> started = Descendants(sim);
  kill(sim, SIGINT);
  auto status = sh.Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(status && WIFEXITED(*status)) << "SIGINT did not stop it";
  EXPECT_EQ(WEXITSTATUS(*status), 0) << sh.Stderr();
  EXPECT_TRUE(WaitUntil([&] {
    return std::none_of(started.begin(), started.end(), [](pid_t p) { return Alive(p); }) &&
           !RunFolderLeft();
  }));
}

// A broker that dies says how, even when it could not say a word itself.
TEST_F(SimScript, ABrokerThatDiesIsReportedWithHowItEnded) {
  auto sim = Start({"--quiet"}, BaseEnv(), false);
  ASSERT_TRUE(Started(*sim)) << sim->Stderr();
  pid_t broker = DescendantNamed(sim->pid(), "mosquitto");
  ASSERT_NE(broker, 0);
  kill(broker, SIGKILL);
  auto status = sim->Wait(std::chrono::milliseconds(15000));
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  auto why = LineAfter(sim->Stderr(), "scripts/sim: the broker stopped: ");
  ASSERT_TRUE(why) << sim->Stderr();
  EXPECT_NE(why->find("killed by SIGKILL"), std::string::npos) << *why;
  // Said once, in its words: not also in bash's, with the script's own command line.
  EXPECT_EQ(sim->Stderr().find("Killed"), std::string::npos) << sim->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return !RunFolderLeft(); }));
}

// In --public, the console's HTTPS front answers a request it cannot take with 400, and a
// front that dies anyway is started again while the broker and the simulator go on.
TEST_F(SimScript, TheConsolesFrontComesBackAndTheRestGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "--public runs in a network namespace, which needs root";
  Env env = PublicEnv();
  auto sim = Start({"--public", "--quiet"}, env, true);
  ASSERT_TRUE(Started(*sim)) << sim->Stderr();
  int ws = std::stoi(env["TELVANE_WS_PORT"]);
  auto front_on_ws = [&]() -> pid_t {
    for (const auto& l : ListenersOf(Descendants(sim->pid()))) {
      if (l.port == ws) return l.pid;
    }
    return 0;
  };
  pid_t front = 0;
  ASSERT_TRUE(WaitUntil([&] { return (front = front_on_ws()) != 0; }));
  pid_t broker = DescendantNamed(sim->pid(), "mosquitto");
  pid_t simulator = DescendantNamed(sim->pid(), "vexa-sim");
  ASSERT_NE(broker, 0);
  ASSERT_NE(simulator, 0);

  std::string log = dir_.path() + "/bad-url";
  std::string ask =
      "printf 'GET /%%E0%%A4%%A HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' |"
      " timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
      std::to_string(ws) + " 2>/dev/null | head -n 1";
  EXPECT_EQ(InNamespaceOf(sim->pid(), ask, log), 0);
  EXPECT_EQ(ReadFile(log + ".out").rfind("HTTP/1.1 400", 0), 0u) << ReadFile(log + ".out");
  EXPECT_EQ(front_on_ws(), front) << "the front was started again after a bad URL";

  kill(front, SIGKILL);
  pid_t again = 0;
  ASSERT_TRUE(WaitUntil([&] {
    again = front_on_ws();
    return again != 0 && again != front;
  })) << sim->Stderr();
  EXPECT_TRUE(sim->Running());
  EXPECT_TRUE(Alive(broker));
  EXPECT_TRUE(Alive(simulator));
  EXPECT_NE(sim->Stderr().find("the console's HTTPS front ended: killed by SIGKILL"),
            std::string::npos)
      << sim->Stderr();
  EXPECT_EQ(
      InNamespaceOf(sim->pid(),
                    "printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' |"
                    " timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
                        std::to_string(ws) + " 2>/dev/null | head -n 1 | grep -q 'HTTP/1.1 200'",
                    log + "-again"),
      0)
      << "the page is served again";

  // So does the MQTT front, and the simulator's link comes back through it.
  int mqtt = std::stoi(env["TELVANE_PORT"]);
  auto front_on_mqtt = [&]() -> pid_t {
    for (const auto& l : ListenersOf(Descendants(sim->pid()))) {
      if (l.port == mqtt) return l.pid;
    }
    return 0;
  };
  pid_t mqtt_front = front_on_mqtt();
  ASSERT_NE(mqtt_front, 0);
  kill(mqtt_front, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] {
    pid_t now = front_on_mqtt();
    return now != 0 && now != mqtt_front;
  })) << sim->Stderr();
  EXPECT_TRUE(Alive(broker));
  EXPECT_TRUE(Alive(simulator));
  EXPECT_NE(sim->Stderr().find("the MQTT front ended: killed by SIGKILL"), std::string::npos)
      << sim->Stderr();
  const std::string ca = CaFile(env["XDG_CONFIG_HOME"]);
  EXPECT_EQ(
      InNamespaceOf(sim->pid(),
                    "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(mqtt) + " --cafile " + ca +
                        " -u sim -P sim-pw -t sim/DS_STATE/heartbeat -C 2 -W 10 >/dev/null",
                    log + "-mqtt"),
      0)
      << "the simulator's beats come through the new front";
}

#ifdef CONNECTION_FLOOD
// In --public, one host that floods the MQTT port before any login (1 100 idle connections,
// more than a login shell's 1 024 descriptors, and six loops of TLS handshakes) does not keep an
// operator from connecting and stopping every simulator: scripts/sim raises the limit it
// inherits, and the front keeps that host to a few connections, closed without a login.
TEST_F(SimScript, AFloodBeforeAnyLoginDoesNotKeepAStopOut) {
  if (geteuid() != 0) GTEST_SKIP() << "--public runs in a network namespace, which needs root";
  Env env = PublicEnv();
  env["TELVANE_FRONT_LOGIN_MS"] = "2000";
  auto sim = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/unshare", "-n", "sh", "-c",
                               "ulimit -Sn 1024 && ip link set lo up && exec \"$0\" \"$@\"",
                               SIM_SCRIPT, "--public", "--quiet"},
      env, dir_.path() + "/sim-flooded");
  ASSERT_TRUE(Started(*sim)) << sim->Stderr();
  const std::string port = env["TELVANE_PORT"];
  const std::string log = dir_.path() + "/flood";
  // The flooder comes from 127.0.0.2, another address of the namespace's loopback.
  Process flood({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(sim->pid()) + "/ns/net", "sh",
                 "-c", "ulimit -n 4096 && exec \"$0\" \"$@\"", NODE_BIN, CONNECTION_FLOOD, port,
                 "127.0.0.2", "1100", "4"},
                {}, log);
  ASSERT_TRUE(WaitUntil(
      [&] { return flood.Stdout().find("flooding") != std::string::npos || !flood.Running(); },
      std::chrono::milliseconds(20000)))
      << flood.Stderr();
  ASSERT_TRUE(flood.Running()) << flood.Stdout() << flood.Stderr();
  const std::string stop = std::string(FIXTURE_DIR) + "/telvane --url mqtts://127.0.0.1:" + port +
                           " --ca-file " + CaFile(env["XDG_CONFIG_HOME"]) +
                           " --username sim --password-file " + sim_password_ +
                           " --timeout 3 estop --all";
  EXPECT_EQ(InNamespaceOf(sim->pid(), stop, log + "-estop"), 0)
      << ReadFile(log + "-estop.out") << ReadFile(log + "-estop.err");
  EXPECT_NE(ReadFile(log + "-estop.out").find("e-stopped"), std::string::npos)
      << ReadFile(log + "-estop.out");
  auto ended = flood.Wait(std::chrono::milliseconds(30000));
  ASSERT_TRUE(ended.has_value());
  // Every idle connection was closed for want of a login, and most handshakes were refused.
  EXPECT_NE(flood.Stdout().find("idle connections still open: 0 of 1100"), std::string::npos)
      << flood.Stdout();
  // What was refused is said in a few lines, not one per connection.
  std::string err = sim->Stderr();
  size_t lines = std::count(err.begin(), err.end(), '\n');
  EXPECT_LT(lines, 10u) << err;
  EXPECT_NE(err.find("mqtt_front: in the last 10 s: "), std::string::npos) << err;
}
#endif

}  // namespace
