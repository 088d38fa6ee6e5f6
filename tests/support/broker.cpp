#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "wait.h"

#ifndef MOSQUITTO_BIN
#define MOSQUITTO_BIN "/usr/sbin/mosquitto"
#endif

namespace testing_support {

bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

Broker::Broker(const std::string& extra_config, int port)
    : port_(port ? port : FreePort()), chose_ports_(port == 0), extra_config_(extra_config) {
  Start();
}

Broker::~Broker() { Stop(); }

void Broker::Start() {
  // Ports this object chose itself are chosen again if another process took one meanwhile,
  // before the first start only: a restart keeps them.
  for (int attempt = 0;; ++attempt) {
    if (ws_port_ == 0) ws_port_ = FreePort();
    if (TryStart()) {
      started_ = true;
      return;
    }
    bool taken = process_->Stderr().find("Address already in use") != std::string::npos;
    if (!taken || !chose_ports_ || started_ || attempt == 4) {
      throw std::runtime_error("mosquitto did not start: " + process_->Stderr());
    }
    port_ = FreePort();
    ws_port_ = 0;
  }
}

bool Broker::TryStart() {
  // The project's own configuration, so that the tests run against what scripts/sim starts.
  std::string conf = dir_.path() + "/mosquitto.conf";
  // A test that wants logins passes "allow_anonymous false" and the files in extra_config.
  std::vector<std::string> argv = {BROKER_CONFIG_TOOL,    conf,        "--mqtt-port",
                                   std::to_string(port_), "--ws-port", std::to_string(ws_port_),
                                   "--http-dir",          dir_.path()};
  if (extra_config_.find("allow_anonymous") == std::string::npos) argv.push_back("--anonymous");
  {
    Process filler(argv, {}, dir_.path() + "/broker-config");
    auto status = filler.Wait(std::chrono::seconds(30));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      throw std::runtime_error("cannot write the broker's configuration: " + filler.Stderr());
    }
  }
  std::ofstream(conf, std::ios::app) << extra_config_ << "\n";
  process_ =
      std::make_unique<Process>(std::vector<std::string>{MOSQUITTO_BIN, "-c", conf},
                                std::map<std::string, std::string>{}, dir_.path() + "/mosquitto");
  return WaitUntil([&] { return PortAccepts(port_) || !process_->Running(); }) &&
         process_->Running();
}

void Broker::Signal(int sig) {
  if (process_) kill(process_->pid(), sig);
}

void Broker::Stop() {
  if (process_) process_->Stop(SIGTERM, std::chrono::milliseconds(5000));
  process_.reset();
}

}  // namespace testing_support
