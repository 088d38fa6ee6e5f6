#include "unanswering_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace testing_support {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket bound to a free loopback port (the kernel's choice, so the bind cannot clash).
int BindFree(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t length = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Starts a connect to `port`; true if it completed within `wait_ms`. `*fd` is the socket.
bool ConnectsWithin(int port, int wait_ms, int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(port);
  if (connect(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  pollfd p{*fd, POLLOUT, 0};
  if (poll(&p, 1, wait_ms) <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(*fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error == 0;
}

}  // namespace

SilentPeer::SilentPeer() {
  listener_ = BindFree(&port_);
  // A backlog of 0 holds one connection that nobody accepts; the kernel drops SYNs beyond it.
  if (listen(listener_, 0) != 0) throw std::runtime_error("cannot listen");
  for (int i = 0; i < 8; ++i) {
    int fd;
    // On loopback an answered SYN takes microseconds: a connect that waits this long was
    // dropped, and so will every other be while the queue stays full.
    bool connected = ConnectsWithin(port_, 300, &fd);
    if (!connected) {
      close(fd);
      return;
    }
    queued_.push_back(fd);
  }
  for (int fd : queued_) close(fd);
  close(listener_);
  throw std::runtime_error("the kernel answers every connection to a full accept queue");
}

SilentPeer::~SilentPeer() {
  for (int fd : queued_) close(fd);
  close(listener_);
}

RefusingPort::RefusingPort() { fd_ = BindFree(&port_); }

RefusingPort::~RefusingPort() { close(fd_); }

bool ConnectPendingTo(int port) {
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    if (rem == remote && state == "02") return true;
  }
  return false;
}

}  // namespace testing_support
