#include "instance.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "kessa/codec.h"

namespace kessa {

InstanceImpl::InstanceImpl(uint32_t index, const Settings& settings,
                           std::unique_ptr<Transport> transport)
    : index_(index), settings_(settings), transport_(std::move(transport)) {}

InstanceImpl::~InstanceImpl() { Stop(); }

void InstanceImpl::Start() {
  dispatcher_ = std::thread([this] { DispatchLoop(); });
  flusher_ = std::thread([this] { FlushLoop(); });
  if (transport_) transport_->Start(this);
}

void InstanceImpl::Stop() {
  {
    // A network thread waiting for room must get out, or the transport's Stop cannot join it.
    std::lock_guard<std::mutex> lock(mu_);
    draining_ = true;
  }
  space_cv_.notify_all();
  if (transport_) transport_->Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  queue_cv_.notify_all();
  stop_cv_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
  if (flusher_.joinable()) flusher_.join();
}

EntryHandle InstanceImpl::EntryHandleOf(uint32_t entry) const {
  return (index_ << 24) | (entry + 1);
}

uint32_t InstanceImpl::FindOrAddEntry(const std::string& name) {
  auto it = by_name_.find(name);
  if (it != by_name_.end()) return it->second;
  // The low 24 bits of a handle number the entries; past that a name gets no entry.
  if (entries_.size() >= 0xFFFFFE) return UINT32_MAX;
  uint32_t entry = static_cast<uint32_t>(entries_.size());
  entries_.push_back(EntryData{name, nullptr, 0, false, false, {}});
  by_name_.emplace(name, entry);
  return entry;
}

uint32_t InstanceImpl::GetEntry(std::string_view name) {
  std::string key(name);
  if (!NameForTopic("", key)) return UINT32_MAX;
  std::lock_guard<std::mutex> lock(mu_);
  return FindOrAddEntry(key);
}

std::string InstanceImpl::GetName(uint32_t entry) {
  std::lock_guard<std::mutex> lock(mu_);
  return entry < entries_.size() ? entries_[entry].name : std::string();
}

bool InstanceImpl::Set(uint32_t entry, std::shared_ptr<const Value> value) {
  if (!value || value->type() == ValueType::kUnassigned) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (entry >= entries_.size()) return false;
    EntryData& e = entries_[entry];
    e.value = std::move(value);
    ++e.version;
    e.written_here = true;
    if (!e.dirty) {
      e.dirty = true;
      dirty_order_.push_back(entry);
    }
  }
  changed_.notify_all();
  return true;
}

std::shared_ptr<const Value> InstanceImpl::Get(uint32_t entry) {
  std::lock_guard<std::mutex> lock(mu_);
  return entry < entries_.size() ? entries_[entry].value : nullptr;
}

uint64_t InstanceImpl::Version(uint32_t entry) {
  std::lock_guard<std::mutex> lock(mu_);
  return entry < entries_.size() ? entries_[entry].version : 0;
}

uint64_t InstanceImpl::WaitForChange(uint32_t entry, uint64_t version,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (entry >= entries_.size()) return 0;
  changed_.wait_for(lock, timeout, [&] { return stopping_ || entries_[entry].version != version; });
  return entries_[entry].version;
}

uint32_t InstanceImpl::AddListener(uint32_t entry, EntryListenerCallback callback, unsigned flags) {
  if (!callback) return UINT32_MAX;
  std::lock_guard<std::mutex> lock(mu_);
  if (entry >= entries_.size() || listeners_.size() >= 0xFFFFFE) return UINT32_MAX;
  uint32_t id = static_cast<uint32_t>(listeners_.size());
  listeners_.push_back(
      Listener{entry, std::make_shared<EntryListenerCallback>(std::move(callback)), flags});
  entries_[entry].listeners.push_back(id);
  return id;
}

void InstanceImpl::ShareRoot(std::string_view key) {
  if (!IsValidKey(key)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::find(roots_.begin(), roots_.end(), key) != roots_.end()) return;
    roots_.emplace_back(key);
  }
  // Outside mu_: a memory hub replays retained values into OnMessage at once.
  if (transport_) transport_->Subscribe(TopicForName(settings_.ns, std::string(key) + "/#"));
}

