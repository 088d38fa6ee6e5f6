// Object wrappers over the handle API: an instance, its tables and their entries.
//
// Instance and Entry are small value types around a handle and are cheap to copy. Tables are
// held through std::shared_ptr<Table>; a table is only a path, so many Table objects may name
// the same table. None of them owns the instance: OwnedInstance does that for callers other
// than the default instance's users. All methods may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kessa/kessa.h"

namespace kessa {

class Table;

class Instance {
 public:
  Instance() = default;
  explicit Instance(InstanceHandle handle) : handle_(handle) {}

  // Calls GetDefaultInstance().
  static Instance GetDefault();

  // The root table `key`; never null. The instance starts sharing everything below it.
  std::shared_ptr<Table> GetTable(std::string_view key) const;

  void Flush() const;
  InstanceHandle GetHandle() const { return handle_; }

 private:
  InstanceHandle handle_ = 0;
};

class Entry {
 public:
  Entry() = default;
  explicit Entry(EntryHandle handle) : handle_(handle) {}

  // Forced writes: MakeDouble/MakeBoolean(value, 0), then SetEntryTypeValue.
  void ForceSetDouble(double value) const;
  void ForceSetBoolean(bool value) const;
  void ForceSetString(std::string value) const;

  ListenerHandle AddListener(EntryListenerCallback callback, unsigned flags) const;
  // Declares the entry's stop (SetEntrySafeValue).
  void SetSafeBoolean(bool value) const;
  std::shared_ptr<const Value> GetValue() const { return GetEntryValue(handle_); }
  EntryHandle GetHandle() const { return handle_; }

 private:
  EntryHandle handle_ = 0;
};

class Table {
 public:
  Table(Instance instance, std::string path) : instance_(instance), path_(std::move(path)) {}

  // The child table `key`; never null.
  std::shared_ptr<Table> GetSubTable(std::string_view key) const;

  // The entry `key` of this table; one key always yields the same entry.
  Entry GetEntry(std::string_view key) const;

  Instance GetInstance() const { return instance_; }
  const std::string& GetPath() const { return path_; }

 private:
  Instance instance_;
  std::string path_;
};

// An instance of its own for tools, tests and the host; destroyed with this object.
class OwnedInstance {
 public:
  // Aborts with the reason on stderr for a malformed URL: callers pass URLs they built.
  explicit OwnedInstance(const std::string& url, const InstanceOptions& options = {});
  ~OwnedInstance();
  OwnedInstance(const OwnedInstance&) = delete;
  OwnedInstance& operator=(const OwnedInstance&) = delete;

  Instance get() const { return Instance(handle_); }
  InstanceHandle handle() const { return handle_; }

 private:
  InstanceHandle handle_ = 0;
};

}  // namespace kessa
