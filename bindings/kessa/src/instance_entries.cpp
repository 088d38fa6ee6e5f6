// The entry API: names and handles, values and versions, the waits for a change, listeners'
// registration, shared roots and filters (the table itself is EntryTable's, the value in force
// of an owned entry OwnerCore's).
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

std::shared_ptr<const Value> InstanceImpl::ValueLocked(uint32_t entry) const {
  return core_.Owns(entry) ? core_.InForceValue(entry) : table_.Cached(entry);
}

void InstanceImpl::SetValueLocked(uint32_t entry, std::shared_ptr<const Value> value) {
  if (core_.Owns(entry) && value) {
    core_.SetInForce(entry, std::move(value));
    table_.Bump(entry);
  } else {
    table_.SetValue(entry, std::move(value));
  }
}

uint32_t InstanceImpl::GetEntry(std::string_view name) {
  std::string key(name);
  if (!NameForTopic("", key)) return UINT32_MAX;
  bool subscribe = false;
  uint32_t entry;
  {
    telvane::MutexLock lock(mu_);
    entry = table_.FindOrAdd(key);
    subscribe = entry != EntryTable::kNone && SubscribeEntryLocked(entry);
  }
  // Outside mu_: a memory hub replays retained values into OnMessage at once.
  if (subscribe) transport_->Subscribe(TopicForName(settings_.ns, key));
  return entry;
}

bool InstanceImpl::SubscribeEntryLocked(uint32_t entry) {
  if (!Owner() || !transport_) return false;
  const std::string& name = table_.Name(entry);
  bool shared = false;
  for (const auto& root : owner_roots_) {
    shared = shared || name.compare(0, root.size(), root) == 0;
  }
  if (!shared || !table_.MarkSubscribed(entry)) return false;
  // Until its replay is in, what the broker holds for it is unknown.
  core_.Subscribing(true);
  return true;
}

std::string InstanceImpl::GetName(uint32_t entry) {
  telvane::MutexLock lock(mu_);
  return table_.Has(entry) ? table_.Name(entry) : std::string();
}

bool InstanceImpl::Set(uint32_t entry, std::shared_ptr<const Value> value) {
  if (!value || value->type() == ValueType::kUnassigned) return false;
  {
    telvane::MutexLock lock(mu_);
    if (!table_.Has(entry) || core_.Pinned(entry)) return false;
    if (Owner()) {
      if (!core_.Owns(entry)) {
        core_.Own(entry);
        table_.SetValue(entry, nullptr);  // the cache gives way to the value in force
      }
      SetValueLocked(entry, std::move(value));
      if (core_.StopLeft(entry)) QueueCommandLocked(entry, DecodePayload(*core_.Safe(entry)), {});
    } else {
      commands_.Write(entry, EncodePayload(*value));
      SetValueLocked(entry, std::move(value));
    }
    MarkWrittenLocked(entry);
  }
  changed_.NotifyAll();
  return true;
}

bool InstanceImpl::SetPeriodic(uint32_t entry) {
  std::string topic;
  {
    telvane::MutexLock lock(mu_);
    if (!table_.Has(entry)) return false;
    core_.MakePeriodic(entry);
    if (!transport_ || !Owner()) return true;
    topic = TopicForName(settings_.ns, table_.Name(entry));
  }
  // An owner's telemetry: no client writes it.
  transport_->NoClientWrites(topic);
  return true;
}

bool InstanceImpl::SetSafe(uint32_t entry, std::shared_ptr<const Value> value) {
  if (!value || value->type() == ValueType::kUnassigned) return false;
  telvane::MutexLock lock(mu_);
  if (!table_.Has(entry) || !Owner()) return false;
  // A stop the broker kept from before is honoured as any stop is: now, or once the entry is
  // written here (OwnerCore::StopLeft).
  if (core_.DeclareSafe(entry, EncodePayload(*value))) QueueCommandLocked(entry, value, {});
  return true;
}

std::shared_ptr<const Value> InstanceImpl::Get(uint32_t entry) {
  telvane::MutexLock lock(mu_);
  return table_.Has(entry) ? ValueLocked(entry) : nullptr;
}

uint64_t InstanceImpl::Version(uint32_t entry) {
  telvane::MutexLock lock(mu_);
  return table_.Has(entry) ? table_.Version(entry) : 0;
}

uint64_t InstanceImpl::WaitForChange(uint32_t entry, uint64_t version,
                                     std::chrono::milliseconds timeout) {
  telvane::MutexLock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!table_.Has(entry)) return 0;
  while (!stopping_ && table_.Version(entry) == version) {
    if (!changed_.WaitUntil(mu_, deadline)) break;
  }
  return table_.Version(entry);
}

uint32_t InstanceImpl::AddListener(uint32_t entry, EntryListenerCallback callback, unsigned flags) {
  if (!callback) return UINT32_MAX;
  telvane::MutexLock lock(mu_);
  if (!table_.Has(entry)) return UINT32_MAX;
  return table_.AddListener(entry, std::move(callback), flags);
}

void InstanceImpl::ShareRoot(std::string_view key) {
  if (!IsValidKey(key)) return;
  if (Owner()) {
    // An owner hears only the entries it looked up, each on its own topic: what strangers
    // publish anywhere else below the root never reaches it, so a flood of new names costs
    // it nothing and cannot queue ahead of a stop.
    std::vector<std::string> topics;
    {
      telvane::MutexLock lock(mu_);
      std::string root = std::string(key) + "/";
      if (std::find(owner_roots_.begin(), owner_roots_.end(), root) != owner_roots_.end()) return;
      owner_roots_.push_back(root);
      for (uint32_t entry = 0; entry < table_.size(); ++entry) {
        if (SubscribeEntryLocked(entry))
          topics.push_back(TopicForName(settings_.ns, table_.Name(entry)));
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
    core_.Subscribing(true);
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
    core_.Subscribing(true);  // as in ShareRoot
  }
  if (transport_) transport_->Subscribe(TopicForName(settings_.ns, filter));
  return true;
}

std::vector<std::string> InstanceImpl::EntryNames() {
  std::vector<std::string> names;
  {
    telvane::MutexLock lock(mu_);
    for (uint32_t entry = 0; entry < table_.size(); ++entry) {
      if (ValueLocked(entry)) names.push_back(table_.Name(entry));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kessa
