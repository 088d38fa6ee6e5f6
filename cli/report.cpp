/*
 * Builds the text or JSON that the status and list commands show, without waiting or printing. For
 * status, RunStatus first waits for the names in StatusFields and then has FormatStatus read them
 * from the session. A value that never came stays an empty optional all the way to the output, so
 * it is never mistaken for false or zero. FormatFleet does the same from views already filled in.
 */
#include "report.h"

#include <cmath>
#include <cstdio>

#include "json.h"

namespace telvane_cli {
namespace {

// What status says of a field that has no value by its timeout.
constexpr const char* kUnknown = "unknown";

// The list's ALIVE column.
const char* Alive(Liveness liveness) {
  // "no answer" is nine characters, exactly the width FormatFleet gives this column; a longer word
  // would push the rest of the row aside.
  switch (liveness) {
    case Liveness::kRunning:
      return "yes";
    case Liveness::kNotAnswering:
      return "no answer";
    default:
      return "no";
  }
}

std::string Text(std::optional<bool> value, const char* yes, const char* no,
                 const char* unknown = "?") {
  return value ? (*value ? yes : no) : unknown;
}

// The mode that the control table's radio buttons select.
std::optional<std::string> ControlMode(const Session& s) {
  // An entry that is missing compares unequal to true, like one that is false. Should two buttons
  // read true at once, the first in this list wins.
  for (const char* mode : {"teleop", "auto", "test"}) {
    if (s.GetBoolean(std::string(kControl) + "mode/" + mode + "?") == true) return mode;
  }
  return std::nullopt;
}

// Nothing is returned both when the entry is absent and when it holds something other than a
// string. The text is copied because `value` ends with this function.
std::optional<std::string> HostMode(const Session& s) {
  auto value = s.Get(std::string(kHostView) + "mode");
  if (!value || !value->GetString()) return std::nullopt;
  return std::string(*value->GetString());
}

}  // namespace

// These are the entries FormatStatus reads, directly or through HostMode and ControlMode. A field
// added there belongs here too, or it may be printed as unknown merely because nobody waited for
// it.
std::vector<std::string> StatusFields() {
  std::vector<std::string> fields;
  for (const char* key :
       {"mode", "enabled?", "estop?", "fms?", "ds?", "station_id", "match_time", "ticks"}) {
    fields.push_back(std::string(kHostView) + key);
  }
  for (const char* key : {"mode/teleop?", "mode/auto?", "mode/test?", "mode/enabled?",
                          "mode/estop?", "alliance/red?", "alliance/station", "timing_hz"}) {
    fields.push_back(std::string(kControl) + key);
  }
  return fields;
}

std::string StationName(std::optional<double> id) {
  // The negated range also catches NaN, which must not reach the cast to int. Ids 0 to 2 are red 1
  // to 3 and 3 to 5 are blue 1 to 3: 4 gives 4 % 3 + 1 = 2, "blue2". A fraction such as 2.5 gives
  // "?".
  if (!id || !(*id >= 0 && *id <= 5) || *id != std::floor(*id)) return "?";
  int n = static_cast<int>(*id);
  return (n < 3 ? "red" : "blue") + std::to_string(n % 3 + 1);
}

std::string FormatStatus(const Session& s, Liveness liveness, bool json) {
  auto host = [&](const char* key) { return std::string(kHostView) + key; };
  auto control = [&](const char* key) { return std::string(kControl) + key; };
  // A simulator that doesn't answer counts as not alive here; the "liveness" field tells it from
  // one that isn't running.
  bool alive = liveness == Liveness::kRunning;
  auto red = s.GetBoolean(control("alliance/red?"));
  if (json) {
    std::string out = "{\"schema\":" + JsonString(kStatusSchema) +
                      ",\"namespace\":" + JsonString(s.Namespace()) +
                      ",\"alive\":" + std::string(alive ? "true" : "false") +
                      ",\"liveness\":" + JsonString(Words(liveness));
    out += ",\"host\":{\"mode\":" + Json(HostMode(s));
    out += ",\"enabled\":" + Json(s.GetBoolean(host("enabled?")));
    out += ",\"estop\":" + Json(s.GetBoolean(host("estop?")));
    out += ",\"fms\":" + Json(s.GetBoolean(host("fms?")));
    out += ",\"ds\":" + Json(s.GetBoolean(host("ds?")));
    out += ",\"station_id\":" + Json(s.GetDouble(host("station_id")));
    out += ",\"match_time\":" + Json(s.GetDouble(host("match_time")));
    // The brace closes "host", so a new host field goes before this one. The two braces after
    // "rate" close "control" and the document.
    out += ",\"ticks\":" + Json(s.GetDouble(host("ticks"))) + "}";
    out += ",\"control\":{\"mode\":" + Json(ControlMode(s));
    out += ",\"enabled\":" + Json(s.GetBoolean(control("mode/enabled?")));
    out += ",\"estop\":" + Json(s.GetBoolean(control("mode/estop?")));
    // An alliance not yet heard must stay empty; testing only for true would report it as blue.
    out += ",\"alliance\":" +
           Json(red ? std::optional<std::string>(*red ? "red" : "blue") : std::nullopt);
    out += ",\"station\":" + Json(s.GetDouble(control("alliance/station")));
    out += ",\"rate\":" + Json(s.GetDouble(control("timing_hz"))) + "}}\n";
    return out;
  }
  auto number = [](std::optional<double> v) { return v ? JsonNumber(*v) : std::string(kUnknown); };
  auto text = [](std::optional<bool> v, const char* yes, const char* no) {
    return Text(v, yes, no, kUnknown);
  };
  // A missing id reads "unknown", while one that is present but outside 0 to 5 reads "?" from
  // StationName.
  auto station = [](std::optional<double> id) {
    return id ? StationName(id) : std::string(kUnknown);
  };
  std::string out =
      "simulator: " + std::string(Words(liveness)) +
      (liveness == Liveness::kNotAnswering ? " (frozen or cut off from the broker)" : "") + " (" +
      s.Where() + ")\n";
  // Printed whatever the liveness, so under a simulator that doesn't answer these are the values
  // the session last held.
  out += "robot:     " + HostMode(s).value_or(kUnknown) + ", " +
         text(s.GetBoolean(host("enabled?")), "enabled", "disabled") + ", " +
         text(s.GetBoolean(host("estop?")), "e-stopped", "no e-stop") + ", station " +
         station(s.GetDouble(host("station_id"))) + ", match time " +
         number(s.GetDouble(host("match_time"))) + " ms, " + number(s.GetDouble(host("ticks"))) +
         " ticks\n";
  out += "control:   " + ControlMode(s).value_or(kUnknown) + ", " +
         text(s.GetBoolean(control("mode/enabled?")), "enabled", "disabled") + ", " +
         text(s.GetBoolean(control("mode/estop?")), "e-stop set", "no e-stop") + ", " +
         text(red, "red", "blue") + " station " + number(s.GetDouble(control("alliance/station"))) +
         ", " + number(s.GetDouble(control("timing_hz"))) + " ticks/s\n";
  return out;
}

// Rows keep the order of `fleet`. An empty one gives an empty "simulators" array, or the heading
// alone as text.
std::string FormatFleet(const std::vector<SimulatorView>& fleet, bool json) {
  if (json) {
    std::string out = "{\"schema\":" + JsonString(kListSchema) + ",\"simulators\":[";
    for (size_t i = 0; i < fleet.size(); ++i) {
      const SimulatorView& v = fleet[i];
      if (i > 0) out += ",";
      bool alive = v.liveness == Liveness::kRunning;
      out += "{\"namespace\":" + JsonString(v.ns) + ",\"alive\":" + (alive ? "true" : "false") +
             ",\"liveness\":" + JsonString(Words(v.liveness)) + ",\"mode\":" + Json(v.mode) +
             ",\"enabled\":" + Json(v.enabled) + ",\"estop\":" + Json(v.estop) +
             ",\"station_id\":" + Json(v.station_id) + "}";
    }
    return out + "]}\n";
  }
  std::string out;
  char line[1024];
  // The widths must match those of the row format below. They pad but don't cut, so a namespace
  // over 20 characters shifts its own row.
  std::snprintf(line, sizeof line, "%-20s %-9s %-6s %-8s %-6s %s\n", "NAMESPACE", "ALIVE", "MODE",
                "ENABLED", "ESTOP", "STATION");
  out += line;
  for (const SimulatorView& v : fleet) {
    // The strings made by value_or, Text and StationName live until the end of this statement,
    // which is long enough for their c_str().
    std::snprintf(line, sizeof line, "%-20s %-9s %-6s %-8s %-6s %s\n",
                  v.ns.empty() ? "(none)" : v.ns.c_str(), Alive(v.liveness),
                  v.mode.value_or("?").c_str(), Text(v.enabled, "yes", "no").c_str(),
                  Text(v.estop, "yes", "no").c_str(), StationName(v.station_id).c_str());
    out += line;
  }
  return out;
}

}  // namespace telvane_cli
