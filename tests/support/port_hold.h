// Loopback ports that a test holds for as long as it needs them, so that no other test, and no
// outgoing connection, can take one between choosing it and starting a server on it, nor
// while that server is down for a restart.
//
// A hold is a socket bound to 127.0.0.1:PORT that never listens: a client that connects there
// is refused, as by a port nobody uses, and a bind without SO_REUSEADDR fails (as FreePort's
// probe, the kernel's choice of a port for bind(0) and for an outgoing connection all do).
// With `Sharing::kServers`, a server that sets SO_REUSEADDR (mosquitto does) can still bind and
// listen on it: that is how the test's own broker gets the port. Whether the server that then
// listens there is the test's own is for the caller to prove (Broker does, from the broker's
// own log and the kernel's table of its sockets).
//
// Thread rules: a PortHold is a value; use one from one thread at a time.
#pragma once

namespace testing_support {

class PortHold {
 public:
  enum class Sharing {
    kServers,  // a server with SO_REUSEADDR may listen on it: the port is for a test's server
    kNobody,   // nothing can listen on it: a port on which a client must find nobody
  };

  // A random port outside the kernel's range for outgoing connections and outside the range in
  // which scripts/sim and scripts/bench choose theirs (by connecting, which a held port passes).
  // Throws if none can be held.
  explicit PortHold(Sharing sharing = Sharing::kServers);
  ~PortHold();
  PortHold(PortHold&& other) noexcept;
  PortHold& operator=(PortHold&& other) noexcept;
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

  int port() const { return port_; }

 private:
  bool TryHold(int port, Sharing sharing);
  void Release();

  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
