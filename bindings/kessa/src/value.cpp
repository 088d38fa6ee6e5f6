#include "kessa/value.h"

#include <bit>

namespace kessa {

std::optional<bool> Value::GetBoolean() const {
  if (type_ != ValueType::kBoolean) return std::nullopt;
  return boolean_ != 0;
}

std::optional<double> Value::GetDouble() const {
  if (type_ != ValueType::kDouble) return std::nullopt;
  return double_;
}

// The view points into this Value and must not outlive it.
std::optional<std::string_view> Value::GetString() const {
  if (type_ != ValueType::kString) return std::nullopt;
  return std::string_view(string_);
}

// Compares type and content; arg_ plays no part.
bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case ValueType::kUnassigned:
      return true;
    case ValueType::kBoolean:
      return (a.boolean_ != 0) == (b.boolean_ != 0);
    case ValueType::kDouble:
      // Compares bits, not numbers: a NaN equals the same NaN, so setting it again is no change,
      // while 0.0 and -0.0 differ.
      return std::bit_cast<uint64_t>(a.double_) == std::bit_cast<uint64_t>(b.double_);
    case ValueType::kString:
      return a.string_ == b.string_;
  }
  return false;
}

std::shared_ptr<const Value> MakeBoolean(bool value, uint64_t arg) {
  // A value is immutable, so every plain true and every plain false can be one and the same:
  // most writes are of these (a flag set, a decoded "true"), and each would otherwise cost an
  // allocation and its release. Never destroyed: threads may still hold them at exit.
  if (arg == 0) {
    static const auto* const kPlain = [] {
      auto* plain = new std::shared_ptr<const Value>[2];
      for (int b = 0; b < 2; ++b) {
        auto v = std::make_shared<Value>();
        v->type_ = ValueType::kBoolean;
        v->boolean_ = b;
        plain[b] = std::move(v);
      }
      return plain;
    }();
    return kPlain[value ? 1 : 0];
  }
  auto v = std::make_shared<Value>();
  v->type_ = ValueType::kBoolean;
  v->boolean_ = value ? 1 : 0;
  v->arg_ = arg;
  return v;
}

std::shared_ptr<const Value> MakeDouble(double value, uint64_t arg) {
  auto v = std::make_shared<Value>();
  v->type_ = ValueType::kDouble;
  v->double_ = value;
  v->arg_ = arg;
  return v;
}

std::shared_ptr<const Value> MakeString(std::string value, uint64_t arg) {
  auto v = std::make_shared<Value>();
  v->type_ = ValueType::kString;
  v->string_ = std::move(value);
  v->arg_ = arg;
  return v;
}

}  // namespace kessa
