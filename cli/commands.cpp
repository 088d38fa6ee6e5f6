#include "commands.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "exit_status.h"
#include "fleet.h"
#include "kept_estop.h"
#include "kessa/codec.h"
#include "liveness.h"

namespace telvane_cli {
namespace {

std::optional<double> ParseNumber(const std::string& text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || std::isnan(value)) {
    return std::nullopt;
  }
  return value;
}

std::string Shown(const kessa::Value& value) { return kessa::EncodePayload(value); }

// Why the simulator holds `in_force` instead of what `write` asked for.
std::string WhyNot(const Session& session, const Write& write, const kessa::Value& in_force) {
  const std::string asked = Shown(*write.value);
  const std::string held = Shown(in_force);
  if (write.key == "mode/enabled?" && write.value->GetBoolean() == true) {
    bool estop = session.GetBoolean(std::string(kControl) + "mode/estop?") == true ||
                 session.GetBoolean(std::string(kHostView) + "estop?") == true;
    if (estop) {
      return "refused: the emergency stop is set (enabled? is false); clear it with "
             "'telvane clear-estop', then enable";
    }
    return "refused: the simulator keeps the robot disabled (enabled? is false)";
  }
  if (write.key == "alliance/station") {
    return "clamped: station " + asked + " is outside 1 to 3; in force: station " + held;
  }
  if (write.key == "timing_hz") {
    return "clamped: rate " + asked + " is outside 1 to 100 ticks per second; in force: " + held;
  }
  return "refused: " + write.key + " is " + held + ", not " + asked;
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

}  // namespace

std::optional<Write> WriteFor(const Options& o, std::string* error) {
  const std::string& c = o.command;
  auto boolean = [](const char* key, bool v, const char* done) {
    return Write{key, kessa::MakeBoolean(v), done};
  };
  if (c == "enable") return boolean("mode/enabled?", true, "enabled");
  if (c == "disable") return boolean("mode/enabled?", false, "disabled");
  if (c == "estop") return boolean("mode/estop?", true, "e-stopped");
  if (c == "clear-estop") {
    return boolean("mode/estop?", false, "e-stop cleared; the robot stays disabled");
  }
  const std::string arg = o.args.empty() ? std::string() : o.args.front();
  if (c == "mode") {
    if (arg != "auto" && arg != "teleop" && arg != "test") {
      *error = "mode must be auto, teleop or test, not '" + arg + "'";
      return std::nullopt;
    }
    return Write{"mode/" + arg + "?", kessa::MakeBoolean(true), "mode " + arg + ", disabled"};
  }
  if (c == "alliance") {
    if (arg != "red" && arg != "blue") {
      *error = "alliance must be red or blue, not '" + arg + "'";
      return std::nullopt;
    }
    return Write{"alliance/red?", kessa::MakeBoolean(arg == "red"), "alliance " + arg};
  }
  if (c == "station" || c == "rate") {
    auto number = ParseNumber(arg);
    if (!number) {
      *error = c + " must be a number, not '" + arg + "'";
      return std::nullopt;
    }
    auto value = kessa::MakeDouble(*number);
    return c == "station" ? Write{"alliance/station", value, "station " + Shown(*value)}
                          : Write{"timing_hz", value, "rate " + Shown(*value) + " ticks/s"};
  }
  *error = "'" + c + "' writes nothing";
  return std::nullopt;
}

int SendAndJudge(const Session& session, const Write& write, Clock::time_point deadline,
                 std::string* message) {
  kessa::SendCommand(session.Entry(std::string(kControl) + write.key), write.value);
  return JudgeAnswer(session, write, deadline, message);
}

int JudgeAnswer(const Session& session, const Write& write, Clock::time_point deadline,
                std::string* message) {
  kessa::EntryHandle entry = session.Entry(std::string(kControl) + write.key);
  kessa::CommandResult result = kessa::WaitForCommandResult(entry, Left(deadline));
  switch (result.outcome) {
    case kessa::CommandOutcome::kAnswered:
      if (*result.in_force == *write.value) {
        *message = write.done;
        return kOk;
      }
      *message = WhyNot(session, write, *result.in_force);
      return kNotAsAsked;
    case kessa::CommandOutcome::kRefused: {
      char reason[8];
      std::snprintf(reason, sizeof reason, "0x%02x", result.reason);
      *message = "the broker refused the write to " + write.key + " (reason " + reason +
                 (result.reason == 0x87 ? ": not authorised)" : ")");
      return kBrokerRefused;
    }
    case kessa::CommandOutcome::kNotSent:
      *message = "the link to the broker dropped before " + write.key + " was sent";
      return kBrokerRefused;
    case kessa::CommandOutcome::kLinkLost:
      *message = "the link to the broker dropped before the answer about " + write.key +
                 " came (it may have been obeyed: check with telvane status)";
      return kBrokerRefused;
    default:
      *message = "no simulator answered";
      return kNoSimulator;
  }
}

int RunWrite(const Options& o, const kessa::Settings& settings) {
  std::string error;
  auto write = WriteFor(o, &error);
  if (!write) {
    std::fprintf(stderr, "telvane: %s (see telvane --help)\n", error.c_str());
    return kBadUsage;
  }
  auto deadline = DeadlineAfter(o.timeout_s);
  Session session(settings, settings.ns);
  if (int status = session.Connect(deadline); status != kOk) return status;
  if (write->key == "mode/estop?" && write->value->GetBoolean() == true) {
    return RunEstop(session, *write, deadline);
  }
  // A simulator that is not running has nothing to clear but the e-stop kept for its start.
  // (One that starts meanwhile is told by ClearKeptEstop.)
  if (write->key == "mode/estop?" && session.GetBoolean(kAlive) != true) {
    return ClearKeptEstop(session, deadline);
  }
  // Anything but an e-stop waits for a simulator that answers, so that it cannot take effect
  // by surprise later.
  if (!session.WaitAlive(deadline)) {
    std::fprintf(stderr, "telvane: no simulator is running on %s (waited %s); nothing written\n",
                 session.Where().c_str(), Seconds(o.timeout_s).c_str());
    return kNoSimulator;
  }
  if (AskSimulator(session, deadline) != Liveness::kRunning) {
    std::fprintf(stderr,
                 "telvane: the simulator on %s does not answer (frozen or cut off from the "
                 "broker); nothing written\n",
                 session.Where().c_str());
    return kNoSimulator;
  }
  std::string message;
  int status = SendAndJudge(session, *write, deadline, &message);
  if (status == kOk) {
    std::printf("%s\n", message.c_str());
  } else if (status == kNoSimulator) {
    std::fprintf(stderr, "telvane: no simulator on %s answered within %s\n",
                 session.Where().c_str(), Seconds(o.timeout_s).c_str());
  } else {
    std::fprintf(stderr, "telvane: %s\n", message.c_str());
  }
  return status;
}

}  // namespace telvane_cli
