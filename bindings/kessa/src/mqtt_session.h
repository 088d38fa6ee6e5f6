// The MQTT transport's sessions: the brokers in turn, a fresh libmosquitto client for each
// connection with its TLS, opening the connection, the CONNACK's deadline, the verdict on a
// failure (retry, or give up for good), the retry's pause, and what is said of it on stderr.
//
// Every connection gets a fresh libmosquitto client, so that nothing sent on an earlier
// connection is sent again behind the owner's back: what was unacknowledged at a drop is
// reconciled by the owner from the broker's replay instead.
//
// Connecting never holds up Stop: a plain TCP connection is opened without waiting (the
// network thread waits for the socket as for any other), and the CONNACK's deadline bounds
// the attempt. libmosquitto's TLS handshake never gets going on a socket whose connect was
// still under way, so for mqtts:// a connection of our own, which Stop cuts short, first proves
// that the broker takes connections, and libmosquitto's blocking connect then meets a peer that
// has just answered.
//
// KESSA_URL may list several brokers: a failed attempt or a lost link moves to the next in
// turn (BrokerTurn::Next, the one place where the transport fails over).
//
// Threads: as each class says. MqttSession has no lock: the transport calls it with its loop
// token held. The others have their own, taken under any lock of the transport's and before
// none.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kessa/settings.h"
#include "mqtt_client.h"
#include "telvane/mutex.h"
#include "transport.h"

namespace kessa {

// The brokers of KESSA_URL and the one in use or tried next.
//
// Threads: any; Next from the network threads (with the loop token held) only.
class BrokerTurn {
 public:
  explicit BrokerTurn(const Settings& settings)
      : settings_(settings), brokers_(settings.Brokers()) {}
  const BrokerAddress& Current() const { return brokers_[turn_]; }
  size_t Index() const { return turn_; }
  const std::vector<BrokerAddress>& All() const { return brokers_; }
  // The attempt failed or the link was lost: the next attempt goes to the next broker.
  void Next() { turn_ = (turn_ + 1) % brokers_.size(); }
  // The broker in use (or tried), for messages.
  std::string Name() const { return settings_.DescribeBroker(Current()); }

 private:
  const Settings& settings_;                  // the transport's, immutable
  const std::vector<BrokerAddress> brokers_;  // settings_.Brokers(), never empty
  std::atomic<size_t> turn_{0};
};

// What the transport says on stderr (when it reports at all): an outage once, not once per
// retry, so that a missing broker does not flood the log; the connection that ends it; each
// refusal once per topic and reason, so that a broker that refuses every write of a 50 Hz
// table neither floods the log nor is silent; the end of connecting.
//
// Threads: any; its own lock.
class OutageLog {
 public:
  OutageLog(bool report, const BrokerTurn& brokers) : report_(report), brokers_(brokers) {}
  bool Reports() const { return report_; }
  void Outage(const char* why);
  // A connection is up: says so if an outage was reported.
  void Connected();
  // The broker refused the `what` (a publish, a subscription) of `topic`.
  void Refused(const std::string& topic, const char* what, const char* why) EXCLUDES(mu_);
  void Fatal(const std::string& why);

 private:
  const bool report_;
  const BrokerTurn& brokers_;
  std::atomic<bool> reported_outage_{false};
  telvane::Mutex mu_;
  std::set<std::string> refusals_ GUARDED_BY(mu_);  // topic '\n' reason
};

// libmosquitto logs OpenSSL's reasons but returns only "a TLS error occurred": the reason of
// the last TLS failure, until taken, and whether it means a set-up that cannot work.
//
// Threads: any (libmosquitto logs from every thread that calls it); its own lock.
class TlsErrorLog {
 public:
  void OnLog(int level, const char* text) EXCLUDES(mu_);
  std::string Take() EXCLUDES(mu_);
  // A handshake that the broker's certificate fails, or that meets a peer that does not speak
  // TLS: no retry makes it work. A peer that hangs up in the middle (a full or restarting
  // broker) is an outage.
  static bool CannotWork(const std::string& reason);

