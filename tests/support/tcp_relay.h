// A TCP forwarder on a free loopback port that a test can cut and restore, to drop a link
// (a simulator's to its broker, a bridge between two brokers) and bring it back while both
// ends keep running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace testing_support {

class TcpRelay {
 public:
  // Listens on 127.0.0.1 at once and forwards every connection to 127.0.0.1:`target_port`.
  // A connection that the target refuses is closed, as if the target were down.
  explicit TcpRelay(int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }

  // Closes both ends of every forwarded connection before returning, and from then on closes
  // each new connection as soon as it is accepted, until Restore().
  void Cut();
  // Connections accepted after this returns are forwarded again.
  void Restore();
  // From the relay's next turn on, what the connecting side (the client) sends is no longer
  // read, so it stays unsent (in the kernel's buffers) while what the target sends still
  // arrives: the client's publishes never reach the target and the client cannot tell. A
  // Cut() then loses them; connections accepted after the Restore() that follows are whole.
  void HoldBackClient();
  // The same in both directions: a half-open link, on which neither end hears the other and
  // neither can tell until its keep-alive runs out. Cut() then loses what was held.
  void HoldBackBoth();
  // Only what the target sends is held back: what the client sends passes again, also what
  // was held back of it before, while the client hears nothing more.
  void HoldBackTarget();
  // Each HoldBack call returns once the relay's thread runs by it: nothing read after the call
  // returned is forwarded in a held direction.

 private:
  void Run();
  void Wake();
  // Sets which directions are held and waits until the relay's thread has taken it.
  void Hold(bool client, bool target);

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  bool cut_ = false;
  bool hold_client_ = false;
  bool hold_target_ = false;
  bool stop_ = false;
  uint64_t cuts_requested_ = 0;
  uint64_t cuts_done_ = 0;
  uint64_t turns_requested_ = 0;  // HoldBack calls waiting for the relay's next turn
  uint64_t turns_done_ = 0;

  std::thread thread_;
};

}  // namespace testing_support
