// The pieces of the telvane command's JSON documents (--json). Each document is one object on
// one line whose first field, "schema", names its kind and version ("telvane.status/1"): a
// version is raised whenever a field changes meaning or goes away, not when one is added. The
// README lists every schema and field.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kessa/value.h"

namespace telvane_cli {

// The schemas of this version of the command.
inline constexpr const char* kStatusSchema = "telvane.status/1";
inline constexpr const char* kListSchema = "telvane.list/1";
inline constexpr const char* kResultSchema = "telvane.result/1";
inline constexpr const char* kEstopAllSchema = "telvane.estop-all/1";
inline constexpr const char* kMatchSchema = "telvane.match/1";
inline constexpr const char* kErrorSchema = "telvane.error/1";

// A JSON string, with quotes and escapes.
std::string JsonString(const std::string& text);
// The shortest form that reads back as `value`; null for NaN and infinities, which JSON lacks.
std::string JsonNumber(double value);

std::string Json(std::optional<bool> value);
std::string Json(std::optional<double> value);
std::string Json(const std::optional<std::string>& value);
// A boolean or a number as itself; any other value as its payload text in a string.
std::string Json(const std::shared_ptr<const kessa::Value>& value);

// Builds one object, fields in the order added; "schema" first.
class JsonObject {
 public:
  explicit JsonObject(const char* schema);
  // `json` is already JSON (from the functions above).
  JsonObject& Add(const char* name, const std::string& json);
  std::string Line() const { return text_ + "}\n"; }

 private:
  std::string text_;
};

}  // namespace telvane_cli
