// Loopback ports that a test holds for itself (bound to port 0, so no other program can have
// them), closed when the object goes: one where every connection is refused, and one that
// looks like a broker that never answers, where a connection attempt hangs in the kernel.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

class HeldPort {
 public:
  enum Kind {
    kRefusing,   // bound only: a connection is refused at once
    kBlackHole,  // listening with a full queue that nobody accepts: a connect never completes
  };
  explicit HeldPort(Kind kind);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;  // the connections that fill a black hole's queue
};

}  // namespace testing_support
