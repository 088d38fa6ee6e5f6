// Typed values of the Kessa table store.
//
// A Value is immutable once made and is shared between the store, its listeners and its
// callers through std::shared_ptr<const Value>, so any thread may read one at any time.
// The 64-bit argument is carried along untouched; the store uses it for nothing and callers
// may use it as a timestamp or a sequence number of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kessa {

// Wire-stable type tags; the numbers are part of the store's contract.
enum class ValueType : uint32_t {
  kUnassigned = 0,
  kBoolean = 1,
  kDouble = 2,
  kString = 4,
};

class Value {
 public:
  Value() = default;  // an unassigned value

  ValueType type() const { return type_; }
  uint64_t arg() const { return arg_; }

  bool IsBoolean() const { return type_ == ValueType::kBoolean; }
  bool IsDouble() const { return type_ == ValueType::kDouble; }
  bool IsString() const { return type_ == ValueType::kString; }

  // Each getter tests the type tag first and yields nothing for a value of another type, so
  // that a caller can never mistake a remote client's string for a number.
  std::optional<bool> GetBoolean() const;
  std::optional<double> GetDouble() const;
  std::optional<std::string_view> GetString() const;

  // Values of equal type and payload compare equal; the argument is not compared. Two
  // doubles compare by bit pattern so that a NaN equals itself and -0.0 differs from 0.0.
  friend bool operator==(const Value& a, const Value& b);

  friend std::shared_ptr<const Value> MakeBoolean(bool value, uint64_t arg);
  friend std::shared_ptr<const Value> MakeDouble(double value, uint64_t arg);
  friend std::shared_ptr<const Value> MakeString(std::string value, uint64_t arg);

 private:
  ValueType type_ = ValueType::kUnassigned;
  int32_t boolean_ = 0;  // nonzero is true
  double double_ = 0.0;
  std::string string_;
  uint64_t arg_ = 0;
};

std::shared_ptr<const Value> MakeBoolean(bool value, uint64_t arg = 0);
std::shared_ptr<const Value> MakeDouble(double value, uint64_t arg = 0);
std::shared_ptr<const Value> MakeString(std::string value, uint64_t arg = 0);

}  // namespace kessa
