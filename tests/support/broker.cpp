#include "broker.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "listening.h"
#include "wait.h"

#ifndef MOSQUITTO_BIN
#define MOSQUITTO_BIN "/usr/sbin/mosquitto"
#endif

namespace testing_support {

namespace {

bool Contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// mosquitto 2.0.11's own words, at log level "information" and "error".
std::string OpenedMqtt(int port) {
  return "Opening ipv4 listen socket on port " + std::to_string(port) + ".";
}
std::string OpenedWebSockets(int port) {
  return "Opening websockets listen socket on port " + std::to_string(port) + ".";
}
constexpr const char* kRunning = " running\n";
bool SaysClash(const std::string& log) {
  return Contains(log, "Address already in use") ||
         Contains(log, "Unable to create websockets listener");
}

}  // namespace

Broker::Broker(const std::string& extra_config, std::vector<std::string> extra_listeners)
    : chose_ports_(true),
      extra_config_(extra_config),
      extra_listeners_(std::move(extra_listeners)) {
  HoldPorts();
  Start();
}

Broker::Broker(const std::string& extra_config, const PortHold& port)
    : chose_ports_(false), port_(port.port()), extra_config_(extra_config) {
  HoldPorts();
  Start();
}

Broker::~Broker() { Stop(); }

void Broker::HoldPorts() {
  holds_.clear();
  if (chose_ports_) {
    holds_.emplace_back();
    port_ = holds_.back().port();
  }
  holds_.emplace_back();
  ws_port_ = holds_.back().port();
  extra_ports_.clear();
  for (size_t i = 0; i < extra_listeners_.size(); ++i) {
    holds_.emplace_back();
    extra_ports_.push_back(holds_.back().port());
  }
}

std::vector<int> Broker::MqttPorts() const {
  std::vector<int> ports = {port_};
  ports.insert(ports.end(), extra_ports_.begin(), extra_ports_.end());
  return ports;
}

void Broker::Start() {
  // A server of someone else's may have bound a held port beside the hold (mosquitto sets
  // SO_REUSEADDR): ports this object chose are then chosen again, before the first start only,
  // since a client may already have been given them.
  for (int attempt = 0;; ++attempt) {
    std::string why;
    Outcome outcome = TryStart(&why);
    if (outcome == Outcome::kStarted) {
      started_ = true;
      return;
    }
    if (process_) process_->Stop(SIGKILL, std::chrono::milliseconds(5000));
    if (outcome == Outcome::kFailed || !chose_ports_ || started_ || attempt == 4) {
      throw std::runtime_error("mosquitto did not start: " + why);
    }
    HoldPorts();
  }
}

// Started as root, mosquitto saves as its own user: the folder is that user's (TryStart lets
// it through the broker's folder, and nobody list that).
std::string Broker::StoreFolder() {
  std::string store = dir_.path() + "/store";
  std::filesystem::create_directories(store);
  if (geteuid() == 0) {
    if (const passwd* user = getpwnam("mosquitto")) {
      if (chown(store.c_str(), user->pw_uid, user->pw_gid) != 0) {
        throw std::runtime_error("cannot give the broker its folder: " + store);
      }
    }
  }
  return store;
}

Broker::Outcome Broker::TryStart(std::string* why) {
  // The project's own configuration, so that the tests run against what scripts/sim starts.
  std::string conf = dir_.path() + "/mosquitto.conf";
  // Started as root, mosquitto reads its plugin (copied here) and its store as its own user.
  if (geteuid() == 0) chmod(dir_.path().c_str(), 0711);
  // A test that wants logins passes "allow_anonymous false" and the files in extra_config.
  std::vector<std::string> argv = {BROKER_CONFIG_TOOL,    conf,        "--mqtt-port",
                                   std::to_string(port_), "--ws-port", std::to_string(ws_port_),
                                   "--http-dir",          dir_.path()};
  if (extra_config_.find("allow_anonymous") == std::string::npos) argv.push_back("--anonymous");
  argv.insert(argv.end(), {"--retain-budget", RETAIN_BUDGET_PLUGIN});
  // State kept in the broker's folder, as scripts/sim keeps it, unless the test says otherwise.
  if (extra_config_.find("persistence") == std::string::npos) {
    argv.insert(argv.end(), {"--store", StoreFolder()});
  }
  {
    Process filler(argv, {}, dir_.path() + "/broker-config");
    auto status = filler.Wait(std::chrono::seconds(30));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      throw std::runtime_error("cannot write the broker's configuration: " + filler.Stderr());
    }
  }
  {
    std::ofstream out(conf, std::ios::app);
    // The lines that say which listeners opened, and that the broker runs.
    out << "log_type information\n";
    for (size_t i = 0; i < extra_listeners_.size(); ++i) {
      out << "listener " << extra_ports_[i] << " 127.0.0.1\n" << extra_listeners_[i] << "\n";
    }
    out << extra_config_ << "\n";
  }
  process_ =
      std::make_unique<Process>(std::vector<std::string>{MOSQUITTO_BIN, "-c", conf},
                                std::map<std::string, std::string>{}, dir_.path() + "/mosquitto");
  // It says "running" once every listener is open, or an error and ends.
  bool settled = WaitUntil([&] {
    std::string log = process_->Stderr();
    return Contains(log, kRunning) || SaysClash(log) || !process_->Running();
  });
  std::string log = process_->Stderr();
  *why = log;
  if (SaysClash(log)) return Outcome::kClash;
  if (!settled || !process_->Running() || !Contains(log, kRunning)) return Outcome::kFailed;
  for (int port : MqttPorts()) {
    if (!Contains(log, OpenedMqtt(port))) return Outcome::kFailed;
  }
  if (!Contains(log, OpenedWebSockets(ws_port_))) return Outcome::kFailed;
  // What the kernel says, beside what the broker says: its own process listens on each port.
  std::vector<int> ports = MqttPorts();
  ports.push_back(ws_port_);
  std::vector<Listener> listening = ListenersOf({process_->pid()});
  for (int port : ports) {
    bool found = std::any_of(listening.begin(), listening.end(), [&](const Listener& l) {
      return l.port == port && l.address == "127.0.0.1";
    });
    if (!found) {
      std::string seen;
      for (const Listener& l : listening) seen += " " + l.address + ":" + std::to_string(l.port);
      *why = "port " + std::to_string(port) + " is not the broker's own (it listens on" + seen +
             "): " + log;
      return Outcome::kClash;
    }
  }
  return Outcome::kStarted;
}

void Broker::Signal(int sig) {
  if (process_) kill(process_->pid(), sig);
}

void Broker::Stop() {
  if (process_) process_->Stop(SIGTERM, std::chrono::milliseconds(5000));
  process_.reset();
}

}  // namespace testing_support
