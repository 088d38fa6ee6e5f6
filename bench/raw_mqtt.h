// MQTT 5 packets built by hand, and a blocking TCP connection that sends them: for benchmark
// clients that must cost nothing but their writes (a floor process, a flood that the kernel's
// socket buffer alone paces). Nothing is ever read after the CONNACK, so these clients only
// publish at QoS 0 and ask for no keep-alive.
//
// Threads: the builders are pure; a RawMqtt connection belongs to one thread.
#pragma once

#include <string>

namespace telvane_bench {

// A remaining length as MQTT encodes it.
std::string MqttLength(size_t n);
// A length-prefixed UTF-8 string.
std::string MqttString(const std::string& s);
// CONNECT: clean start, no keep-alive, no properties, an empty client id for the broker to fill.
std::string MqttConnect();
// A QoS 0 PUBLISH; `properties` is the encoded property list without its length.
std::string MqttPublish0(const std::string& topic, const std::string& payload, bool retain,
                         const std::string& properties = "");

class RawMqtt {
 public:
  // Connects to HOST:PORT (an IPv4 address) with TCP_NODELAY and waits for the CONNACK; on
  // failure `ok()` is false and `error()` says why.
  RawMqtt(const std::string& host, int port);
  ~RawMqtt();
  RawMqtt(const RawMqtt&) = delete;
  RawMqtt& operator=(const RawMqtt&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  // Writes all of `bytes`, blocking while the socket is full; false once the broker has closed
  // the connection (a packet it refused, say), and every later call is false too.
  bool Send(const std::string& bytes);

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace telvane_bench
