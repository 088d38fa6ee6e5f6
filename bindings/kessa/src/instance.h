// One store instance: the entry cache, what the broker holds of each owned entry, pending
// writes, listeners, the dispatcher thread that calls them and the automatic flush. Internal to
// the store; kessa.cpp maps handles to it.
//
// Ownership (see kessa.h): what the owner knows of the broker and how it judges what it hears
// is OwnerCore's (owner_core.h); this class feeds it what the transport says, runs the entry
// rules (listeners) on what it calls a command, and hands over what it says to publish, stamped
// with the owner's id and sequence number. A client's command that asks for an answer gets one
// once the entry's listeners ran, or at once when the owner refuses it.
//
// Threads: every public method may be called from any thread, also from a listener; the
// transport calls the TransportSink methods from its own threads. Which lock guards what is
// written on the members below and checked by clang (the clang-tsa build). Lock order:
// flush_mu_ before the transport's own locks before mu_. mu_ is never held while calling the
// transport or a listener.
//
// The definitions are spread by part, each file opening with its own thread rules:
// instance.cpp (life and link), instance_entries.cpp (the entry table and its budget),
// instance_commands.cpp (commands and answers), instance_dispatch.cpp (the queue and the
// listeners), instance_flush.cpp (collecting and sending, the automatic flush) and
// instance_sink.cpp (what the transport says).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kessa/kessa.h"
#include "kessa/settings.h"
#include "owner_core.h"
#include "telvane/mutex.h"
#include "transport.h"

namespace kessa {

struct InstanceConfig {
  InstanceRole role = InstanceRole::kOwner;
  std::string liveness;  // an entry name, or empty
  bool report = true;    // the owner's own notes on stderr (what it ignored)
};

class InstanceImpl : public TransportSink {
 public:
  // Notifications waiting beyond which a transport's own thread waits while another of its
  // threads runs a listener (see Transport::Drains): a flood then costs a bounded amount of
  // memory here and backs up into the broker's queue for this client instead.
  static constexpr size_t kMaxPendingNotifications = 1024;
  // Entries that only other clients' topics created, and the bytes they may hold together
  // (names and values). Past either, a value on an unknown topic is not cached, so a client
  // that writes endless or large new names cannot grow the cache without bound; a value that
  // is cleared (an empty retained message) gives its value's bytes back. Entries looked up
  // here are not limited by it; a value that arrived for a name before it was looked up here
  // and past the budget is not kept (look up what you need before sharing its root).
  static constexpr size_t kMaxRemoteOnlyEntries = 4096;
  static constexpr size_t kMaxRemoteOnlyBytes = 4 << 20;

  // `transport` may be null: the instance then works locally only.
  InstanceImpl(uint32_t index, const Settings& settings, const InstanceConfig& config,
               std::unique_ptr<Transport> transport);
  ~InstanceImpl() override;

  void Start();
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

  // TransportSink
  void OnMessage(std::string_view topic, std::string_view payload, Delivery delivery, bool retained,
                 const Stamp& stamp) override EXCLUDES(mu_);
  void OnConnected() override EXCLUDES(mu_);
  void OnReplayed(size_t subscriptions) override EXCLUDES(mu_);
  void OnDisconnected() override EXCLUDES(mu_);
  void OnConnectFailed(int reason, const std::string& why) override EXCLUDES(mu_);
  void OnPublished(std::string_view topic, int reason) override EXCLUDES(mu_);
  void OnFatal(const std::string& why) override EXCLUDES(fatal_mu_);
  bool HasWork() override;
  void Drain() override EXCLUDES(mu_);

