// How long the network thread may sleep with nothing to read or write on a connection.
//
// libmosquitto pings kSeconds after the earlier of its last read and its last write, and only
// if a pass over the connection comes then: sleeping until that moment instead of looking
// every second leaves an idle link with the wake-ups of its pings alone. The times kept here
// are taken just after libmosquitto's own, so the ping goes out on time. libmosquitto counts
// its ping as heard from the broker; until the answer is read the time is in the past and the
// thread looks every second, which is also how a frozen broker, whose answer never comes, is
// noticed on time. Time is handed in.
//
// Threads: none of its own and no lock; the transport calls it with its loop token held.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kessa {

class KeepAliveClock {
 public:
  // Seconds without a message from the broker before we ping it; with no answer for as long
  // again the link is given up (a frozen broker is noticed within twice this). The broker
  // sends our will 1.5 times this long after a link that died without a word. libmosquitto
  // takes nothing shorter.
  static constexpr int kSeconds = 5;
  // The pace while a connection awaits its CONNACK, or after a ping not yet answered.
  static constexpr int kLookMs = 1000;

  // A new connection's socket, opened at `now_ns`.
  void Opened(int64_t now_ns) { read_ns_ = wrote_ns_ = now_ns; }
  // libmosquitto read from the socket, or wrote to it, just before `now_ns`.
  void Read(int64_t now_ns) { read_ns_ = now_ns; }
  void Wrote(int64_t now_ns) { wrote_ns_ = now_ns; }

  // How long to sleep at `now_ns`; `connected`: the broker answered CONNECT.
  int WaitMs(bool connected, int64_t now_ns) const {
    if (!connected) return kLookMs;  // the CONNACK's deadline is checked at this pace
    int64_t left = std::min(read_ns_, wrote_ns_) + kSeconds * 1'000'000'000LL - now_ns;
    if (left <= 0) return kLookMs;
    return static_cast<int>((left + 999'999) / 1'000'000);
  }

 private:
  int64_t read_ns_ = 0;
  int64_t wrote_ns_ = 0;
};

}  // namespace kessa
