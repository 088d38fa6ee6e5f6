// The text payload codec and the topic mapping of the MQTT wire form.
//
// Pure functions: no state, safe from any thread. Every MQTT client speaks this form, so a
// shell user can drive the store with mosquitto_pub and read it with mosquitto_sub.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kessa/value.h"

namespace kessa {

// Boolean: "true" / "false". Double: the shortest decimal that reads back to the same bits,
// or "nan", "inf", "-inf". String: its bytes as they are.
std::string EncodePayload(const Value& value);

// "true" / "false" is a boolean; a payload that is a number as a whole (decimal or exponent
// form, "inf", "infinity", "nan" in any case, a leading minus) is a double, with magnitudes
// past the double range read as infinity or zero; anything else, the empty payload included,
// is a string of those bytes.
std::shared_ptr<const Value> DecodePayload(std::string_view payload);

// A name is the path of an entry inside an instance: table keys and the entry key joined by
// '/', such as "sim/DS_CONTROL/mode/enabled?". A key is valid when it is not empty and holds
// no '/', '+', '#' or NUL, since those would change what the topic means to a broker.
bool IsValidKey(std::string_view key);

// The topic of an entry: the namespace (if any), then the name, joined by '/'.
std::string TopicForName(std::string_view ns, std::string_view name);

// The entry name that a received topic stands for, or nothing when the topic lies outside the
// namespace or is not a well-formed name (empty level, leading or trailing '/').
std::optional<std::string> NameForTopic(std::string_view ns, std::string_view topic);

}  // namespace kessa
