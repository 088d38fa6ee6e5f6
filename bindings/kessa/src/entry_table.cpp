/*
 * Turns topic names into dense entry numbers that index entries_, and keeps a byte budget for
 * entries made by incoming messages alone. Both FindOrAdd and Admit look a name up before calling
 * Add, but only Admit charges the budget, and a later FindOrAdd refunds that charge. Entries and
 * listeners are only appended, so a number once given stays valid.
 */
#include "entry_table.h"

namespace kessa {

// The name must be absent: a second Add would append an entry that by_name_ does not point to.
uint32_t EntryTable::Add(std::string_view name) {
  if (entries_.size() >= kMaxEntries) return kNone;
  uint32_t entry = static_cast<uint32_t>(entries_.size());
  entries_.emplace_back();
  entries_.back().name = name;
  by_name_.emplace(entries_.back().name, entry);
  return entry;
}

uint32_t EntryTable::Find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it != by_name_.end() ? it->second : kNone;
}

uint32_t EntryTable::FindOrAdd(std::string_view name) {
  uint32_t entry = Find(name);
  if (entry == kNone) return Add(name);
  Entry& e = entries_[entry];
  // Nonzero marks a stranger's entry: Admit's cost includes sizeof(Entry), so even an empty name
  // and payload charge something.
  if (e.remote_bytes != 0) {
    // Looked up here: no longer a stranger's, and no longer limited.
    remote_only_bytes_ -= e.remote_bytes;
    e.remote_bytes = 0;
    --remote_only_entries_;
  }
  return entry;
}

uint32_t EntryTable::Admit(std::string_view name, size_t payload_size) {
  // What a stranger's entry costs here: its name twice (the entry, the index), its value, and
  // the entry itself. Strangers' entries share kMaxRemoteOnlyBytes.
  size_t cost = 2 * name.size() + payload_size + sizeof(Entry);
  uint32_t entry = Find(name);
  if (entry != kNone) {
    Entry& e = entries_[entry];
    if (e.remote_bytes != 0) {
      // The old charge is replaced, not added to: with a total of 1000, an old charge of 300 and a
      // cost of 500, others is 700 and the new total 1200.
      size_t others = remote_only_bytes_ - e.remote_bytes;
      if (others + cost > kMaxRemoteOnlyBytes) {
        // Over the budget: the value is forgotten rather than kept, the name stays.
        e.value = nullptr;
        ++e.version;
        // What remains was already part of the old charge, so the total cannot rise here.
        cost -= payload_size;
        remote_only_bytes_ = others + cost;
        e.remote_bytes = cost;
        return kNone;
      }
      remote_only_bytes_ = others + cost;
      e.remote_bytes = cost;
    }
    return entry;
  }
  if (remote_only_entries_ >= kMaxRemoteOnlyEntries ||
      remote_only_bytes_ + cost > kMaxRemoteOnlyBytes) {
    return kNone;
  }
  // The counters change only after Add succeeds, so a full table leaves the budget untouched.
  entry = Add(name);
  if (entry == kNone) return kNone;
  ++remote_only_entries_;
  remote_only_bytes_ += cost;
  entries_[entry].remote_bytes = cost;
  return entry;
}

void EntryTable::SetValue(uint32_t entry, std::shared_ptr<const Value> value) {
  Entry& e = entries_[entry];
  e.value = std::move(value);
  ++e.version;
}

bool EntryTable::MarkSubscribed(uint32_t entry) {
  Entry& e = entries_[entry];
  if (e.subscribed) return false;
  e.subscribed = true;
  return true;
}

uint32_t EntryTable::AddListener(uint32_t entry, EntryListenerCallback callback, unsigned flags) {
  if (listeners_.size() >= kMaxEntries) return kNone;
  uint32_t id = static_cast<uint32_t>(listeners_.size());
  listeners_.push_back(
      Listener{std::make_shared<EntryListenerCallback>(std::move(callback)), flags});
  entries_[entry].listeners.push_back(id);
  return id;
}

bool EntryTable::ListensRemote(uint32_t entry) const {
  for (uint32_t id : entries_[entry].listeners) {
    if (listeners_[id].flags & kNotifyRemote) return true;
  }
  return false;
}

void EntryTable::RemoteListeners(uint32_t entry,
                                 std::vector<std::pair<uint32_t, Callback>>* calls) const {
  calls->clear();
  for (uint32_t id : entries_[entry].listeners) {
    // Copying the shared_ptr keeps the callback alive even if listeners_ reallocates before the
    // call.
    if (listeners_[id].flags & kNotifyRemote) calls->emplace_back(id, listeners_[id].callback);
  }
}

}  // namespace kessa
