// One store instance: the façade that the handle functions (kessa.cpp) call. It holds the
// public API, the lock, the threads and the wiring between its parts, each of which owns its
// own state:
//   - EntryTable (entry_table.h): names, handles, cached values, versions, listeners and the
//     budget of strangers' entries;
//   - OwnerCore (owner_core.h): what it owns, pins and sends periodically, each owned entry's
//     value in force, the link's state, and every judgement of an owner: what a message is,
//     whom to answer, what to publish;
//   - DispatchQueue (dispatch_queue.h): remote changes waiting for their listeners, and what
//     the dispatcher does next;
//   - Outbox (outbox.h): what the next flushes send;
//   - CommandTracker (command_tracker.h): a client's writes and commands on their way, and
//     their answers;
//   - FlushTimer (flush_timer.h): when the automatic flush runs, held by the flush thread.
// The instance feeds OwnerCore what the transport says, runs the entry rules (listeners) on
// what it calls a command, and hands over what it says to publish, stamped with the owner's id
// and sequence number; it keeps no judgement of its own.
//
// Threads: every public method may be called from any thread, also from a listener; the
// transport calls the TransportSink methods from its own threads. mu_ guards every part;
// which lock guards what is written on the members below and checked by clang (the clang-tsa
// build). Lock order: flush_mu_ before the transport's own locks before mu_. mu_ is never held
// while calling the transport or a listener. The dispatcher's and the automatic flush's
// threads only call Drain's loop and FlushDue besides the flushes, which a test may call itself on
// an instance it never Starts (Drain, for a transport that drains).
//
// The definitions are spread by what they wire: instance.cpp (life and link),
// instance_entries.cpp (the entry API), instance_commands.cpp (commands and answers),
// instance_dispatch.cpp (the queue and the listeners), instance_flush.cpp (collecting and
// sending, the automatic flush) and instance_sink.cpp (what the transport says).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_tracker.h"
#include "dispatch_queue.h"
#include "entry_table.h"
#include "kessa/kessa.h"
#include "kessa/settings.h"
#include "outbox.h"
#include "owner_core.h"
#include "stripped_copies.h"
#include "telvane/mutex.h"
#include "transport.h"
#include "wall_clock.h"

namespace kessa {

struct InstanceConfig {
  InstanceRole role = InstanceRole::kOwner;
  std::string liveness;  // an entry name, or empty
  bool report = true;    // the owner's own notes on stderr (what it ignored)
  // The wall clock, ms since the Unix epoch: deadlines and gaps are judged by it. A
  // simulation hands in its own.
  std::function<int64_t()> clock = WallClockMs;
};

class InstanceImpl : public TransportSink {
 public:
  static constexpr size_t kMaxPendingNotifications = DispatchQueue::kMaxPending;
  static constexpr size_t kMaxRemoteOnlyEntries = EntryTable::kMaxRemoteOnlyEntries;
  static constexpr size_t kMaxRemoteOnlyBytes = EntryTable::kMaxRemoteOnlyBytes;
  // How long the broker keeps an owner's session after its link is lost, queueing every write
  // to its entries: an outage up to this long loses no write. A clean stop ends the session;
  // one of a killed owner waits this long, with what was written meanwhile, for nobody.
  static constexpr uint32_t kSessionExpiryS = 3600;

  // `transport` may be null: the instance then works locally only.
  InstanceImpl(uint32_t index, const Settings& settings, const InstanceConfig& config,
               std::unique_ptr<Transport> transport);
  ~InstanceImpl() override;

  // Starts the dispatcher (for a transport that does not drain) and the automatic flush, then
  // the transport. An instance never started runs no thread of its own: its caller calls
  // Drain (on a transport that drains), the flushes and FlushDue.
  void Start();
  // Starts the transport alone (see above).
  void StartTransport();
  void Stop() EXCLUDES(mu_);

