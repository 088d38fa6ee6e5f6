#include "match.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "commands.h"
#include "exit_status.h"
#include "kessa/value.h"
#include "output.h"
#include "session.h"
#include "watchdog.h"

namespace telvane_cli {
namespace {

std::atomic<int> g_signal{0};

void OnSignal(int sig) { g_signal = sig; }

struct Phase {
  const char* name;
  double seconds;
  const char* mode;  // the mode entry pressed first, or null
  bool enabled;
};

// How often the match looks at the stop conditions and redraws a terminal's progress line.
constexpr std::chrono::milliseconds kLook{20};
constexpr std::chrono::milliseconds kRedraw{100};

// A countdown redrawn in place where standard output takes escapes; one line per phase
// otherwise (JSON with --json). How it ended goes with the results when it ran to its end, with
// the errors when it ended early.
class Progress {
 public:
  Progress() : escapes_(StdoutTakesEscapes()) {}

  void Phase(const char* name, double seconds) {
    if (escapes_) return;
    if (GetOutputMode().json) {
      PrintResult(JsonObject(kMatchSchema)
                      .Add("phase", JsonString(name))
                      .Add("seconds", JsonNumber(seconds))
                      .Line());
      return;
    }
    char line[96];
    std::snprintf(line, sizeof line, "%s: %g s\n", name, seconds);
    PrintResult(line);
  }
  void Left(const char* name, double seconds_left) {
    if (!escapes_) return;
    std::printf("\r\033[K%s  %.1f s left", name, seconds_left);
    std::fflush(stdout);
  }
  void End(int status, const std::string& result) {
    if (escapes_) {
      std::fputs("\r\033[K", stdout);
      std::fflush(stdout);
    }
    if (status != kOk) {
      PrintError(status, result);
    } else if (GetOutputMode().json) {
      PrintResult(JsonObject(kMatchSchema).Add("result", JsonString(result)).Line());
    } else {
      PrintResult(result + "\n");
    }
  }

 private:
  const bool escapes_;
};

constexpr const char* kEstopSet = "the emergency stop was set";
constexpr const char* kDisabled = "the robot was disabled";

// Why the match must end now, or "" to go on.
std::string StopReason(const Session& s, bool enabled_phase) {
  if (g_signal != 0) return g_signal == SIGINT ? "interrupted" : "terminated";
  if (s.GetBoolean(std::string(kControl) + "mode/estop?") == true) return kEstopSet;
  if (s.GetBoolean(kAlive) != true) return "the simulator stopped";
  if (enabled_phase && s.GetBoolean(std::string(kControl) + "mode/enabled?") == false) {
    return kDisabled;
  }
  return "";
}

// Whether the simulator still beats: its heartbeat rises once a second while it runs, so one
// that has not changed for kSilentFor comes from a simulator frozen or cut off from the
// broker, whose "alive?" the broker still holds true for seconds. Three beats: a loaded
// machine's late beat must not end a match.
constexpr std::chrono::seconds kSilentFor{3};
class BeatWatch {
 public:
  explicit BeatWatch(const Session& s)
      : beat_(s.Entry(std::string(kHostView) + "heartbeat")),
        version_(kessa::GetEntryVersion(beat_)),
        since_(Clock::now()) {}
  bool Silent() {
    uint64_t now = kessa::GetEntryVersion(beat_);
    if (now != version_) {
      version_ = now;
      since_ = Clock::now();
    }
    return Clock::now() - since_ > kSilentFor;
  }

 private:
  kessa::EntryHandle beat_;
  uint64_t version_;
  Clock::time_point since_;
};

constexpr const char* kSilent = "the simulator does not answer (frozen or cut off from the broker)";

}  // namespace

int RunMatch(const Options& o, const kessa::Settings& settings) {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Session session(settings, settings.ns);
  auto deadline = DeadlineAfter(o.timeout_s);
  if (int status = session.Connect(deadline); status != kOk) return status;
  if (!session.WaitAlive(deadline)) {
    PrintError(kNoSimulator, "no simulator is running on " + session.Where() + "; no match");
    return kNoSimulator;
  }
  // From here each write and each phase is bounded by its own wait; the match lasts as long
  // as its phases, which --timeout does not bound.
  DisarmWatchdog();
  const Phase phases[] = {{"autonomous", o.auto_s, "mode/auto?", true},
                          {"pause", o.pause_s, nullptr, false},
                          {"teleoperated", o.teleop_s, "mode/teleop?", true}};
  Progress progress;
  int status = kOk;
  std::string result = "match over: disabled";
  const char* ended_in = nullptr;  // the phase the match ended in, if it ended early
  std::string ended_by;            // and why
  kessa::EntryHandle estop = session.Entry(std::string(kControl) + "mode/estop?");
  for (const Phase& phase : phases) {
    progress.Phase(phase.name, phase.seconds);
    std::string why;
    // A mode change disables the robot: the mode goes first, the enable after it.
    if (phase.mode != nullptr) {
      Write mode{phase.mode, kessa::MakeBoolean(true), ""};
      status = SendAndJudge(session, mode, DeadlineAfter(o.timeout_s), &why);
    }
    if (status == kOk) {
      Write enable{"mode/enabled?", kessa::MakeBoolean(phase.enabled), ""};
      status = SendAndJudge(session, enable, DeadlineAfter(o.timeout_s), &why);
    }
    if (status != kOk) {
      ended_in = phase.name;
      ended_by = why;
      // A refused enable (an e-stop set before the phase) ends the match like one set during it.
      if (status == kNotAsAsked) status = kMatchEnded;
      break;
    }
    auto ends = DeadlineAfter(phase.seconds);
    auto redraw = Clock::now();
    std::string stop;
    BeatWatch beats(session);
    while (Clock::now() < ends && (stop = StopReason(session, phase.enabled)).empty()) {
      if (beats.Silent()) {
        stop = kSilent;
        break;
      }
      if (Clock::now() >= redraw) {
        progress.Left(phase.name,
                      std::max(0.0, std::chrono::duration<double>(ends - Clock::now()).count()));
        redraw += kRedraw;
      }
      // Woken early by an e-stop; the other conditions are looked at every kLook.
      kessa::WaitForEntryChange(estop, kessa::GetEntryVersion(estop), std::min(kLook, Left(ends)));
    }
    if (!stop.empty()) {
      ended_in = phase.name;
      ended_by = stop;
      status = g_signal != 0 ? 128 + g_signal : kMatchEnded;
      break;
    }
  }
  // Whatever happened, the robot ends disabled.
  std::string why;
  Write disable{"mode/enabled?", kessa::MakeBoolean(false), ""};
  int disabled = SendAndJudge(session, disable, DeadlineAfter(o.timeout_s), &why);
  // A link that comes back hears what changed meanwhile in one go, and the disable an e-stop
  // caused may be read before the stop itself. The answer to the disable above came after all
  // of it: the stop, if it is still set, is what ended the match.
  if (ended_by == kDisabled && session.GetBoolean(std::string(kControl) + "mode/estop?") == true) {
    ended_by = kEstopSet;
  }
  if (ended_in != nullptr) {
    result = "match ended in the " + std::string(ended_in) + " phase: " + ended_by;
  }
  if (disabled != kOk) {
    result += "; could not disable the robot: " + why;
    if (status == kOk) status = disabled;
  } else if (status != kOk) {
    result += "; disabled";
  }
  progress.End(status, result);
  ArmWatchdog(DeadlineAfter(o.timeout_s) + kTeardownGrace, status,
              "closing the link to the broker did not end within --timeout");
  return status;
}

}  // namespace telvane_cli
