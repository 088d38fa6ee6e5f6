#include "port_hold.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "process.h"

namespace testing_support {

PortHold::PortHold(Sharing sharing) {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  int first = low > 11000 ? 10000 : high + 1;
  int last = low > 11000 ? low - 1 : 65535;
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = pick(random);
    // scripts/sim and scripts/bench, run by anyone on this machine, pick their ports there by
    // connecting: a held port looks free to them, and their broker could bind it.
    if (port >= 20000 && port <= 29999) continue;
    if (TryHold(port, sharing)) return;
  }
  throw std::runtime_error("no loopback port could be held");
}

PortHold::~PortHold() { Release(); }

PortHold::PortHold(PortHold&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

PortHold& PortHold::operator=(PortHold&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

bool PortHold::TryHold(int port, Sharing sharing) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bound without SO_REUSEADDR, the bind fails if anyone else holds or uses the port, so two
  // holds never share one.
  sockaddr_in addr = LoopbackAddress(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  // Set only now, it lets a server that sets it too bind beside the hold and listen (Linux
  // checks it on the socket already bound at each later bind); a bind without it still fails.
  if (sharing == Sharing::kServers) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  fd_ = fd;
  port_ = port;
  return true;
}

void PortHold::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  port_ = 0;
}

}  // namespace testing_support
