/*
 * Reads cost counters out of /proc and steers threads between cores. CPU time and wake-ups are
 * kept per thread, so they are summed over a process's task directories, while the memory figures
 * come from process-wide files. Measure samples the two running counters before and after a sleep
 * and divides the difference by the time that really passed. ScatterOverCores and
 * MoveToRandomCores bind threads one by one, collect those that took the binding and pass them to
 * ReleaseThreads, which restores the mask AllowedCores cached at its first call.
 */
#include "proc_stats.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "probe.h"

namespace telvane_bench {
namespace {

// The directories of every thread of `pid`: /proc/PID/schedstat alone would be the main
// thread's.
std::vector<std::string> TaskDirs(const std::string& pid) {
  std::vector<std::string> dirs;
  std::string dir = "/proc/" + pid + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // Skips "." and "..", leaving only thread ids as names, which TaskId relies on when it
      // parses them.
      if (e->d_name[0] != '.') dirs.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return dirs;
}

// The number after "Name:" in a line of /proc's "Name: value" files, or -1.
long FieldKib(const std::string& line, const std::string& name) {
  // The match is anchored at the line's start, so "voluntary_ctxt_switches" does not also pick up
  // "nonvoluntary_ctxt_switches".
  if (line.rfind(name + ":", 0) != 0) return -1;
  // stol skips the blanks after the colon and stops at the unit: "VmRSS:  2048 kB" gives 2048.
  return std::stol(line.substr(name.size() + 1));
}

}  // namespace

int64_t CpuNs(const std::string& pid) {
  int64_t total = 0;
  for (const auto& task : TaskDirs(pid)) {
    std::ifstream in(task + "/schedstat");
    int64_t run = 0;
    // A thread that ended since the listing fails to read and adds nothing.
    if (in >> run) total += run;
  }
  return total;
}

long Wakeups(const std::string& pid) {
  long total = 0;
  for (const auto& task : TaskDirs(pid)) {
    std::ifstream in(task + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (long n = FieldKib(line, "voluntary_ctxt_switches"); n >= 0) total += n;
    }
  }
  return total;
}

long StatusKib(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (long n = FieldKib(line, field); n >= 0) return n;
  }
  return -1;
}

SharedMemory SmapsRollup(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/smaps_rollup");
  SharedMemory m;
  long clean = -1, dirty = -1;
  std::string line;
  while (std::getline(in, line)) {
    if (long n = FieldKib(line, "Pss"); n >= 0) m.pss_kib = n;
    if (long n = FieldKib(line, "Private_Clean"); n >= 0) clean = n;
    if (long n = FieldKib(line, "Private_Dirty"); n >= 0) dirty = n;
  }
  // The sum needs both parts; with either missing, private_kib stays -1.
  if (clean >= 0 && dirty >= 0) m.private_kib = clean + dirty;
  return m;
}

namespace {

// The cores this process may run on, as they were at its first call: the calling thread may
// be bound itself later. Empty if that cannot be known.
const std::vector<int>& AllowedCores(cpu_set_t* all) {
  static cpu_set_t mask;
  // The initializer runs once, even if first calls race, and fills `mask` along with the list.
  static const std::vector<int> cores = [] {
    std::vector<int> found;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return found;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &mask)) found.push_back(c);
    }
    return found;
  }();
  *all = mask;
  return cores;
}

// Binds thread `tid` to `core`; false if it has ended meanwhile.
bool BindThread(pid_t tid, int core) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  return sched_setaffinity(tid, sizeof one, &one) == 0;
}

pid_t TaskId(const std::string& task_dir) {
  return std::stoi(task_dir.substr(task_dir.rfind('/') + 1));
}

// Lets threads bound to one core run on every allowed core again.
void ReleaseThreads(const std::vector<int>& tids) {
  cpu_set_t all;
  if (AllowedCores(&all).empty()) return;
  for (int tid : tids) sched_setaffinity(tid, sizeof all, &all);
}

}  // namespace

void ScatterOverCores(const std::vector<std::vector<std::string>>& groups, unsigned seed,
                      std::chrono::milliseconds hold) {
  cpu_set_t all;
  std::vector<int> cores = AllowedCores(&all);
  // With one core or an unknown mask there is nothing to choose, so this returns without the hold.
  if (cores.size() < 2) return;
  std::mt19937 random(seed);
  std::shuffle(cores.begin(), cores.end(), random);
  std::vector<int> bound;
  for (const auto& group : groups) {
    for (size_t i = 0; i < group.size(); ++i) {
      for (const auto& task : TaskDirs(group[i])) {
        // The index restarts in each group, so equal positions share a core; with 4 cores,
        // position 5 wraps to cores[1].
        if (BindThread(TaskId(task), cores[i % cores.size()])) bound.push_back(TaskId(task));
      }
    }
  }
  std::this_thread::sleep_for(hold);
  ReleaseThreads(bound);
}

void MoveToRandomCores(const std::vector<std::string>& pids, unsigned seed,
                       const std::function<void()>& wake) {
  cpu_set_t all;
  const std::vector<int>& cores = AllowedCores(&all);
  std::vector<int> bound;
  // Below two cores only the binding is skipped; `wake` still runs.
  if (cores.size() >= 2) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> pick(0, cores.size() - 1);
    for (const auto& pid : pids) {
      for (const auto& task : TaskDirs(pid)) {
        if (BindThread(TaskId(task), cores[pick(random)])) bound.push_back(TaskId(task));
      }
    }
  }
  wake();
  ReleaseThreads(bound);
}

std::vector<Load> Measure(const std::vector<std::string>& pids, double seconds) {
  std::vector<int64_t> cpu0;
  std::vector<long> wake0;
  for (const auto& pid : pids) {
    cpu0.push_back(CpuNs(pid));
    wake0.push_back(Wakeups(pid));
  }
  int64_t t0 = NowNs();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The sleep may overrun `seconds`, so the rates use the measured time.
  auto elapsed = static_cast<double>(NowNs() - t0);
  std::vector<Load> loads;
  for (size_t i = 0; i < pids.size(); ++i) {
    Load l;
    // Nanoseconds over nanoseconds: 5e8 of CPU time in a 2e9 window gives 0.25.
    l.cpu_share = static_cast<double>(CpuNs(pids[i]) - cpu0[i]) / elapsed;
    l.wakeups_per_s = static_cast<double>(Wakeups(pids[i]) - wake0[i]) / (elapsed / 1e9);
    l.rss_kib = StatusKib(pids[i], "VmRSS");
    l.peak_rss_kib = StatusKib(pids[i], "VmHWM");
    l.memory = SmapsRollup(pids[i]);
    loads.push_back(l);
  }
  return loads;
}

}  // namespace telvane_bench