 private:
  struct EntryData {
    std::string name;
    std::shared_ptr<const Value> value;  // the value in force
    uint64_t version = 0;
    std::vector<uint32_t> listeners;
    bool owned = false;       // written here by an owner: this instance answers for it
    bool pinned = false;      // the liveness entry: no client changes it
    bool periodic = false;    // sent by the automatic flush only
    bool subscribed = false;  // an owner's entry below a shared root: its own topic subscribed
    bool written = false;     // a write listed for the next flush of its kind
    bool restate = false;     // listed to be said again where the broker holds something else
    int queued = 0;           // remote changes received, not yet dispatched
    std::optional<std::string> command;  // a client instance's write, not sent yet
    std::string owner_seen;  // a client: the owner whose stamp the entry's last value carried
    // A stop left on the broker, declared before the entry was written here: obeyed at the
    // first write (see SetSafe).
    std::shared_ptr<const Value> stop_left;
    size_t remote_bytes = 0;  // for an entry only strangers' topics made: what it costs
    // A client's last SendCommand: its correlation number (0: none) and what became of it.
    uint64_t command_id = 0;
    bool command_unsent = false;      // the command above asks for an answer and is not sent yet
    int64_t command_deadline_ms = 0;  // the command's deadline (0: none)
    CommandResult result;
  };
  struct Listener {
    uint32_t entry;
    std::shared_ptr<EntryListenerCallback> callback;
    unsigned flags;
  };
  struct Pending {
    uint32_t entry;
    std::shared_ptr<const Value> value;
    Stamp asker;  // a client's command that wants an answer: its reply topic and correlation
    bool owned;   // a command OwnerCore handed over: CommandDone once its listeners ran
  };
  struct Outgoing {
    std::string topic;
    std::string payload;
    Stamp stamp;
    int qos = 1;
    bool retain = true;
    uint32_t entry = UINT32_MAX;  // an owned entry's publish: OwnerCore hears how it went
  };

  // The entry table (instance_entries.cpp).
  //
  // The entry of `name`, created empty if new; UINT32_MAX when the handle space is full.
  uint32_t FindOrAddEntry(const std::string& name) REQUIRES(mu_);
  // The entry a message on `name` is heard for, within the budget of strangers' entries (see
  // kMaxRemoteOnlyEntries); UINT32_MAX when the message is not to be heard further: not
  // cached, or its value forgotten.
  uint32_t AdmitRemoteLocked(const std::string& name, size_t payload_size) REQUIRES(mu_);
  // An owner's entry below a shared root gets a subscription of its own topic; true when the
  // caller must now subscribe it (outside mu_).
  bool SubscribeEntryLocked(uint32_t entry) REQUIRES(mu_);
  EntryHandle EntryHandleOf(uint32_t entry) const;

  // The dispatcher (instance_dispatch.cpp).
  //
  // Lists a write for the next flush of its kind.
  void MarkWrittenLocked(uint32_t entry) REQUIRES(mu_);
  void RequestFlushLocked() REQUIRES(mu_);
  void ApplyRemoteLocked(uint32_t entry, std::shared_ptr<const Value> value) REQUIRES(mu_);
  // May wait, letting mu_ go meanwhile, for room in the queue (see kMaxPendingNotifications).
  // `owned`: a command OwnerCore handed over.
  void QueueRemoteLocked(uint32_t entry, std::shared_ptr<const Value> value, const Stamp& stamp,
                         bool owned) REQUIRES(mu_);
  // Calls the listeners of the queued changes, one at a time and in order, and publishes the
  // restatements, until nothing is left; lets mu_ go while a listener runs and while it
  // publishes. The caller has taken the dispatching role (dispatching_).
  void RunQueueLocked() REQUIRES(mu_);
  // A command that waited in the queue past its deadline: not applied, answered with the value
  // in force.
  void RefuseLateLocked(const Pending& late) REQUIRES(mu_);
  void DispatchLoop() EXCLUDES(mu_);

  // The flusher (instance_flush.cpp).
  //
  // Lists an owned entry to be published again if the broker holds something other than its
  // value in force: after a remote change, a replay, another owner's publish.
  void RestateLocked(uint32_t entry) REQUIRES(mu_);
  // Takes the listed entries (writes, or restatements) and turns them into what has to go on
  // the wire.
  void CollectLocked(std::vector<uint32_t>* list, bool writes, std::vector<Outgoing>* out)
      REQUIRES(mu_);
  void Send(std::vector<Outgoing>& out) REQUIRES(flush_mu_) EXCLUDES(mu_);
  // Sends, in this order, the writes listed for Flush (`writes`), the periodic ones
  // (`periodic`), the restatements and the answers.
  void SendListed(bool writes, bool periodic) EXCLUDES(flush_mu_, mu_);
  void FlushLoop() EXCLUDES(mu_);

  // Commands and answers (instance_commands.cpp).
  //
  // Lists the answer to a client's command: the entry's value in force, on the client's reply
  // topic; it goes out after the restatements, with the next flush of any kind.
  void AnswerLocked(uint32_t entry, const Stamp& asker) REQUIRES(mu_);
  void TakeAnswersLocked(std::vector<Outgoing>* out) REQUIRES(mu_);
  // A client instance: the answer to one of its commands arrived.
  void OnAnswerLocked(std::string_view payload, const Stamp& stamp) REQUIRES(mu_);

