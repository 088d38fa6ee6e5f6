// telvane-bare-sleeper: the least a process can cost that wakes 50 times a second, as an idle
// vexa-sim's clock does. scripts/bench measures it beside an idle vexa-sim over the same window,
// so that the machine's cost of a wake-up is taken out of the idle figure. SIGTERM ends it.
#include <sys/prctl.h>

#include <chrono>
#include <thread>

int main() {
  // The slack vexa-sim sets: a coarser one would let the kernel batch these wake-ups with
  // others, and the baseline would be cheaper than any ticking process can be.
  prctl(PR_SET_TIMERSLACK, 1UL);
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
