// The entry table: names and handles, values and versions, the waits for a change, listeners'
// registration, shared roots and filters, and the budget that bounds what strangers' topics may
// add to the cache.
//
// Threads: the public methods take mu_ themselves; the ...Locked ones are called with it held.
// The transport is subscribed outside mu_, since a memory hub replays into OnMessage at once.
#include "instance.h"

#include <algorithm>

#include "kessa/codec.h"

namespace kessa {
namespace {

// A filter below a namespace: valid keys, '+' for a level, '#' only as the last level.
bool IsValidFilter(std::string_view filter) {
  size_t start = 0;
  while (true) {
    size_t end = filter.find('/', start);
    std::string_view level =
        filter.substr(start, end == std::string_view::npos ? filter.npos : end - start);
    bool last = end == std::string_view::npos;
    if (level == "#") return last;
    if (level != "+" && !IsValidKey(level)) return false;
    if (last) return true;
    start = end + 1;
  }
}

}  // namespace

EntryHandle InstanceImpl::EntryHandleOf(uint32_t entry) const {
  return (index_ << 24) | (entry + 1);
}

uint32_t InstanceImpl::FindOrAddEntry(const std::string& name) {
  auto it = by_name_.find(name);
  if (it != by_name_.end()) return it->second;
  // The low 24 bits of a handle number the entries; past that a name gets no entry.
  if (entries_.size() >= 0xFFFFFE) return UINT32_MAX;
  uint32_t entry = static_cast<uint32_t>(entries_.size());
  entries_.emplace_back();
  entries_.back().name = name;
  by_name_.emplace(name, entry);
  return entry;
}

uint32_t InstanceImpl::AdmitRemoteLocked(const std::string& name, size_t payload_size) {
  auto known = by_name_.find(name);
  uint32_t entry;
  // What a stranger's entry costs here: its name twice (the entry, the index), its value, and
  // the entry itself. Strangers' entries share kMaxRemoteOnlyBytes.
  size_t cost = 2 * name.size() + payload_size + sizeof(EntryData);
  if (known != by_name_.end()) {
    entry = known->second;
    EntryData& e = entries_[entry];
    if (e.remote_bytes != 0) {
      size_t others = remote_only_bytes_ - e.remote_bytes;
      if (others + cost > kMaxRemoteOnlyBytes) {
        // Over the budget: the value is forgotten rather than kept, the name stays.
        e.value = nullptr;
        ++e.version;
        cost -= payload_size;
        remote_only_bytes_ = others + cost;
        e.remote_bytes = cost;
        return UINT32_MAX;
      }
      remote_only_bytes_ = others + cost;
      e.remote_bytes = cost;
    }
    return entry;
  }
  if (remote_only_entries_ >= kMaxRemoteOnlyEntries ||
      remote_only_bytes_ + cost > kMaxRemoteOnlyBytes) {
    return UINT32_MAX;
  }
  entry = FindOrAddEntry(name);
  if (entry == UINT32_MAX) return UINT32_MAX;
  ++remote_only_entries_;
  remote_only_bytes_ += cost;
  entries_[entry].remote_bytes = cost;
  return entry;
}

uint32_t InstanceImpl::GetEntry(std::string_view name) {
  std::string key(name);
  if (!NameForTopic("", key)) return UINT32_MAX;
  bool subscribe = false;
  uint32_t entry;
  {
    telvane::MutexLock lock(mu_);
    entry = FindOrAddEntry(key);
    if (entry != UINT32_MAX && entries_[entry].remote_bytes != 0) {
      // Looked up here: no longer a stranger's, and no longer limited.
      remote_only_bytes_ -= entries_[entry].remote_bytes;
      entries_[entry].remote_bytes = 0;
      --remote_only_entries_;
    }
    subscribe = entry != UINT32_MAX && SubscribeEntryLocked(entry);
  }
  // Outside mu_: a memory hub replays retained values into OnMessage at once.
  if (subscribe) transport_->Subscribe(TopicForName(settings_.ns, key));
  return entry;
}

bool InstanceImpl::SubscribeEntryLocked(uint32_t entry) {
  EntryData& e = entries_[entry];
  if (config_.role != InstanceRole::kOwner || !transport_ || e.subscribed) return false;
  bool shared = false;
  for (const auto& root : owner_roots_) {
    shared = shared || e.name.compare(0, root.size(), root) == 0;
  }
  if (!shared) return false;
  e.subscribed = true;
  ++subscriptions_;
  // Until its replay is in, what the broker holds for it is unknown.
  replayed_ = false;
  core_.Subscribing();
  return true;
}

std::string InstanceImpl::GetName(uint32_t entry) {
  telvane::MutexLock lock(mu_);
  return entry < entries_.size() ? entries_[entry].name : std::string();
}

bool InstanceImpl::Set(uint32_t entry, std::shared_ptr<const Value> value) {
  if (!value || value->type() == ValueType::kUnassigned) return false;
  {
    telvane::MutexLock lock(mu_);
    if (entry >= entries_.size()) return false;
    EntryData& e = entries_[entry];
    if (e.pinned) return false;
    if (config_.role == InstanceRole::kOwner) {
      e.owned = true;
      core_.Own(entry);
      core_.SetInForce(entry, EncodePayload(*value));
      if (e.stop_left) {
        auto stop = std::move(e.stop_left);
        e.stop_left = nullptr;
        if (!(*stop == *value)) {
          core_.CommandQueued(entry);
          QueueRemoteLocked(entry, std::move(stop), Stamp{}, true);
        }
      }
    } else {
      e.command = EncodePayload(*value);
    }
    e.value = std::move(value);
    ++e.version;
    MarkWrittenLocked(entry);
  }
  changed_.NotifyAll();
  return true;
}

bool InstanceImpl::SetPeriodic(uint32_t entry) {
  telvane::MutexLock lock(mu_);
  if (entry >= entries_.size()) return false;
  entries_[entry].periodic = true;
  core_.MakePeriodic(entry);
  return true;
}

bool InstanceImpl::SetSafe(uint32_t entry, std::shared_ptr<const Value> value) {
  if (!value || value->type() == ValueType::kUnassigned) return false;
  telvane::MutexLock lock(mu_);
  if (entry >= entries_.size() || config_.role != InstanceRole::kOwner) return false;
  EntryData& e = entries_[entry];
  if (core_.DeclareSafe(entry, EncodePayload(*value))) {
    // A stop the broker kept from before (left while no simulator ran, or by its last run)
    // is honoured as any stop is: now, or once the entry is written here (its start value).
    if (e.owned) {
      core_.CommandQueued(entry);
      QueueRemoteLocked(entry, std::move(value), Stamp{}, true);
    } else {
      e.stop_left = std::move(value);
    }
  }
  return true;
}

std::shared_ptr<const Value> InstanceImpl::Get(uint32_t entry) {
  telvane::MutexLock lock(mu_);
  return entry < entries_.size() ? entries_[entry].value : nullptr;
}

uint64_t InstanceImpl::Version(uint32_t entry) {
  telvane::MutexLock lock(mu_);
  return entry < entries_.size() ? entries_[entry].version : 0;
}

uint64_t InstanceImpl::WaitForChange(uint32_t entry, uint64_t version,
                                     std::chrono::milliseconds timeout) {
  telvane::MutexLock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (entry >= entries_.size()) return 0;
  while (!stopping_ && entries_[entry].version == version) {
    if (!changed_.WaitUntil(mu_, deadline)) break;
  }
  return entries_[entry].version;
}

uint32_t InstanceImpl::AddListener(uint32_t entry, EntryListenerCallback callback, unsigned flags) {
  if (!callback) return UINT32_MAX;
  telvane::MutexLock lock(mu_);
  if (entry >= entries_.size() || listeners_.size() >= 0xFFFFFE) return UINT32_MAX;
  uint32_t id = static_cast<uint32_t>(listeners_.size());
  listeners_.push_back(
      Listener{entry, std::make_shared<EntryListenerCallback>(std::move(callback)), flags});
  entries_[entry].listeners.push_back(id);
  return id;
}

void InstanceImpl::ShareRoot(std::string_view key) {
  if (!IsValidKey(key)) return;
  if (config_.role == InstanceRole::kOwner) {
    // An owner hears only the entries it looked up, each on its own topic: what strangers
    // publish anywhere else below the root never reaches it, so a flood of new names costs
    // it nothing and cannot queue ahead of a stop.
    std::vector<std::string> topics;
    {
      telvane::MutexLock lock(mu_);
      std::string root = std::string(key) + "/";
      if (std::find(owner_roots_.begin(), owner_roots_.end(), root) != owner_roots_.end()) return;
      owner_roots_.push_back(root);
      for (uint32_t entry = 0; entry < entries_.size(); ++entry) {
        if (SubscribeEntryLocked(entry))
          topics.push_back(TopicForName(settings_.ns, entries_[entry].name));
      }
    }
    for (const auto& topic : topics) transport_->Subscribe(topic);
    return;
  }
  {
    telvane::MutexLock lock(mu_);
    std::string filter = std::string(key) + "/#";
    if (std::find(roots_.begin(), roots_.end(), filter) != roots_.end()) return;
    roots_.push_back(filter);
    // Until the new root's replay is in, what the broker holds below it is unknown, and a
    // value we published meanwhile would make the replay look like a client's write.
    replayed_ = false;
    core_.Subscribing();
    if (transport_) ++subscriptions_;
  }
  // Outside mu_: a memory hub replays retained values into OnMessage at once.
  if (transport_) transport_->Subscribe(TopicForName(settings_.ns, std::string(key) + "/#"));
}

bool InstanceImpl::ShareFilter(std::string_view filter) {
  if (!IsValidFilter(filter)) return false;
  {
    telvane::MutexLock lock(mu_);
    if (std::find(roots_.begin(), roots_.end(), filter) != roots_.end()) return true;
    roots_.emplace_back(filter);
    replayed_ = false;  // as in ShareRoot
    core_.Subscribing();
    if (transport_) ++subscriptions_;
  }
  if (transport_) transport_->Subscribe(TopicForName(settings_.ns, filter));
  return true;
}

std::vector<std::string> InstanceImpl::EntryNames() {
  std::vector<std::string> names;
  {
    telvane::MutexLock lock(mu_);
    for (const EntryData& e : entries_) {
      if (e.value) names.push_back(e.name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kessa
