// What `status` and `list` print: plain text for people, or one JSON document (--json) for
// scripts. Values the broker does not hold show as "?" or null.
#pragma once

#include <string>
#include <vector>

#include "fleet.h"
#include "session.h"

namespace telvane_cli {

std::string FormatStatus(const Session& session, bool json);
std::string FormatFleet(const std::vector<SimulatorView>& fleet, bool json);

// "red1" … "blue3" for a station id 0 … 5; "?" otherwise.
std::string StationName(std::optional<double> id);

}  // namespace telvane_cli