  // What the transport says (instance_sink.cpp).
  //
  // A message on an entry this owner owns, as OwnerCore judged it.
  void HearOwnedLocked(uint32_t entry, const OwnerCore::Verdict& verdict, std::string_view payload,
                       Delivery delivery, const Stamp& stamp) REQUIRES(mu_);

  // Life (instance.cpp).
  //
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

  // Taken alone, never held while a handler runs.
  telvane::Mutex fatal_mu_;
  std::string fatal_error_ GUARDED_BY(fatal_mu_);
  std::function<void(const std::string&)> fatal_handler_ GUARDED_BY(fatal_mu_);

  telvane::Mutex mu_;
  telvane::CondVar changed_;   // entry versions, connection state
  telvane::CondVar queue_cv_;  // the dispatcher's queue and flush requests
  telvane::CondVar space_cv_;  // room in the dispatcher's queue
  telvane::CondVar flush_cv_;  // the flusher: something to flush, or stop
  std::deque<EntryData> entries_ GUARDED_BY(mu_);
  std::unordered_map<std::string, uint32_t> by_name_ GUARDED_BY(mu_);
  // Entries to send with the next Flush, in write order.
  std::vector<uint32_t> dirty_ GUARDED_BY(mu_);
  std::vector<uint32_t> periodic_dirty_ GUARDED_BY(mu_);  // for the next automatic flush only
  std::vector<uint32_t> restate_ GUARDED_BY(mu_);         // owned entries, see RestateLocked
  std::vector<Outgoing> answers_ GUARDED_BY(mu_);         // see AnswerLocked
  std::vector<Listener> listeners_ GUARDED_BY(mu_);
  std::vector<std::string> roots_ GUARDED_BY(mu_);
  std::vector<std::string> owner_roots_ GUARDED_BY(mu_);  // an owner's shared roots, "key/"
  std::deque<Pending> queue_ GUARDED_BY(mu_);
  OwnerCore core_ GUARDED_BY(mu_);  // an owner's knowledge and judgement (unused by a client)
  uint64_t answer_seq_ GUARDED_BY(mu_) = 0;  // the last answer's sequence number
  size_t remote_only_entries_ GUARDED_BY(mu_) = 0;
  size_t remote_only_bytes_ GUARDED_BY(mu_) = 0;
  bool connected_ GUARDED_BY(mu_) = false;
  bool replayed_ GUARDED_BY(mu_) = false;  // the broker's replay on this connection is complete
  // transport_->Subscribe calls made or about to be made: counted under mu_ where one is
  // decided, so that a replay report that does not cover them all is known for stale.
  size_t subscriptions_ GUARDED_BY(mu_) = 0;
  bool flush_requested_ GUARDED_BY(mu_) = false;  // for the dispatcher: reconcile what is listed
  // A thread runs RunQueueLocked: listeners one at a time.
  bool dispatching_ GUARDED_BY(mu_) = false;
  // The flusher waits for a write, not for its deadline.
  bool flusher_idle_ GUARDED_BY(mu_) = false;
  // See SetPeriodicWriter; run by the flusher.
  std::function<void()> periodic_writer_ GUARDED_BY(mu_);
  std::chrono::milliseconds periodic_period_ GUARDED_BY(mu_){0};
  // A listener wrote while the flusher was idle.
  bool listener_left_writes_ GUARDED_BY(mu_) = false;
  std::atomic<bool> has_work_{false};           // written with mu_ held: queue or restatements wait
  bool ever_replayed_ GUARDED_BY(mu_) = false;  // a client: a replay after this one is news
  bool ever_connected_ GUARDED_BY(mu_) = false;
  bool reconnected_ GUARDED_BY(mu_) = false;  // this connection is not the first
  // A client's reply topic (below kReplyPrefix), subscribed with its first SendCommand.
  const std::string reply_topic_;
  bool reply_subscribed_ GUARDED_BY(mu_) = false;
  // The last command's correlation number; from a random start, so that one client's numbers
  // say nothing of another's.
  uint64_t command_seq_ GUARDED_BY(mu_) =
      (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  // Correlation number → entry, awaited.
  std::unordered_map<uint64_t, uint32_t> commands_ GUARDED_BY(mu_);
  // Refusal and problem of the last failed attempt; see GetLinkStatus.
  LinkStatus link_ GUARDED_BY(mu_);
  bool draining_ GUARDED_BY(mu_) = false;  // Stop has begun: nobody waits for room any more
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread dispatcher_;
  std::thread flusher_;
};

}  // namespace kessa
