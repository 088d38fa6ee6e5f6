/*
 * Turns a command line into one write to the control table and reports whether the value asked for
 * came into force. RunWrite drives it: WriteFor checks the argument, a session connects, the
 * simulator is made to show that it answers, then SendAndJudge sends and waits, and ReportWrite
 * prints. An e-stop, and a clear-estop with no simulator alive, leave that path early for their
 * own handlers. JudgeAnswer depends on Send having run first, since it compares the host's view
 * with the versions recorded there.
 */
#include "commands.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "exit_status.h"
#include "fleet.h"
#include "kept_estop.h"
#include "kessa/codec.h"
#include "liveness.h"
#include "output.h"
#include "watchdog.h"

namespace telvane_cli {
namespace {

// The whole text has to be a number: "2x" stops short of the end and is turned down, as are an
// empty argument, a leading plus sign and "nan".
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
    // The e-stop is looked for in both the control table and the host's view; either one being
    // true is enough to name it as the reason.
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
  // An entry that was absent before counts as a change too; one that has vanished since does not,
  // as only the present entries are walked.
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
  // A missing argument becomes an empty string, which the checks below turn down with their usual
  // message, so args is not read when it is empty.
  const std::string arg = o.args.empty() ? std::string() : o.args.front();
  if (c == "mode") {
    if (arg != "auto" && arg != "teleop" && arg != "test") {
      *error = "mode must be auto, teleop or test, not '" + arg + "'";
      return std::nullopt;
    }
    // Each mode has an entry of its own and is chosen by writing true to it: "teleop" gives
    // "mode/teleop?".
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
    // The range is not checked here: a station of 7 is sent as it is, and JudgeAnswer reports what
    // the simulator made of it.
    auto value = kessa::MakeDouble(*number);
    return c == "station" ? Write{"alliance/station", value, "station " + Shown(*value)}
                          : Write{"timing_hz", value, "rate " + Shown(*value) + " ticks/s"};
  }
  *error = "'" + c + "' writes nothing";
  return std::nullopt;
}

std::chrono::milliseconds CommandValidity(const Write& write, Clock::time_point answer_by) {
  // An e-stop is never refused for being late: a stop is always welcome.
  if (write.key == "mode/estop?" && write.value->GetBoolean() == true) {
    return std::chrono::milliseconds(0);
  }
  // Send's default deadline means the caller set none, so the command gets no expiry either, as
  // with the e-stop above.
  if (answer_by == Clock::time_point::max()) return std::chrono::milliseconds(0);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answer_by - Clock::now());
  // The simulator's answer needs time to come back before we stop waiting for it: a command
  // it takes at the last moment must not be reported as not done.
  auto margin = std::min(std::chrono::milliseconds(500), left / 4);
  // With 4000 ms left the margin is 500 and the command is valid for 3500; with 400 left they are
  // 100 and 300. The floor of 1 covers a deadline already reached, since 0 would mean no expiry.
  return std::max(std::chrono::milliseconds(1), left - margin);
}

SentWrite Send(const Session& session, const Write& write, Clock::time_point answer_by) {
  // The versions are taken before the command goes out. Taken after, they could already include
  // its effect, and RobotStateChanged would then miss it.
  SentWrite sent{write, RobotStateVersions(session)};
  kessa::SendCommand(session.Entry(std::string(kControl) + write.key), write.value,
                     CommandValidity(write, answer_by));
  return sent;
}

int SendAndJudge(const Session& session, const Write& write, Clock::time_point deadline,
                 std::string* message) {
  return JudgeAnswer(session, Send(session, write, deadline), deadline, message);
}

