#include "held_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "process.h"

namespace testing_support {

HeldPort::HeldPort(Kind kind) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  // A backlog of 0 leaves room for one connection that is never accepted; once it is taken,
  // the kernel drops every further SYN and the client's connect waits for its retries.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      (kind == kBlackHole && listen(fd_, 0) != 0)) {
    throw std::runtime_error("cannot hold a loopback port");
  }
  port_ = ntohs(addr.sin_port);
  if (kind != kBlackHole) return;
  for (int i = 0; i < 2; ++i) {
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(filler);
  }
}

HeldPort::~HeldPort() {
  for (int filler : fillers_) close(filler);
  close(fd_);
}

}  // namespace testing_support
