/*
 * Turns single values into JSON text and joins them into one-line objects; a missing value becomes
 * null, so its field stays present.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "kessa/codec.h"

namespace telvane_cli {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[32];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, ptr);
}

std::string Json(std::optional<bool> value) { return value ? (*value ? "true" : "false") : "null"; }
std::string Json(std::optional<double> value) { return value ? JsonNumber(*value) : "null"; }
std::string Json(const std::optional<std::string>& value) {
  return value ? JsonString(*value) : "null";
}
std::string Json(const std::shared_ptr<const kessa::Value>& value) {
  if (!value) return "null";
  // The test is whether a boolean is there, not its value, so a stored false prints as false.
  if (auto b = value->GetBoolean()) return Json(b);
  if (auto d = value->GetDouble()) return Json(d);
  return JsonString(kessa::EncodePayload(*value));
}

JsonObject::JsonObject(const char* schema) : text_("{\"schema\":" + JsonString(schema)) {}

// The name is escaped but `json` is pasted in unchanged: Add("n", "1") appends ,"n":1 and the
// closing brace comes from Line().
JsonObject& JsonObject::Add(const char* name, const std::string& json) {
  text_ += ",";
  text_ += JsonString(name);
  text_ += ":";
  text_ += json;
  return *this;
}

}  // namespace telvane_cli
