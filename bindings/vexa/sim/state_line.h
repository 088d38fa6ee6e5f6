// The one-line form in which vexa-sim prints a driver-station state.
#pragma once

#include <string>

#include "vexa/host.h"

namespace vexa_sim {

// For example "ds: mode=auto enabled=1 estop=0 fms=0 ds=1 station=red1 match_time=20".
std::string FormatStateLine(const vexa::DriverStationState& state);

// True when a robot program would see a different driver station. The match time alone does
// not count: it changes every tick while enabled and would flood the console.
bool DiffersBeyondMatchTime(const vexa::DriverStationState& a, const vexa::DriverStationState& b);

}  // namespace vexa_sim
