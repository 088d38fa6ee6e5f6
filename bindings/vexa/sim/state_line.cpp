/*
 * Turns a driver-station state into words and decides whether two states differ enough to print.
 * The functions keep no state of their own, and the line takes its mode from ModeName.
 */
#include "state_line.h"

#include <charconv>

namespace vexa_sim {
namespace {

// Ids 0 to 2 are red1 to red3 and 3 to 5 are blue1 to blue3, so 4 gives "blue2"; another id is
// shown as it came, as in "unknown(7)".
std::string StationName(int32_t id) {
  if (id >= 0 && id <= 2) return "red" + std::to_string(id + 1);
  if (id >= 3 && id <= 5) return "blue" + std::to_string(id - 2);
  return "unknown(" + std::to_string(id) + ")";
}

}  // namespace

std::string ModeName(const vexa::DriverStationState& state) {
  if (state.test) return "test";
  if (state.autonomous) return "auto";
  return "teleop";
}

std::string FormatStateLine(const vexa::DriverStationState& s) {
  std::string mode = ModeName(s);
  char time[32];
  // Gives the shortest text that reads back as the same double, without a terminating null, hence
  // the range up to end below.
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
