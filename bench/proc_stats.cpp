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
      if (e->d_name[0] != '.') dirs.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return dirs;
}

// The number after "Name:" in a line of /proc's "Name: value" files, or -1.
long FieldKib(const std::string& line, const std::string& name) {
  if (line.rfind(name + ":", 0) != 0) return -1;
  return std::stol(line.substr(name.size() + 1));
}

}  // namespace

int64_t CpuNs(const std::string& pid) {
  int64_t total = 0;
  for (const auto& task : TaskDirs(pid)) {
    std::ifstream in(task + "/schedstat");
    int64_t run = 0;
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
  if (clean >= 0 && dirty >= 0) m.private_kib = clean + dirty;
  return m;
}

void ScatterOverCores(const std::vector<std::vector<std::string>>& groups, unsigned seed,
                      std::chrono::milliseconds hold) {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return;
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cores.push_back(c);
  }
  if (cores.size() < 2) return;
  std::mt19937 random(seed);
  std::shuffle(cores.begin(), cores.end(), random);
  std::vector<pid_t> bound;
  for (const auto& group : groups) {
    for (size_t i = 0; i < group.size(); ++i) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cores[i % cores.size()], &one);
      for (const auto& task : TaskDirs(group[i])) {
        pid_t tid = std::stoi(task.substr(task.rfind('/') + 1));
        // A thread that has ended meanwhile refuses: nothing to undo.
        if (sched_setaffinity(tid, sizeof one, &one) == 0) bound.push_back(tid);
      }
    }
  }
  std::this_thread::sleep_for(hold);
  for (pid_t tid : bound) sched_setaffinity(tid, sizeof all, &all);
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
  auto elapsed = static_cast<double>(NowNs() - t0);
  std::vector<Load> loads;
  for (size_t i = 0; i < pids.size(); ++i) {
    Load l;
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
