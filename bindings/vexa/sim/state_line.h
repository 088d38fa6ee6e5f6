// The words in which vexa-sim shows a driver-station state: its printed line and the mode's
// name in the host's view of the table use the same ones.
#pragma once

#include <string>

#include "vexa/host.h"

namespace vexa_sim {

// "teleop", "auto" or "test", as the host's flags read; test wins over autonomous, as it does
// for a robot program that asks IsTest before IsAutonomous.
std::string ModeName(const vexa::DriverStationState& state);

// For example "ds: mode=auto enabled=1 estop=0 fms=0 ds=1 station=red1 match_time=20".
std::string FormatStateLine(const vexa::DriverStationState& state);

// True when a robot program would see a different driver station. The match time alone does
// not count: it changes every tick while enabled and would flood the console.
bool DiffersBeyondMatchTime(const vexa::DriverStationState& a, const vexa::DriverStationState& b);

}  // namespace vexa_sim
