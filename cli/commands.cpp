#include "commands.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "exit_status.h"
#include "fleet.h"
#include "kessa/codec.h"
#include "output.h"
#include "watchdog.h"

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

// The host's view entries that change only when what the robot was told changes (not its clock),
// with their versions now.
std::map<std::string, uint64_t> RobotStateVersions(const Session& session) {
  std::map<std::string, uint64_t> versions;
  for (const std::string& name : kessa::GetEntryNames(session.handle())) {
    if (name.rfind(kHostView, 0) != 0) continue;
    std::string key = name.substr(std::string(kHostView).size());
    if (key == "match_time" || key == "ticks" || key == "heartbeat" || key == "alive?" ||
        key == "ping") {
      continue;
    }
    versions[name] = kessa::GetEntryVersion(session.Entry(name));
  }
  return versions;
}

// Whether the simulator changed what the robot was told since `before`: it took a command.
bool RobotStateChanged(const Session& session, const std::map<std::string, uint64_t>& before) {
  for (const auto& [name, version] : RobotStateVersions(session)) {
    auto it = before.find(name);
    if (it == before.end() || it->second != version) return true;
  }
  return false;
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
  kessa::EntryHandle entry = session.Entry(std::string(kControl) + write.key);
  auto robot_before = RobotStateVersions(session);
  kessa::SendCommand(entry, write.value);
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
      // The broker took the write (it did not refuse it) and the robot was told something new,
      // so a simulator runs and obeyed; its answer can only have been refused on the way back.
      if (RobotStateChanged(session, robot_before)) {
        std::string user = session.Username().empty() ? "<user>" : session.Username();
        *message = "the simulator on " + session.Where() + " took " + write.key +
                   " (what the robot was told changed) but its answer never came: the broker "
                   "most likely refused it. With an ACL, the simulator's user must be allowed "
                   "to write kessa-reply/" +
                   user + "/# (see config/acl.example)";
        return kBrokerRefused;
      }
      *message = "no simulator answered";
      return kNoSimulator;
  }
}

int RunWrite(const Options& o, const kessa::Settings& settings) {
  std::string error;
  auto write = WriteFor(o, &error);
  if (!write) {
    PrintError(kBadUsage, error + " (see telvane help " + o.command + ")");
    return kBadUsage;
  }
  auto deadline = DeadlineAfter(o.timeout_s);
  Session session(settings, settings.ns);
  if (int status = session.Connect(deadline); status != kOk) return status;
  // An e-stop goes out whatever: retained, it stops a simulator that is cut off from the
  // broker once it is back. Anything else waits for a running simulator, so that it cannot
  // take effect by surprise later.
  bool is_estop = write->key == "mode/estop?" && write->value->GetBoolean() == true;
  if (!is_estop && !session.WaitAlive(deadline)) {
    PrintError(kNoSimulator, "no simulator is running on " + session.Where() + " (waited " +
                                 Seconds(o.timeout_s) + "); nothing written");
    return kNoSimulator;
  }
  std::string message;
  int status = SendAndJudge(session, *write, deadline, &message);
  if (status == kNoSimulator) {
    message = "no simulator on " + session.Where() + " answered within " + Seconds(o.timeout_s) +
              (is_estop ? "; the e-stop stays on the broker and stops it when it reconnects" : "");
  }
  auto in_force = session.Get(std::string(kControl) + write->key);
  if (status == kOk) {
    if (GetOutputMode().json) {
      PrintResult(JsonObject(kResultSchema)
                      .Add("command", JsonString(o.command))
                      .Add("entry", JsonString(write->key))
                      .Add("in_force", Json(in_force))
                      .Add("result", JsonString(message))
                      .Line());
    } else {
      PrintResult(message + "\n");
    }
  } else {
    std::vector<std::pair<const char*, std::string>> extra = {{"command", JsonString(o.command)},
                                                              {"entry", JsonString(write->key)}};
    if (status == kNotAsAsked) extra.push_back({"in_force", Json(in_force)});
    PrintError(status, message, extra);
  }
  return Decided(status);
}

int RunEstopAll(const Options& o, const kessa::Settings& settings) {
  auto deadline = DeadlineAfter(o.timeout_s);
  Session session(settings, "");
  if (int status = session.Connect(deadline, FleetFilters()); status != kOk) return status;
  auto fleet = ReadFleet(session);
  if (fleet.empty()) {
    PrintError(kNoSimulator, "no simulator found on " + session.Where());
    return kNoSimulator;
  }
  // Every one is written first, then all are waited for together: one that does not answer
  // must not delay the stop of the others.
  auto key = [](const SimulatorView& v) { return InNamespace(v.ns, kControl) + "mode/estop?"; };
  for (const SimulatorView& v : fleet) {
    kessa::SendCommand(session.Entry(key(v)), kessa::MakeBoolean(true));
  }
  int worst = kOk;
  for (const SimulatorView& v : fleet) {
    std::string name = v.ns.empty() ? "(none)" : v.ns;
    auto result = kessa::WaitForCommandResult(
        session.Entry(key(v)), v.alive ? Left(deadline) : std::chrono::milliseconds(0));
    auto done = [&](const std::string& what) {
      PrintResult(GetOutputMode().json ? JsonObject(kEstopAllSchema)
                                             .Add("namespace", JsonString(v.ns))
                                             .Add("result", JsonString(what))
                                             .Line()
                                       : name + ": " + what + "\n");
    };
    auto failed = [&](int status, const std::string& what) {
      PrintError(status, name + ": " + what, {{"namespace", JsonString(v.ns)}});
    };
    if (result.outcome == kessa::CommandOutcome::kAnswered &&
        result.in_force->GetBoolean() == true) {
      done("e-stopped");
    } else if (result.outcome == kessa::CommandOutcome::kRefused) {
      char reason[8];
      std::snprintf(reason, sizeof reason, "0x%02x", result.reason);
      failed(kBrokerRefused, std::string("the broker refused the write (reason ") + reason + ")");
      worst = kBrokerRefused;
    } else if (!v.alive) {
      done("not running; the e-stop stays on the broker for when it reconnects");
    } else {
      failed(kNoSimulator, "no answer within " + Seconds(o.timeout_s));
      if (worst == kOk) worst = kNoSimulator;
    }
  }
  return Decided(worst);
}

}  // namespace telvane_cli
