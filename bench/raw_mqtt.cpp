/*
 * Builds MQTT packets as byte strings and writes them to a blocking socket. Each packet is
 * assembled body first, because its header carries the body's encoded length. The constructor
 * sends CONNECT and checks the reply; afterwards Send is the only traffic, and fd_ being -1 marks
 * a connection that failed or was lost.
 */
#include "raw_mqtt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telvane_bench {

// Seven bits per byte, lowest group first, the top bit meaning more follow: 321 = 65 + 2 * 128
// becomes 0xC1 0x02. The do-while makes 0 one zero byte.
std::string MqttLength(size_t n) {
  std::string out;
  do {
    unsigned char byte = n % 128;
    n /= 128;
    if (n > 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (n > 0);
  return out;
}

std::string MqttString(const std::string& s) {
  std::string out{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)};
  return out.append(s);
}

std::string MqttConnect() {
  std::string body = MqttString("MQTT");
  // Protocol level 5, the clean start flag, two keep-alive bytes and an empty property list.
  body.append({'\x05', '\x02', '\0', '\0', '\0'}).append(MqttString(""));
  return std::string(1, '\x10').append(MqttLength(body.size())).append(body);
}

std::string MqttPublish0(const std::string& topic, const std::string& payload, bool retain,
                         const std::string& properties) {
  std::string body = MqttString(topic).append(MqttLength(properties.size()));
  body.append(properties).append(payload);
  char type = retain ? '\x31' : '\x30';
  return std::string(1, type).append(MqttLength(body.size())).append(body);
}

RawMqtt::RawMqtt(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = std::string("connect: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before the handshake, since Send refuses to write while fd_ is negative.
  fd_ = fd;
  char connack[8];
  if (!Send(MqttConnect()) || read(fd, connack, sizeof connack) < 4 || connack[0] != '\x20' ||
      connack[3] != 0) {
    error_ = "the broker did not accept the connection";
    close(fd);
    fd_ = -1;
  }
}

RawMqtt::~RawMqtt() {
  if (fd_ >= 0) close(fd_);
}

bool RawMqtt::Send(const std::string& bytes) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a broker that hangs up is a false return, not a SIGPIPE.
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Clearing fd_ makes ok() false and keeps the destructor from closing it again.
      close(fd_);
      fd_ = -1;
      error_ = "the broker closed the connection";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace telvane_bench
