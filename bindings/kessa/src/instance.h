// One store instance: the entry cache, pending writes, listeners, the dispatcher thread that
// calls them and the automatic flush. Internal to the store; kessa.cpp maps handles to it.
//
// Lock order: flush_mu_ before the transport's own locks before mu_. mu_ is never held while
// calling the transport or a listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kessa/kessa.h"
#include "kessa/settings.h"
#include "transport.h"

namespace kessa {

class InstanceImpl : public TransportSink {
 public:
  // Notifications waiting for the dispatcher beyond which a transport's own thread waits
  // (see Transport::SinkMayWait): a flood then costs a bounded amount of memory here and
  // backs up into the broker's queue for this client instead.
  static constexpr size_t kMaxPendingNotifications = 1024;
  // Entries that only other clients' topics created. Past this, a value on an unknown topic
  // is not cached, so a client that writes endless new names cannot grow the cache without
  // bound; entries looked up here are not limited by it.
  static constexpr size_t kMaxRemoteOnlyEntries = 4096;

  // `transport` may be null: the instance then works locally only.
  InstanceImpl(uint32_t index, const Settings& settings, std::unique_ptr<Transport> transport);
  ~InstanceImpl() override;

  void Start();
  void Stop();

  uint32_t GetEntry(std::string_view name);  // an entry index, or UINT32_MAX if malformed
  std::string GetName(uint32_t entry);
  bool Set(uint32_t entry, std::shared_ptr<const Value> value);
  std::shared_ptr<const Value> Get(uint32_t entry);
  uint64_t Version(uint32_t entry);
  uint64_t WaitForChange(uint32_t entry, uint64_t version, std::chrono::milliseconds timeout);
  uint32_t AddListener(uint32_t entry, EntryListenerCallback callback, unsigned flags);
  void ShareRoot(std::string_view key);
  void Flush();
  bool IsConnected();
  bool WaitForConnection(std::chrono::milliseconds timeout);

  // TransportSink
  void OnMessage(std::string_view topic, std::string_view payload, bool retained) override;
  void OnConnected() override;

 private:
  struct EntryData {
    std::string name;
    std::shared_ptr<const Value> value;
    uint64_t version = 0;
    bool written_here = false;  // republished after every reconnection
    bool dirty = false;         // a write not yet flushed
    std::vector<uint32_t> listeners;
  };
  struct Listener {
    uint32_t entry;
    std::shared_ptr<EntryListenerCallback> callback;
    unsigned flags;
  };
  struct Pending {
    std::shared_ptr<EntryListenerCallback> callback;
    EntryNotification notification;
  };

  // The entry of `name`, created empty if new; UINT32_MAX when the handle space is full.
  // REQUIRES: mu_ held.
  uint32_t FindOrAddEntry(const std::string& name);
  void DispatchLoop();
  void FlushLoop();
  EntryHandle EntryHandleOf(uint32_t entry) const;

  const uint32_t index_;
  const Settings settings_;
  std::unique_ptr<Transport> transport_;

  std::mutex flush_mu_;  // serialises flushes so that publishes leave in write order

  std::mutex mu_;                     // guards everything below
  std::condition_variable changed_;   // entry versions, connection state
  std::condition_variable queue_cv_;  // the dispatcher's queue
  std::condition_variable space_cv_;  // room in the dispatcher's queue
  std::condition_variable stop_cv_;   // the flusher's stop
  std::deque<EntryData> entries_;
  std::unordered_map<std::string, uint32_t> by_name_;
  std::vector<uint32_t> dirty_order_;
  std::vector<Listener> listeners_;
  std::vector<std::string> roots_;
  std::deque<Pending> queue_;
  size_t remote_only_entries_ = 0;
  bool draining_ = false;  // Stop has begun: nobody waits for room any more
  bool stopping_ = false;
  std::thread dispatcher_;
  std::thread flusher_;
};

}  // namespace kessa
