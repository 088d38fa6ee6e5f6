// The entry name a received topic stands for, as a view into the topic: NameForTopic
// (kessa/codec.h) without its copy, for the store's own paths that only look the name up,
// once per message.
//
// Pure function: no state, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace kessa {

// Empty when the topic lies outside the namespace or is not a well-formed name; else a view
// of `topic`, valid as long as it is.
std::optional<std::string_view> NameInTopic(std::string_view ns, std::string_view topic);

}  // namespace kessa
