/*
 * Keeps two maps in step: each kept topic with its creator and byte charge, and each creator with
 * its totals. Keep updates both together, and Release takes a deleted value's charge off its
 * creator.
 */
#include "retain_budget.h"

namespace telvane_broker {

bool RetainBudget::Keep(std::string_view client, std::string_view topic, uint64_t payload_bytes) {
  const std::string name(topic);
  auto value = values_.find(name);
  if (payload_bytes == 0) {  // the broker deletes the value, if there is one
    if (value != values_.end()) {
      // Comes before the erase, because Release reads the creator and the bytes out of the entry
      // that goes.
      Release(value->second);
      values_.erase(value);
    }
    return true;
  }
  const uint64_t bytes = name.size() + payload_bytes;
  if (value != values_.end()) {
    Usage& creator = usage_[value->second.creator];
    creator.bytes = creator.bytes - value->second.bytes + bytes;
    value->second.bytes = bytes;
    return true;
  }
  const std::string writer(client);
  auto usage = usage_.find(writer);
  const Usage held = usage == usage_.end() ? Usage{} : usage->second;
  // Checked on a copy, so that a refused client leaves no usage entry behind. With a limit of 1000
  // names, the 1000th can be kept and the 1001st is refused.
  if (held.names + 1 > names_per_client_ || held.bytes + bytes > bytes_per_client_) return false;
  Usage& charged = usage_[writer];
  ++charged.names;
  charged.bytes += bytes;
  values_.emplace(name, Value{writer, bytes});
  return true;
}

void RetainBudget::Release(const Value& value) {
  auto usage = usage_.find(value.creator);
  if (usage == usage_.end()) return;
  if (--usage->second.names == 0) {
    usage_.erase(usage);
  } else {
    usage->second.bytes -= value.bytes;
  }
}

uint64_t RetainBudget::Names(std::string_view client) const {
  auto usage = usage_.find(std::string(client));
  return usage == usage_.end() ? 0 : usage->second.names;
}

uint64_t RetainBudget::Bytes(std::string_view client) const {
  auto usage = usage_.find(std::string(client));
  return usage == usage_.end() ? 0 : usage->second.bytes;
}

}  // namespace telvane_broker
