// A plain MQTT 5 client for the benchmarks (libmosquitto, its own network thread, TCP_NODELAY,
// QoS 1 publishes). Every message is stamped with CLOCK_MONOTONIC on
// arrival, so that times compare with vexa-sim's trace.
//
// Threads: Publish and the waits may be called from one benchmark thread; the callbacks run on
// the client's network thread and a mutex guards what they record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace telvane_bench {

int64_t NowNs();  // CLOCK_MONOTONIC

// How a probe logs in: a user and password, and TLS with `ca_file` when it is not empty.
// FromEnv reads "USER:PASSWORD" from the variable `name` and the authority from
// TELVANE_BENCH_CAFILE, for benchmarks of a broker with logins (scripts/bench public).
struct Login {
  std::string user, password, ca_file;
  static Login FromEnv(const char* name);
};

class Probe {
 public:
  // Called on the network thread for every message, with its arrival time.
  using OnMessage =
      std::function<void(const std::string& topic, const std::string& payload, int64_t t_ns)>;

  // Subscribes `filter` ("" for nothing), or each of `filters` in one SUBSCRIBE.
  Probe(const std::string& host, int port, const std::string& filter, OnMessage on_message,
        const Login& login = {})
      : Probe(host, port, filter.empty() ? std::vector<std::string>{} : std::vector{filter},
              std::move(on_message), login) {}
  Probe(const std::string& host, int port, std::vector<std::string> filters, OnMessage on_message,
        const Login& login = {});
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool WaitSubscribed(std::chrono::milliseconds timeout);
  // QoS 1 unless `qos` says otherwise; retained unless `retain` is false, as a shell user's
  // mosquitto_pub without -r.
  void Publish(const std::string& topic, const std::string& payload, bool retain = true,
               int qos = 1);
  // Waits until at most `limit` publishes await the broker's acknowledgement.
  void WaitUnacknowledgedAtMost(long limit);

 private:
  static void Connected(mosquitto*, void*, int rc);
  static void Subscribed(mosquitto*, void*, int, int, const int*);
  static void Message(mosquitto*, void*, const mosquitto_message*);
  static void Published(mosquitto*, void*, int);

  mosquitto* mosq_ = nullptr;
  std::vector<std::string> filters_;
  OnMessage on_message_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  long published_ = 0;
  long acknowledged_ = 0;
};

}  // namespace telvane_bench
