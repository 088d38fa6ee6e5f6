#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "wait.h"

#ifndef MOSQUITTO_BIN
#define MOSQUITTO_BIN "/usr/sbin/mosquitto"
#endif

namespace testing_support {

bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

Broker::Broker(const std::string& extra_config) : port_(FreePort()), extra_config_(extra_config) {
  Start();
}

Broker::~Broker() { Stop(); }

void Broker::Start() {
  std::string conf = dir_.path() + "/mosquitto.conf";
  std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                      << "allow_anonymous true\n"
                      << "set_tcp_nodelay true\n"
                      << "persistence false\n"
                      << "max_packet_size 1048576\n"
                      << extra_config_ << "\n";
  process_ =
      std::make_unique<Process>(std::vector<std::string>{MOSQUITTO_BIN, "-c", conf},
                                std::map<std::string, std::string>{}, dir_.path() + "/mosquitto");
  if (!WaitUntil([&] { return PortAccepts(port_) || !process_->Running(); }) ||
      !process_->Running()) {
    throw std::runtime_error("mosquitto did not start: " + process_->Stderr());
  }
}

void Broker::Stop() {
  if (process_) process_->Stop(SIGTERM, std::chrono::milliseconds(5000));
  process_.reset();
}

}  // namespace testing_support
