// Loopback addresses that a connection attempt meets without a broker behind them: one that
// never answers the SYN, and one that refuses it. Each holds its port for as long as it lives,
// bound by the test itself, so no other process can be on it.
//
// Threads: construct and destroy on one thread; port() from any.
#pragma once

#include <vector>

namespace testing_support {

// A listening socket whose accept queue is full and never drained: the kernel drops every
// further SYN, so a connect to it waits as one to a host that drops packets does. The
// constructor proves it: a connect of its own stays unanswered. Throws if it cannot.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> queued_;  // the connections that fill the queue
  int port_ = 0;
};

// A port bound but not listening: a connect to it is refused at once (ECONNREFUSED).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether some socket on this machine is waiting for the answer to its SYN to 127.0.0.1:`port`
// (SYN_SENT, from the kernel's table).
bool ConnectPendingTo(int port);

}  // namespace testing_support
