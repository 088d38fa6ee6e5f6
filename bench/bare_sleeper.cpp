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
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "raw_mqtt.h"

namespace {

// A retained QoS 0 PUBLISH the size of vexa-sim's clock fields with their stamp.
std::string Publish(const std::string& topic, const std::string& payload) {
  using telvane_bench::MqttString;
  std::string stamp = "kessa-owner1766400000000.1234567890.host.12345kessa-seq1234";
  std::string props = std::string(1, '\x26').append(MqttString(stamp.substr(0, 11)));
  props.append(MqttString(stamp.substr(11)));
  return telvane_bench::MqttPublish0(topic, payload, true, props);
}

}  // namespace

int main(int argc, char** argv) {
  // The slack vexa-sim sets: a coarser one would let the kernel batch these wake-ups with
  // others, and the baseline would be cheaper than any ticking process can be.
  prctl(PR_SET_TIMERSLACK, 1UL);
  if (argc == 3) {
    static telvane_bench::RawMqtt broker(argv[1], std::atoi(argv[2]));
    if (!broker.ok()) {
      std::fprintf(stderr, "telvane-bare-sleeper: %s\n", broker.error().c_str());
      return 1;
    }
    std::thread([] {
      for (unsigned long beat = 1;; ++beat) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Both in one write, as vexa-sim's store sends one flush of telemetry.
        std::string packets;
        for (const char* field : {"ticks", "heartbeat"}) {
          packets += Publish(std::string("bench/floor/") + field, std::to_string(beat));
        }
        if (!broker.Send(packets)) std::exit(1);
      }
    }).detach();
  }
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