void InstanceImpl::Flush() {
  std::lock_guard<std::mutex> flush_lock(flush_mu_);
  std::vector<std::pair<std::string, std::string>> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.reserve(dirty_order_.size());
    for (uint32_t entry : dirty_order_) {
      EntryData& e = entries_[entry];
      if (!e.dirty) continue;  // a remote change overtook it
      e.dirty = false;
      out.emplace_back(TopicForName(settings_.ns, e.name), EncodePayload(*e.value));
    }
    dirty_order_.clear();
  }
  if (!transport_) return;
  for (const auto& [topic, payload] : out) transport_->Publish(topic, payload);
}

bool InstanceImpl::IsConnected() { return transport_ && transport_->IsConnected(); }

bool InstanceImpl::WaitForConnection(std::chrono::milliseconds timeout) {
  // The transport marks itself connected before OnConnected, which notifies changed_.
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return stopping_ || IsConnected(); });
  return IsConnected();
}

void InstanceImpl::OnMessage(std::string_view topic, std::string_view payload, bool retained) {
  auto name = NameForTopic(settings_.ns, topic);
  if (!name) return;
  auto value = DecodePayload(payload);
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_) return;
    auto known = by_name_.find(*name);
    uint32_t entry;
    if (known != by_name_.end()) {
      entry = known->second;
    } else {
      if (remote_only_entries_ >= kMaxRemoteOnlyEntries) return;
      entry = FindOrAddEntry(*name);
      if (entry == UINT32_MAX) return;
      ++remote_only_entries_;
    }
    EntryData& e = entries_[entry];
    if (retained) {
      // A replay fills what we do not know yet and never counts as a change by a client.
      if (e.value) return;
      e.value = std::move(value);
      ++e.version;
    } else {
      e.value = value;
      ++e.version;
      e.dirty = false;  // the newer remote value wins over an unsent local one
      for (uint32_t id : e.listeners) {
        const Listener& l = listeners_[id];
        if ((l.flags & kNotifyRemote) == 0) continue;
        EntryNotification n;
        n.listener = (index_ << 24) | (id + 1);
        n.entry = EntryHandleOf(entry);
        n.name = e.name;
        n.value = value;
        n.flags = kNotifyRemote;
        queue_.push_back(Pending{l.callback, std::move(n)});
      }
      if (queue_.size() >= kMaxPendingNotifications && transport_->SinkMayWait()) {
        queue_cv_.notify_one();
        space_cv_.wait(lock,
                       [&] { return draining_ || queue_.size() < kMaxPendingNotifications / 2; });
      }
    }
  }
  changed_.notify_all();
  queue_cv_.notify_one();
}

void InstanceImpl::OnConnected() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (uint32_t entry = 0; entry < entries_.size(); ++entry) {
      EntryData& e = entries_[entry];
      if (!e.written_here || !e.value || e.dirty) continue;
      e.dirty = true;
      dirty_order_.push_back(entry);
    }
  }
  changed_.notify_all();
  Flush();
}

void InstanceImpl::DispatchLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.size() == kMaxPendingNotifications / 2 - 1) space_cv_.notify_all();
    lock.unlock();
    try {
      (*next.callback)(next.notification);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kessa: a listener of '%s' threw: %s\n", next.notification.name.c_str(),
                   e.what());
    } catch (...) {
      std::fprintf(stderr, "kessa: a listener of '%s' threw\n", next.notification.name.c_str());
    }
    lock.lock();
  }
}

void InstanceImpl::FlushLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  auto period = std::chrono::milliseconds(settings_.flush_ms);
  auto next = std::chrono::steady_clock::now() + period;
  while (!stopping_) {
    stop_cv_.wait_until(lock, next, [&] { return stopping_; });
    if (stopping_) return;
    next += period;
    if (dirty_order_.empty()) continue;
    lock.unlock();
    Flush();
    lock.lock();
  }
}

}  // namespace kessa