  // An entry index, or UINT32_MAX if malformed.
  uint32_t GetEntry(std::string_view name) EXCLUDES(mu_);
  std::string GetName(uint32_t entry) EXCLUDES(mu_);
  bool Set(uint32_t entry, std::shared_ptr<const Value> value) EXCLUDES(mu_);
  bool SetPeriodic(uint32_t entry) EXCLUDES(mu_);
  bool SetSafe(uint32_t entry, std::shared_ptr<const Value> value) EXCLUDES(mu_);
  void SetPeriodicWriter(std::function<void()> writer, std::chrono::milliseconds period)
      EXCLUDES(mu_);
  std::shared_ptr<const Value> Get(uint32_t entry) EXCLUDES(mu_);
  uint64_t Version(uint32_t entry) EXCLUDES(mu_);
  uint64_t WaitForChange(uint32_t entry, uint64_t version, std::chrono::milliseconds timeout)
      EXCLUDES(mu_);
  uint32_t AddListener(uint32_t entry, EntryListenerCallback callback, unsigned flags)
      EXCLUDES(mu_);
  void ShareRoot(std::string_view key) EXCLUDES(mu_);
  bool ShareFilter(std::string_view filter) EXCLUDES(mu_);
  std::vector<std::string> EntryNames() EXCLUDES(mu_);
  bool SendCommand(uint32_t entry, std::shared_ptr<const Value> value,
                   std::chrono::milliseconds deadline) EXCLUDES(flush_mu_, mu_);
  CommandResult WaitForCommandResult(uint32_t entry, std::chrono::milliseconds timeout)
      EXCLUDES(mu_);
  LinkStatus GetLinkStatus() EXCLUDES(mu_);
  void Flush() EXCLUDES(flush_mu_, mu_);
  void FlushAll() EXCLUDES(flush_mu_, mu_);
  // Publishes the restatements alone: the dispatcher's answer never carries a write that
  // waits for its Flush.
  void Restate() EXCLUDES(flush_mu_, mu_);
  bool IsConnected() EXCLUDES(mu_);
  bool WaitForConnection(std::chrono::milliseconds timeout) EXCLUDES(mu_);
  const std::string& OwnerId() const { return owner_id_; }
  void SetLinkUp(bool up);
  void SetFatalErrorHandler(std::function<void(const std::string&)> handler) EXCLUDES(fatal_mu_);

  // The automatic flush's work that is due at the clock's time: answers put off for another
  // owner, said now. What the flush thread runs besides its flushes.
  void FlushDue() EXCLUDES(flush_mu_, mu_);
  // When FlushDue has work next, by the clock (ms since the epoch; 0: none).
  int64_t NextDueMs() EXCLUDES(mu_);

  // TransportSink
  void OnMessage(std::string_view topic, std::string_view payload, Delivery delivery, bool retained,
                 const Stamp& stamp) override EXCLUDES(mu_);
  void OnConnected() override EXCLUDES(mu_);
  void OnSessionKept() override EXCLUDES(mu_);
  void OnReplayed(size_t subscriptions) override EXCLUDES(mu_);
  void OnDisconnected() override EXCLUDES(mu_);
  void OnConnectFailed(int reason, const std::string& why) override EXCLUDES(mu_);
  void OnPublished(std::string_view topic, int reason) override EXCLUDES(mu_);
  void OnFatal(const std::string& why) override EXCLUDES(fatal_mu_);
  bool HasWork() override;
  void Drain() override EXCLUDES(mu_);

 private:
  using Outgoing = Outbox::Message;

  bool Owner() const { return config_.role == InstanceRole::kOwner; }
  EntryHandle EntryHandleOf(uint32_t entry) const;
  // The value an entry has here: an owned entry's value in force (OwnerCore), else the cache.
  std::shared_ptr<const Value> ValueLocked(uint32_t entry) const REQUIRES(mu_);
  // Sets it, in the one place that keeps it, with a new version.
  void SetValueLocked(uint32_t entry, std::shared_ptr<const Value> value) REQUIRES(mu_);
  // An owner's entry below a shared root gets a subscription of its own topic; true when the
  // caller must now subscribe it (outside mu_).
  bool SubscribeEntryLocked(uint32_t entry) REQUIRES(mu_);

  // Lists a write for the next flush of its kind.
  void MarkWrittenLocked(uint32_t entry) REQUIRES(mu_);
  void RequestFlushLocked() REQUIRES(mu_);
  // May wait, letting mu_ go meanwhile, for room in the queue (see kMaxPendingNotifications).
  void QueueRemoteLocked(DispatchQueue::Pending pending) REQUIRES(mu_);
  // A command OwnerCore judged: queued for the entry's rules.
  void QueueCommandLocked(uint32_t entry, std::shared_ptr<const Value> value, const Stamp& asker)
      REQUIRES(mu_);
  // After an owned entry's rules ran, or a command was refused: the value in force is
  // restated and the asker answered.
  // `reason`: why the value in force is not what the command asked, for its answer.
  void SettleCommandLocked(uint32_t entry, const Stamp& asker, const std::string& reason = {})
      REQUIRES(mu_);
  // The caller has taken the dispatching role; lets mu_ go while a listener runs and while it
  // publishes.
  void RunQueueLocked() REQUIRES(mu_);
  void RefuseLateLocked(const DispatchQueue::Pending& late) REQUIRES(mu_);
  void DispatchLoop() EXCLUDES(mu_);

