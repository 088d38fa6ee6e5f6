// What the kernel says a process costs, read from /proc: CPU time and wake-ups summed over all
// its threads, resident, proportional and private memory. A process that has ended reads as
// zeros (or -1 for memory), never as an error: the benchmarks report what they could see.
//
// Threads: plain functions over /proc; Measure sleeps on the calling thread for the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace telvane_bench {

// CPU time of every thread of `pid`, in nanoseconds (schedstat's run time).
int64_t CpuNs(const std::string& pid);

// Voluntary context switches of every thread of `pid`: each is a wait that ended.
long Wakeups(const std::string& pid);

// A "Name:  N kB" field of /proc/PID/status, or -1.
long StatusKib(const std::string& pid, const std::string& field);

// Memory from /proc/PID/smaps_rollup: what the process's share of every page it maps comes to
// (a library shared by 256 simulators counts 1/256 in each), and the pages no other process
// maps. -1 where the file cannot be read.
struct SharedMemory {
  long pss_kib = -1;
  long private_kib = -1;  // Private_Clean + Private_Dirty
};
SharedMemory SmapsRollup(const std::string& pid);

struct Load {
  double cpu_share = 0;  // of one core
  double wakeups_per_s = 0;
  long rss_kib = 0, peak_rss_kib = 0;
  SharedMemory memory;  // at the end of the window
};

// Binds the i-th process of every group, all its threads, to the i-th of the cores in an order
// drawn at random, then lets them run anywhere again. A waking thread stays on the core it
// slept on when it can, so a process keeps its core for long, and what a wake-up costs
// differs by core (by up to two times here). Drawn anew before each window, the groups are
// measured on the same cores as each other, and on other cores each time, instead of on the
// ones they started on. A sleeping thread moves only when it wakes, so the bond lasts `hold`,
// sleeping on the calling thread: a thread that sleeps longer than that keeps its core.
void ScatterOverCores(const std::vector<std::vector<std::string>>& groups, unsigned seed,
                      std::chrono::milliseconds hold);

// Binds every thread of `pids` to a core drawn at random, each its own draw, runs `wake` (work
// that makes those threads wake, and so move), and lets them run anywhere again: they stay
// where they were sent while they can (see ScatterOverCores).
void MoveToRandomCores(const std::vector<std::string>& pids, unsigned seed,
                       const std::function<void()>& wake);

// The load of each of `pids` over one window, the same for all, so that they compare.
std::vector<Load> Measure(const std::vector<std::string>& pids, double seconds);

}  // namespace telvane_bench
