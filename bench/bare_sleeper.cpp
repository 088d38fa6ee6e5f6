// telvane-bare-sleeper: the least a process can cost that wakes 50 times a second, as an idle
// vexa-sim's clock does. scripts/bench measures it beside an idle vexa-sim over the same window,
// so that the machine's cost of a wake-up is taken out of the idle figure. SIGTERM ends it.
//
//   telvane-bare-sleeper             only sleeps
//   telvane-bare-sleeper HOST PORT   also tells a broker two clock fields every second, as an
//                                    idle vexa-sim that nobody asks must for a script to see its
//                                    clock, from a thread of their own as vexa-sim does (a slow
//                                    socket must never hold up a tick): the floor of what the
//                                    host's view costs. Packets built by hand, nothing ever read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// A remaining length as MQTT encodes it.
std::string Length(size_t n) {
  std::string out;
  do {
    unsigned char byte = n % 128;
    n /= 128;
    if (n > 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (n > 0);
  return out;
}

std::string Utf8(const std::string& s) {
  std::string out{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)};
  return out.append(s);
}

// MQTT 5 CONNECT: clean start, no keep-alive (the broker never needs an answer from us), no
// properties, an empty client id for the broker to fill in.
std::string Connect() {
  std::string body = Utf8("MQTT");
  body.append({'\x05', '\x02', '\0', '\0', '\0'}).append(Utf8(""));
  return std::string(1, '\x10').append(Length(body.size())).append(body);
}

// A retained QoS 0 PUBLISH the size of vexa-sim's clock fields with their stamp.
std::string Publish(const std::string& topic, const std::string& payload) {
  std::string stamp = "kessa-owner1766400000000.1234567890.host.12345kessa-seq1234";
  std::string props = std::string(1, '\x26').append(Utf8(stamp.substr(0, 11)));
  props.append(Utf8(stamp.substr(11)));
  std::string body = Utf8(topic).append(Length(props.size())).append(props).append(payload);
  return std::string(1, '\x31').append(Length(body.size())).append(body);
}

int Dial(const char* host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("telvane-bare-sleeper: connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string hello = Connect();
  char connack[8];
  if (write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size()) ||
      read(fd, connack, sizeof connack) < 4 || connack[0] != '\x20' || connack[3] != 0) {
    std::fprintf(stderr, "telvane-bare-sleeper: the broker did not accept the connection\n");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // The slack vexa-sim sets: a coarser one would let the kernel batch these wake-ups with
  // others, and the baseline would be cheaper than any ticking process can be.
  prctl(PR_SET_TIMERSLACK, 1UL);
  if (argc == 3) {
    int fd = Dial(argv[1], std::atoi(argv[2]));
    std::thread([fd] {
      for (unsigned long beat = 1;; ++beat) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Both in one write, as vexa-sim's store sends one flush of telemetry.
        std::string packets;
        for (const char* field : {"ticks", "heartbeat"}) {
          packets += Publish(std::string("bench/floor/") + field, std::to_string(beat));
        }
        if (write(fd, packets.data(), packets.size()) < 0) std::exit(1);
      }
    }).detach();
  }
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
