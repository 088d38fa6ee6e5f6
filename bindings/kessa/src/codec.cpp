#include "kessa/codec.h"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "topic_name.h"

namespace kessa {
namespace {

// from_chars leaves the value untouched when the magnitude does not fit; strtod in the C
// locale then gives the saturated result (infinity or zero) that a user typing "1e999" means.
double SaturatedParse(std::string_view text) {
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  // strtod_l needs a terminating null, which a string_view does not promise.
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

std::optional<double> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double out = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Tested before ec so that trailing text rules out a number even when the magnitude overflows:
  // "1e999x" stays a string.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc()) return out;
  if (ec == std::errc::result_out_of_range) return SaturatedParse(text);
  return std::nullopt;
}

}  // namespace

std::string EncodePayload(const Value& value) {
  switch (value.type()) {
    case ValueType::kBoolean:
      return *value.GetBoolean() ? "true" : "false";
    case ValueType::kDouble: {
      double d = *value.GetDouble();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      char buf[32];
      // Shortest text that reads back as the same double, at most 24 characters, so buf always has
      // room.
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, ptr);
    }
    case ValueType::kString:
      return std::string(*value.GetString());
    case ValueType::kUnassigned:
      break;
  }
  return std::string();
}

std::shared_ptr<const Value> DecodePayload(std::string_view payload) {
  if (payload == "true") return MakeBoolean(true);
  if (payload == "false") return MakeBoolean(false);
  if (auto number = ParseNumber(payload)) return MakeDouble(*number);
  return MakeString(std::string(payload));
}

bool IsValidKey(std::string_view key) {
  // A plain scan: find_first_of searches the set once per character, on every message.
  for (char c : key) {
    if (c == '/' || c == '+' || c == '#' || c == '\0') return false;
  }
  return !key.empty();
}

std::string TopicForName(std::string_view ns, std::string_view name) {
  if (ns.empty()) return std::string(name);
  std::string topic;
  topic.reserve(ns.size() + 1 + name.size());
  topic.append(ns).append("/").append(name);
  return topic;
}

std::optional<std::string_view> NameInTopic(std::string_view ns, std::string_view topic) {
  std::string_view name = topic;
  if (!ns.empty()) {
    if (topic.size() <= ns.size() + 1 || topic.substr(0, ns.size()) != ns ||
        topic[ns.size()] != '/') {
      return std::nullopt;
    }
    name = topic.substr(ns.size() + 1);
  }
  // One pass, as each message's topic is read: every level a valid key, so no empty level (a
  // leading, trailing or doubled '/'). The characters a key may not hold all sort below '0',
  // so most characters cost one comparison.
  char previous = '/';
  for (char c : name) {
    if (static_cast<unsigned char>(c) < '0' &&
        (c == '+' || c == '#' || c == '\0' || (c == '/' && previous == '/'))) {
      return std::nullopt;
    }
    previous = c;
  }
  if (previous == '/') return std::nullopt;  // empty, or a trailing '/'
  return name;
}

std::optional<std::string> NameForTopic(std::string_view ns, std::string_view topic) {
  auto name = NameInTopic(ns, topic);
  if (!name) return std::nullopt;
  return std::string(*name);
}

}  // namespace kessa
