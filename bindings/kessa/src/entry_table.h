// The entry table of one instance: names and their entry numbers, the cached value and the
// version of each entry, its listeners, whether an owner's entry has its own subscription,
// and the budget that bounds what strangers' topics may add to the cache.
//
// An owned entry's value in force is not here but in OwnerCore: Cached() is the cache of an
// entry this instance does not own (a client's, or an owner's entry before its first write).
//
// Threads: none of its own and no lock; the instance calls it with its own lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kessa/kessa.h"
#include "kessa/value.h"

namespace kessa {

class EntryTable {
 public:
  // Entries that only other clients' topics created, and the bytes they may hold together
  // (names and values). Past either, a value on an unknown topic is not cached, so a client
  // that writes endless or large new names cannot grow the cache without bound; a value that
  // is cleared (an empty retained message) gives its value's bytes back. Entries looked up
  // here are not limited by it; a value that arrived for a name before it was looked up here
  // and past the budget is not kept (look up what you need before sharing its root).
  static constexpr size_t kMaxRemoteOnlyEntries = 4096;
  static constexpr size_t kMaxRemoteOnlyBytes = 4 << 20;
  // The low 24 bits of a handle number the entries and the listeners.
  static constexpr size_t kMaxEntries = 0xFFFFFE;
  static constexpr uint32_t kNone = UINT32_MAX;

  using Callback = std::shared_ptr<EntryListenerCallback>;

  // The entry of `name`, created empty if new; kNone when the handle space is full. One
  // looked up this way is no stranger's: it leaves the budget.
  uint32_t FindOrAdd(std::string_view name);
  // The entry a message on `name` is heard for, within the budget of strangers' entries;
  // kNone when the message is not to be heard further: not cached, or its value forgotten.
  uint32_t Admit(std::string_view name, size_t payload_size);
  uint32_t Find(std::string_view name) const;
  bool Has(uint32_t entry) const { return entry < entries_.size(); }
  size_t size() const { return entries_.size(); }

  const std::string& Name(uint32_t entry) const { return entries_[entry].name; }
  const std::shared_ptr<const Value>& Cached(uint32_t entry) const { return entries_[entry].value; }
  uint64_t Version(uint32_t entry) const { return entries_[entry].version; }
  // A new value (null: none) for the cache, and a new version.
  void SetValue(uint32_t entry, std::shared_ptr<const Value> value);
  // A new version alone: the value lives elsewhere (an owned entry's, in OwnerCore).
  void Bump(uint32_t entry) { ++entries_[entry].version; }
  // Only strangers' topics made it (it counts against the budget).
  bool Stranger(uint32_t entry) const { return entries_[entry].remote_bytes != 0; }

  // An owner's entry below a shared root gets a subscription of its own topic, once: true
  // the first time it is asked for.
  bool MarkSubscribed(uint32_t entry);

  // kNone when the listener space is full.
  uint32_t AddListener(uint32_t entry, EntryListenerCallback callback, unsigned flags);
  // Whether any listener of the entry wants to hear remote changes.
  bool ListensRemote(uint32_t entry) const;
  // Those listeners, with their numbers, to be called outside the instance's lock: put in
  // `calls`, emptied first.
  void RemoteListeners(uint32_t entry, std::vector<std::pair<uint32_t, Callback>>* calls) const;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<const Value> value;
    uint64_t version = 0;
    std::vector<uint32_t> listeners;
    bool subscribed = false;
    size_t remote_bytes = 0;  // for an entry only strangers' topics made: what it costs
  };
  struct Listener {
    Callback callback;
    unsigned flags;
  };

  uint32_t Add(std::string_view name);

  // Looked up by a view of a topic's name: a message costs no copy of it.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  std::deque<Entry> entries_;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> by_name_;
  std::vector<Listener> listeners_;
  size_t remote_only_entries_ = 0;
  size_t remote_only_bytes_ = 0;
};

}  // namespace kessa
