/*
 * Tries a host's resolved addresses one after another with non-blocking connects, stopping at the
 * first that accepts. AwaitConnect waits on the socket and the wake descriptor together; its
 * result (zero, an errno or -1) decides whether the caller succeeds, moves to the next address or
 * gives up.
 */
#include "tcp_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "steady_ns.h"

namespace kessa {
namespace {

// 0 once `fd`'s connect is done, its error if it failed, -1 at the deadline or a stop.
int AwaitConnect(int fd, int64_t deadline_ns, int wake_fd, const std::atomic<bool>& stop) {
  while (!stop) {
    int64_t left_ns = deadline_ns - SteadyNs();
    if (left_ns <= 0) return -1;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    // Rounded up to whole milliseconds: 1 ns left waits 1 ms, where rounding down would poll with
    // 0 and spin until the deadline.
    int n = poll(fds, 2, static_cast<int>((left_ns + 999'999) / 1'000'000));
    if (n < 0 && errno != EINTR) return errno;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = read(wake_fd, &count, sizeof count);
    }
    // An error or hang-up sets revents too, so SO_ERROR tells a made connection (0) from a refused
    // one.
    if (fds[0].revents != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
      return error;
    }
  }
  return -1;
}

}  // namespace

bool TcpPeerAnswers(const std::string& host, int port, int64_t timeout_ns, int wake_fd,
                    const std::atomic<bool>& stop, std::string* why) {
  // Taken before the lookup, so a slow one leaves less for the connects, which all share this
  // deadline.
  int64_t deadline_ns = SteadyNs() + timeout_ns;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    *why = gai_strerror(rc);
    return false;
  }
  *why = "no address";
  bool answered = false;
  for (addrinfo* a = found; a != nullptr && !answered && !stop; a = a->ai_next) {
    int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *why = std::strerror(errno);
      continue;
    }
    int error = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) error = AwaitConnect(fd, deadline_ns, wake_fd, stop);
    close(fd);
    if (error == 0) {
      answered = true;
    } else if (error < 0) {
      *why =
          "its address did not answer within " + std::to_string(timeout_ns / 1'000'000'000) + " s";
      break;
    } else {
      *why = std::strerror(error);
    }
  }
  freeaddrinfo(found);
  return answered;
}

}  // namespace kessa
