// vexa-sim: the simulator host. It loads the extensions, then plays the robot program's side:
// it waits for new driver-station data, prints each change of the state as one line and
// publishes what it was told in the table "sim"/"DS_STATE".
// SIGINT and SIGTERM end it at once with status 0; a bad setting, or a broker connection that
// can never work as configured, ends it with status 2.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "ds_state_publisher.h"
#include "kessa/kessa.h"
#include "kessa/table.h"
#include "options.h"
#include "start_check.h"
#include "state_line.h"
#include "telvane/version.h"
#include "trace_writer.h"
#include "vexa/host.h"
#include "vexa/loader.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_exit_status{0};

// Signals are taken by one thread with sigwait, so that they never interrupt an extension's
// thread in the middle of a call; every thread started later inherits the blocked mask.
void StartSignalThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    g_stop = true;
    vexa::WakeWaiters();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Threads inherit the timer slack of the thread that starts them: with the default 50 us,
  // every sleep of an extension's clock ends late by that much, 0.5 % at 100 ticks a second.
  prctl(PR_SET_TIMERSLACK, 1UL);
  StartSignalThread();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  auto options = vexa_sim::ParseOptions(args, std::getenv("VEXA_EXTENSIONS"), &error);
  if (!options) {
    std::fprintf(stderr, "vexa-sim: %s\n%s", error.c_str(), vexa_sim::kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(vexa_sim::kUsage, stdout);
    return 0;
  }
  if (options->version) {
    std::printf("vexa-sim %s\n", TELVANE_VERSION);
    return 0;
  }
  if (options->check) {
    vexa_sim::StartCheck check = vexa_sim::CheckStart(*options);
    if (check.status != 0) std::fprintf(stderr, "vexa-sim: %s\n", check.why.c_str());
    return check.status;
  }
  // A malformed store setting would leave the extension talking to nobody: refuse to start.
  if (std::string bad = kessa::CheckEnvironment(); !bad.empty()) {
    std::fprintf(stderr, "vexa-sim: %s\n", bad.c_str());
    return 2;
  }
  // Before any extension creates the store: the broker then marks this simulator gone when
  // it stops or its link dies.
  kessa::SetDefaultLiveness(vexa_sim::kLivenessEntry);
  vexa_sim::TraceWriter trace;
  if (!options->trace_path.empty()) {
    if (std::string why = trace.Start(options->trace_path, options->trace_limit_mib << 20);
        !why.empty()) {
      std::fprintf(stderr, "vexa-sim: %s\n", why.c_str());
      return 2;
    }
  }
  for (const auto& path : options->extensions) {
    std::string loaded_as;
    if (std::string why = vexa::LoadExtension(path, &loaded_as); !why.empty()) {
      std::fprintf(stderr, "vexa-sim: %s\n", why.c_str());
      return 1;
    }
    if (!loaded_as.empty()) {
      // VEXA_EXTENSIONS and --extension may well name the same file: say it, run it once.
      std::fprintf(stderr,
                   "vexa-sim: extension '%s' is the file loaded already as '%s'; it is loaded "
                   "and initialised once\n",
                   path.c_str(), loaded_as.c_str());
    }
  }

  // A broker connection that can never work as configured (TLS that does not verify) must
  // not leave a simulator that looks started and talks to nobody: end it as a bad setting.
  kessa::SetFatalErrorHandler(kessa::GetDefaultInstance(), [](const std::string&) {
    std::fputs("vexa-sim: stopping: the broker connection cannot work as configured\n", stderr);
    g_exit_status = 2;
    g_stop = true;
    vexa::WakeWaiters();
  });

  // The publisher lives until exit like the store it writes to: the store's listener thread
  // may still be answering a question while main returns.
  static auto* ds_state = new vexa_sim::DsStatePublisher(kessa::Instance::GetDefault());
  uint64_t version = vexa::GetStateVersion();
  vexa::DriverStationState shown = vexa::GetDriverStationState();
  ds_state->Publish();
  kessa::FlushAll(kessa::GetDefaultInstance());
  if (!options->quiet) std::cout << vexa_sim::FormatStateLine(shown) << std::endl;
  // The clock (match time, tick count, heartbeat) is written by the store's own flush thread
  // every kClockPeriod, so an idle simulator wakes for nothing but its ticks and that; a
  // console asks for a beat five times a second (see DsStatePublisher) and knows within half a
  // second, at any tick rate, when no answer comes. A change of what the robot program sees is
  // published here at once; changes that come faster than kShortestGap (a client flooding the
  // station) are taken together, so that this thread is not woken for each.
  kessa::SetPeriodicWriter(
      kessa::GetDefaultInstance(), [] { ds_state->Beat(); }, vexa_sim::kClockPeriod);
  auto earliest = std::chrono::steady_clock::now();
  while (!g_stop) {
    version =
        vexa::WaitForStateChange(version, std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (g_stop) break;
    auto now_time = std::chrono::steady_clock::now();
    if (now_time < earliest) {
      std::this_thread::sleep_until(earliest);
      now_time = std::chrono::steady_clock::now();
      version = vexa::GetStateVersion();
    }
    earliest = now_time + vexa_sim::kShortestGap;
    vexa::DriverStationState now = vexa::GetDriverStationState();
    ds_state->Publish();
    kessa::FlushAll(kessa::GetDefaultInstance());
    if (options->quiet) continue;
    if (vexa_sim::DiffersBeyondMatchTime(now, shown)) {
      shown = now;
      std::cout << vexa_sim::FormatStateLine(now) << std::endl;
    }
  }
  trace.Stop();
  std::cout.flush();
  return g_exit_status;
}
