// What `status` and `list` print: plain text for people, or one JSON document (--json, see
// json.h) for scripts. Values the broker does not hold show as "unknown" (status), "?" (list)
// or null. "alive" is true for a simulator that answered just now; "liveness" tells the other
// two cases apart (liveness.h).
#pragma once

#include <string>
#include <vector>

#include "fleet.h"
#include "liveness.h"
#include "session.h"

namespace telvane_cli {

std::string FormatStatus(const Session& session, Liveness liveness, bool json);
// The entries FormatStatus shows, which `status` waits for.
std::vector<std::string> StatusFields();
std::string FormatFleet(const std::vector<SimulatorView>& fleet, bool json);

// "red1" … "blue3" for a station id 0 … 5; "?" otherwise.
std::string StationName(std::optional<double> id);

}  // namespace telvane_cli
