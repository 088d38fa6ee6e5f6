// An MQTT 5 PUBLISH at QoS 0 as it goes on the wire, for the transport's own writes of
// telemetry (see MqttTransport::Push). Internal to the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kessa {

using UserProperties = std::vector<std::pair<std::string_view, std::string_view>>;

// Appends the packet to `out`. Appends nothing and returns false when libmosquitto would refuse
// it: a topic that is empty, holds a wildcard or is not UTF-8, a property that is not UTF-8 or a
// string too long, or a packet longer than `max_size` (the broker's maximum; 0 for none).
bool AppendQos0Publish(std::string* out, std::string_view topic, std::string_view payload,
                       bool retain, const UserProperties& properties, uint32_t max_size);

}  // namespace kessa
