#include "tcp_relay.h"

#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// MQTT packets are small; without this each one may wait for the previous one's ACK.
void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One end of a forwarded connection and the bytes still owed to it.
struct End {
  int fd = -1;
  std::string pending;
  size_t sent = 0;
  bool eof = false;  // it will send nothing more
  bool shut = false;
};

// Only the relay's thread touches a link, so its descriptors are never closed under a poll.
struct Link {
  End end[2];  // the accepted client, then the target
  bool connecting = false;
  bool dead = false;

  ~Link() {
    CloseFd(end[0].fd);
    CloseFd(end[1].fd);
  }

  bool Done() const {
    return end[0].eof && end[1].eof && end[0].pending.empty() && end[1].pending.empty();
  }

  // Writes what `to` is owed; once the other end has said all it will, passes its EOF on, so
  // that a last packet (an MQTT DISCONNECT) arrives before the close and not instead of it.
  void Flush(int to) {
    End& e = end[to];
    while (e.sent < e.pending.size()) {
      ssize_t n = send(e.fd, e.pending.data() + e.sent, e.pending.size() - e.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) dead = true;
        return;
      }
      e.sent += static_cast<size_t>(n);
    }
    e.pending.clear();
    e.sent = 0;
    if (end[1 - to].eof && !e.shut) {
      shutdown(e.fd, SHUT_WR);
      e.shut = true;
    }
  }

  void Read(int from, std::vector<char>& buffer) {
    ssize_t n = recv(end[from].fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      end[1 - from].pending.append(buffer.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      end[from].eof = true;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      dead = true;
      return;
    }
    Flush(1 - from);
  }
};

}  // namespace

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string error = std::strerror(errno);
    CloseFd(listen_fd_);
    CloseFd(wake_read_);
    CloseFd(wake_write_);
    throw std::runtime_error("relay: cannot listen on 127.0.0.1: " + error);
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  CloseFd(listen_fd_);
  CloseFd(wake_read_);
  CloseFd(wake_write_);
}

void TcpRelay::Wake() {
  char byte = 0;
  // A full pipe already holds a wake-up.
  while (write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void TcpRelay::Cut() {
  std::unique_lock<std::mutex> lock(mu_);
  cut_ = true;
  uint64_t ticket = ++cuts_requested_;
  Wake();
  cv_.wait(lock, [&] { return cuts_done_ >= ticket; });
}

void TcpRelay::Restore() {
  std::lock_guard<std::mutex> lock(mu_);
  cut_ = false;
  hold_client_ = false;
  hold_target_ = false;
}

void TcpRelay::Hold(bool client, bool target) {
  std::unique_lock<std::mutex> lock(mu_);
  hold_client_ = client;
  hold_target_ = target;
  uint64_t ticket = ++turns_requested_;
  Wake();
  cv_.wait(lock, [&] { return turns_done_ >= ticket; });
}

void TcpRelay::HoldBackClient() { Hold(true, false); }

void TcpRelay::HoldBackBoth() { Hold(true, true); }

void TcpRelay::HoldBackTarget() { Hold(false, true); }

void TcpRelay::Run() {
  std::vector<std::unique_ptr<Link>> links;
  std::vector<pollfd> fds;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    bool hold_client;
    bool hold_target;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;  // `links` closes what is left
      hold_client = hold_client_;
      hold_target = hold_target_;
      if (cuts_done_ < cuts_requested_) {
        links.clear();
        cuts_done_ = cuts_requested_;
        cv_.notify_all();
      }
      // What this turn reads, it reads with the holds just taken.
      if (turns_done_ < turns_requested_) {
        turns_done_ = turns_requested_;
        cv_.notify_all();
      }
    }

    fds.clear();
    fds.push_back({wake_read_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (auto& link : links) {
      for (int i = 0; i < 2; ++i) {
        short events = 0;
        if (link->connecting) {
          if (i == 1) events = POLLOUT;
        } else {
          // Reads wait until the other end took the previous chunk, so a slow reader slows
          // the writer instead of filling the relay's memory.
          bool held = (i == 0 && hold_client) || (i == 1 && hold_target);
          if (!held && !link->end[i].eof && link->end[1 - i].pending.empty()) events |= POLLIN;
          if (!link->end[i].pending.empty()) events |= POLLOUT;
        }
        // An end with nothing to do stays out of the poll: one that has hung up would
        // otherwise wake it again and again while the other end drains.
        fds.push_back({events ? link->end[i].fd : -1, events, 0});
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR

    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(wake_read_, drain, sizeof drain) > 0) {
      }
    }

    for (size_t k = 0; k < links.size(); ++k) {
      Link& link = *links[k];
      for (int i = 0; i < 2 && !link.dead; ++i) {
        const pollfd& p = fds[2 + 2 * k + static_cast<size_t>(i)];
        if (p.revents == 0) continue;
        if (link.connecting) {
          int error = 0;
          socklen_t len = sizeof error;
          getsockopt(link.end[1].fd, SOL_SOCKET, SO_ERROR, &error, &len);
          if (error != 0) {
            link.dead = true;  // the target is down: the client sees its link drop
          } else {
            link.connecting = false;
          }
          continue;
        }
        if (p.revents & POLLERR) {
          link.dead = true;
          continue;
        }
        // A hang-up still leaves what was received before it to read, and makes a write fail.
        if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP))) link.Read(i, buffer);
        if (!link.dead && (p.events & POLLOUT) && (p.revents & (POLLOUT | POLLHUP))) {
          link.Flush(i);
        }
      }
    }
    std::erase_if(links, [](const auto& link) { return link->dead || link->Done(); });

    if (fds[1].revents & POLLIN) {
      for (;;) {
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) break;
        bool cut;
        {
          std::lock_guard<std::mutex> lock(mu_);
          cut = cut_;
        }
        if (cut) {
          close(client);
          continue;
        }
        auto link = std::make_unique<Link>();
        link->end[0].fd = client;
        link->end[1].fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (link->end[1].fd < 0) continue;
        NoDelay(client);
        NoDelay(link->end[1].fd);
        sockaddr_in target = LoopbackAddress(target_port_);
        if (connect(link->end[1].fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
          if (errno != EINPROGRESS) continue;
          link->connecting = true;
        }
        links.push_back(std::move(link));
      }
    }
  }
}

}  // namespace testing_support