  // Takes the listed entries (writes, or restatements) and turns them into what has to go on
  // the wire, judged at `now_ms` (the clock as the flush began).
  void CollectLocked(const std::vector<uint32_t>& list, bool writes, int64_t now_ms,
                     std::vector<Outgoing>* out) REQUIRES(mu_);
  void CollectEach(const std::vector<uint32_t>& list, bool writes, int64_t now_ms,
                   std::vector<Outgoing>* out) REQUIRES(mu_);
  void Send(std::vector<Outgoing>& out) REQUIRES(flush_mu_) EXCLUDES(mu_);
  // Sends, in this order, the writes listed for Flush (`writes`), the periodic ones
  // (`periodic`), the restatements and the answers.
  void SendListed(bool writes, bool periodic) EXCLUDES(flush_mu_, mu_);
  void FlushLoop() EXCLUDES(mu_);

  // Lists the answer to a client's command: the entry's value in force, on the client's reply
  // topic; it goes out after the restatements, with the next flush of any kind.
  void AnswerLocked(uint32_t entry, const Stamp& asker, const std::string& reason = {})
      REQUIRES(mu_);

  // A message on an entry this owner owns, as OwnerCore judged it.
  void HearOwnedLocked(uint32_t entry, const OwnerCore::Verdict& verdict, std::string_view payload,
                       Delivery delivery, const Stamp& stamp) REQUIRES(mu_);
  // An unstamped retained message on an owned entry: says once on stderr when it shows that
  // a bridge strips our stamps (StrippedCopies).
  void NoteStrippedCopyLocked(uint32_t entry, std::string_view payload) REQUIRES(mu_);

  // An owner about to stop: lets the queued changes' rules run and sends what they and the
  // writes before left, waiting (a bounded time) for the broker to take it, so that the
  // last answer is not lost with the link.
  void SettleBeforeStop() EXCLUDES(flush_mu_, mu_);

  const uint32_t index_;
  const Settings settings_;
  const InstanceConfig config_;
  const std::string owner_id_;  // empty for a client
  std::unique_ptr<Transport> transport_;

  // Serialises flushes so that publishes leave in write order.
  telvane::Mutex flush_mu_ ACQUIRED_BEFORE(mu_);
  std::vector<Outbox::Message> sending_ GUARDED_BY(flush_mu_);  // what a flush hands over

  // Taken alone, never held while a handler runs.
  telvane::Mutex fatal_mu_;
  std::string fatal_error_ GUARDED_BY(fatal_mu_);
  std::function<void(const std::string&)> fatal_handler_ GUARDED_BY(fatal_mu_);

  telvane::Mutex mu_;
  telvane::CondVar changed_;   // entry versions, connection state, command results
  telvane::CondVar queue_cv_;  // the dispatcher's queue and flush requests
  telvane::CondVar space_cv_;  // room in the dispatcher's queue
  telvane::CondVar flush_cv_;  // the flusher: something to flush, or stop
  EntryTable table_ GUARDED_BY(mu_);
  OwnerCore core_ GUARDED_BY(mu_);
  DispatchQueue queue_ GUARDED_BY(mu_);
  Outbox outbox_ GUARDED_BY(mu_);
  CommandTracker commands_ GUARDED_BY(mu_);  // a client's (unused by an owner)
  // What the dispatcher hands a change's listeners, kept between changes for its room.
  struct DispatchRoom {
    std::vector<std::pair<uint32_t, EntryTable::Callback>> calls;
    EntryNotification notification;
  };
  DispatchRoom dispatch_room_ GUARDED_BY(mu_);
  std::vector<std::string> roots_ GUARDED_BY(mu_);        // a client's shared filters
  std::vector<std::string> owner_roots_ GUARDED_BY(mu_);  // an owner's shared roots, "key/"
  // The automatic flush: it waits for a write, not for its deadline; a listener wrote while
  // it waited so.
  bool flusher_idle_ GUARDED_BY(mu_) = false;
  bool listener_left_writes_ GUARDED_BY(mu_) = false;
  // See SetPeriodicWriter; run by the flusher.
  std::function<void()> periodic_writer_ GUARDED_BY(mu_);
  std::chrono::milliseconds periodic_period_ GUARDED_BY(mu_){0};
  std::atomic<bool> has_work_{false};  // written with mu_ held: queue or restatements wait
  // Refusal and problem of the last failed attempt; see GetLinkStatus.
  LinkStatus link_ GUARDED_BY(mu_);
  bool draining_ GUARDED_BY(mu_) = false;  // Stop has begun: nobody waits for room any more
  bool keeps_session_ = false;  // an owner asked the broker to keep its session (set at start)
  // The broker kept no session for it on this connection (OwnerCore::SessionWasKept), and
  // that was said.
  bool session_told_ GUARDED_BY(mu_) = false;
  StrippedCopies stripped_ GUARDED_BY(mu_);  // an owner's, said once per instance
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread dispatcher_;
  std::thread flusher_;
};

}  // namespace kessa
