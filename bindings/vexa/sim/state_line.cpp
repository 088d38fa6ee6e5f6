#include "state_line.h"

#include <charconv>

namespace vexa_sim {
namespace {

std::string StationName(int32_t id) {
  if (id >= 0 && id <= 2) return "red" + std::to_string(id + 1);
  if (id >= 3 && id <= 5) return "blue" + std::to_string(id - 2);
  return "unknown(" + std::to_string(id) + ")";
}

}  // namespace

std::string FormatStateLine(const vexa::DriverStationState& s) {
  const char* mode = s.autonomous ? "auto" : (s.test ? "test" : "teleop");
  if (s.autonomous && s.test) mode = "auto+test";
  char time[32];
  auto [end, ec] = std::to_chars(time, time + sizeof time, s.match_time);
  return std::string("ds: mode=") + mode + " enabled=" + (s.enabled ? "1" : "0") +
         " estop=" + (s.estop ? "1" : "0") + " fms=" + (s.fms_attached ? "1" : "0") +
         " ds=" + (s.ds_attached ? "1" : "0") + " station=" + StationName(s.alliance_station_id) +
         " match_time=" + std::string(time, end);
}

bool DiffersBeyondMatchTime(const vexa::DriverStationState& a, const vexa::DriverStationState& b) {
  vexa::DriverStationState x = a;
  x.match_time = b.match_time;
  return !(x == b);
}

}  // namespace vexa_sim