 private:
  telvane::Mutex mu_;
  std::string reason_ GUARDED_BY(mu_);
};

// The pause between a failed attempt (or a lost link) and the next, which Stop cuts short.
//
// Threads: any; its own lock.
class RetryPause {
 public:
  static constexpr int64_t kPauseNs = 500'000'000;
  explicit RetryPause(const std::atomic<bool>& stopped) : stopped_(stopped) {}
  void Wait() EXCLUDES(mu_);
  // After `stopped` was set.
  void Release() EXCLUDES(mu_);

 private:
  const std::atomic<bool>& stopped_;
  telvane::Mutex mu_;
  telvane::CondVar cv_;
};

class MqttSession {
 public:
  // Retained values the broker may send us before we acknowledge any: a table's replay fits
  // in it, so it arrives ahead of the barrier (see mqtt_replay.cpp).
  static constexpr int kReceiveMaximum = 4096;
  // A broker that takes a connection and does not answer CONNECT within this is given up on
  // and tried again (it may be hung, or not a broker at all).
  static constexpr int64_t kConnackTimeoutNs = 3'000'000'000;

  MqttSession(const Settings& settings, const BrokerTurn& brokers)
      : settings_(settings), brokers_(brokers) {}

  // Before the first client: a session the broker keeps for us under `client_id` (see
  // Transport::KeepSession), and the will.
  void Keep(const std::string& client_id, uint32_t expiry_s);
  bool Kept() const { return !client_id_.empty(); }
  void SetWill(std::optional<Will> will) { will_ = std::move(will); }

  // A client for the next connection, with everything set but the callbacks, which go to
  // `userdata`. A set-up error (TlsSetupError) leaves it unusable: libmosquitto connects in
  // clear when TLS was not set up, and a client that asked for mqtts:// must never do that.
  mosquitto* MakeClient(void* userdata);
  bool UsesTls() const { return settings_.kind == TransportKind::kMqtts; }
  const std::string& TlsSetupError() const { return tls_setup_error_; }

  enum class Dialed {
    kOpened,     // the socket is open (or opening): Opened follows
    kFailed,     // `*why` says why: an outage
    kTlsFailed,  // the handshake failed: the TlsErrorLog says why
    kStopped,
  };
  // Opens the connection of `client` to the current broker. `wake_fd` and `stopped` cut short
  // the wait for a TLS broker's port.
  Dialed Dial(mosquitto* client, int wake_fd, const std::atomic<bool>& stopped, std::string* why);
  // The CONNACK is awaited from `now_ns`.
  void Opened(int64_t now_ns) {
    answered_ = false;
    dialed_ns_ = now_ns;
  }

  // The broker answered this connection's CONNECT, either way; a session is up.
  void Answered() { answered_ = true; }
  bool WasAnswered() const { return answered_; }
  void Up() { ever_connected_ = true; }
  bool ConnackOverdue(int64_t now_ns) const {
    return !answered_ && now_ns - dialed_ns_ > kConnackTimeoutNs;
  }
  // Why the CONNACK never came, for a connection on `fd`.
  static const char* ConnackMissed(int fd);

  // Whether a failure ends connecting for good: one that cannot work, before any session was
  // up. Any failure once a session has been up is retried, never in clear.
  bool GivesUp(bool cannot_work) const { return cannot_work && !ever_connected_; }

 private:
  const Settings& settings_;  // the transport's, immutable
  const BrokerTurn& brokers_;
  std::optional<Will> will_;
  // An empty id: a clean session on every connection.
  std::string client_id_;
  uint32_t expiry_s_ = 0;
  // Why the current client has no TLS, if it should have.
  std::string tls_setup_error_;
  bool ever_connected_ = false;  // a session was up at least once
  bool answered_ = false;
  int64_t dialed_ns_ = 0;
};

}  // namespace kessa
