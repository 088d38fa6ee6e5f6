// A stamp (transport.h) as MQTT 5 properties: user properties name the owner, number its
// publishes and say their clock, say which entry an answer is about and carry a command's
// deadline; a command that
// asks for an answer carries a Response Topic and Correlation Data, and one with a deadline a
// message expiry as well.
//
// Threads: any; these read nothing but their arguments and the clock.
#pragma once

#include <mosquitto.h>

#include "transport.h"

namespace kessa {

// The stamp's properties, or null for an unstamped message. The caller owns the list.
// `now_ms` above 0 is said as the owner's clock on an owner's message (never on a will, which
// the broker sends long after it was made).
mosquitto_property* StampProperties(const Stamp& stamp, int64_t now_ms = 0);
// The stamp a message carries. A deadline that does not parse is taken as already past.
Stamp ReadStamp(const mosquitto_property* props);

}  // namespace kessa