int JudgeAnswer(const Session& session, const SentWrite& sent, Clock::time_point deadline,
                std::string* message) {
  const Write& write = sent.write;
  kessa::EntryHandle entry = session.Entry(std::string(kControl) + write.key);
  kessa::CommandResult result = kessa::WaitForCommandResult(entry, Left(deadline));
  switch (result.outcome) {
    case kessa::CommandOutcome::kAnswered:
      // An answer is not yet success: it carries the value in force, which has to equal the one
      // asked for. A rate of 500 answered with 100 ends in kNotAsAsked and the "clamped" wording
      // of WhyNot.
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
    // Reached when no outcome above fits, such as when the time runs out. The versions Send
    // recorded decide between an answer lost on its way back and no simulator at all.
    default:
      // The broker took the write (it did not refuse it) and the robot was told something new,
      // so a simulator runs and obeyed; its answer can only have been refused on the way back.
      if (RobotStateChanged(session, sent.robot_before)) {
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

void ReportWrite(const std::string& command, const Session& session, const Write& write, int status,
                 const std::string& message,
                 std::vector<std::pair<const char*, std::string>> extra) {
  auto in_force = session.Get(std::string(kControl) + write.key);
  if (status == kOk) {
    if (GetOutputMode().json) {
      JsonObject result(kResultSchema);
      result.Add("command", JsonString(command))
          .Add("entry", JsonString(write.key))
          .Add("in_force", Json(in_force))
          .Add("result", JsonString(message));
      for (const auto& [name, json] : extra) result.Add(name, json);
      PrintResult(result.Line());
    } else {
      PrintResult(message + "\n");
    }
    return;
  }
  // Put in front, so that command and entry open the fields ahead of the caller's extras.
  extra.insert(extra.begin(), {{"command", JsonString(command)}, {"entry", JsonString(write.key)}});
  if (status == kNotAsAsked) extra.push_back({"in_force", Json(in_force)});
  PrintError(status, message, extra);
}

int RunWrite(const Options& o, const kessa::Settings& settings) {
  std::string error;
  auto write = WriteFor(o, &error);
  // The argument is settled before any connection is made, so a malformed one ends here without
  // contact with the broker.
  if (!write) {
    PrintError(kBadUsage, error + " (see telvane help " + o.command + ")");
    return kBadUsage;
  }
  // The timeout covers the whole command: time spent connecting and waiting for the simulator is
  // taken from the time left for its answer.
  auto deadline = DeadlineAfter(o.timeout_s);
  Session session(settings, settings.ns);
  if (int status = session.Connect(deadline); status != kOk) return status;
  // The stop skips the reachability and liveness checks below, as none of them may hold it up.
  if (write->key == "mode/estop?" && write->value->GetBoolean() == true) {
    return Decided(RunEstop(o, session, *write, deadline));
  }
  if (int status = SayIfOutOfReach(session, deadline); status != kOk) return status;
  // A simulator that is not running has nothing to clear but the e-stop kept for its start.
  // (One that starts meanwhile is told by ClearKeptEstop.)
  if (write->key == "mode/estop?" && session.GetBoolean(kAlive) != true) {
    // Only a clear-estop gets here, since a write of true to this entry has returned above.
    // Anything but a true alive entry counts as not running.
    return Decided(ClearKeptEstop(o, session, deadline));
  }
  // Anything but an e-stop waits for a simulator that answers, so that it cannot take effect
  // by surprise later.
  if (!session.WaitAlive(deadline)) {
    ReportWrite(o.command, session, *write, kNoSimulator,
                "no simulator is running on " + session.Where() + " (waited " +
                    Seconds(o.timeout_s) + "); nothing written",
                {{"liveness", JsonString(Words(Liveness::kNotRunning))}});
    return Decided(kNoSimulator);
  }
  bool stripped = false;
  // WaitAlive goes by the alive entry, which can still be true while the simulator is frozen, so
  // the simulator is now asked directly. `stripped` comes back to choose the wording of the error.
  if (Liveness liveness = AskSimulator(session, deadline, &stripped);
      liveness != Liveness::kRunning) {
    ReportWrite(o.command, session, *write, kNoSimulator,
                (stripped ? StrippedWords(session)
                          : "the simulator on " + session.Where() +
                                " does not answer (frozen or cut off from the broker)") +
                    "; nothing written",
                {{"liveness", JsonString(Words(liveness))}});
    return Decided(kNoSimulator);
  }
  std::string message;
  int status = SendAndJudge(session, *write, deadline, &message);
  // Only this status gets a new text, with the broker and the timeout in it; other failures keep
  // JudgeAnswer's message, which names their own cause.
  if (status == kNoSimulator) {
    message = "no simulator on " + session.Where() + " answered within " + Seconds(o.timeout_s);
  }
  ReportWrite(o.command, session, *write, status, message);
  return Decided(status);
}

}  // namespace telvane_cli
