// One store instance: the entry cache, what the broker holds of each owned entry, pending
// writes, listeners, the dispatcher thread that calls them and the automatic flush. Internal to
// the store; kessa.cpp maps handles to it.
//
// Ownership (see kessa.h): an owner stamps every publish with its id and a sequence number,
// tracks per owned entry the payload the broker keeps (its own last publish, or a client's
// retained write), and after every remote change and every (re)connection publishes the value
// in force where the broker holds something else, and only there. A client's command that asks
// for an answer gets one once the entry's listeners ran.
//
// Lock order: flush_mu_ before the transport's own locks before mu_. mu_ is never held while
// calling the transport or a listener.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kessa/kessa.h"
#include "kessa/settings.h"
#include "transport.h"

namespace kessa {

struct InstanceConfig {
  InstanceRole role = InstanceRole::kOwner;
  std::string liveness;  // an entry name, or empty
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
  void Stop();

  uint32_t GetEntry(std::string_view name);  // an entry index, or UINT32_MAX if malformed
  std::string GetName(uint32_t entry);
  bool Set(uint32_t entry, std::shared_ptr<const Value> value);
  bool SetPeriodic(uint32_t entry);
  void SetPeriodicWriter(std::function<void()> writer, std::chrono::milliseconds period);
  std::shared_ptr<const Value> Get(uint32_t entry);
  uint64_t Version(uint32_t entry);
  uint64_t WaitForChange(uint32_t entry, uint64_t version, std::chrono::milliseconds timeout);
  uint32_t AddListener(uint32_t entry, EntryListenerCallback callback, unsigned flags);
  void ShareRoot(std::string_view key);
  bool ShareFilter(std::string_view filter);
  std::vector<std::string> EntryNames();
  bool SendCommand(uint32_t entry, std::shared_ptr<const Value> value);
  CommandResult WaitForCommandResult(uint32_t entry, std::chrono::milliseconds timeout);
  LinkStatus GetLinkStatus();
  void Flush();
  void FlushAll();
  // Publishes the restatements alone: the dispatcher's answer never carries a write that
  // waits for its Flush.
  void Restate();
  bool IsConnected();
  bool WaitForConnection(std::chrono::milliseconds timeout);
  const std::string& OwnerId() const { return owner_id_; }
  void SetLinkUp(bool up);
  void SetFatalErrorHandler(std::function<void(const std::string&)> handler);

  // TransportSink
  void OnMessage(std::string_view topic, std::string_view payload, Delivery delivery, bool retained,
                 const Stamp& stamp) override;
  void OnConnected() override;
  void OnReplayed() override;
  void OnDisconnected() override;
  void OnConnectFailed(int reason, const std::string& why) override;
  void OnPublished(std::string_view topic, int reason) override;
  void OnFatal(const std::string& why) override;
  bool HasWork() override;
  void Drain() override;

 private:
  struct EntryData {
    std::string name;
    std::shared_ptr<const Value> value;  // the value in force
    uint64_t version = 0;
    std::vector<uint32_t> listeners;
    bool owned = false;     // written here by an owner: this instance answers for it
    bool yielded = false;   // another owner that started first keeps it
    bool pinned = false;    // the liveness entry: no client changes it
    bool periodic = false;  // sent by the automatic flush only
    bool written = false;   // a write listed for the next flush of its kind
    bool restate = false;   // listed to be said again where the broker holds something else
    int queued = 0;         // remote changes received, not yet dispatched
    int strikes = 0;        // live publishes by an owner that started first
    // What the broker keeps for the topic as far as we know: nothing known, or a payload (an
    // empty optional: nothing retained). Unknown after a (re)connection until the replay says.
    bool broker_known = false;
    std::optional<std::string> broker;
    int in_flight = 0;   // our publishes not yet answered on this connection
    bool taken = false;  // the broker took a publish of it on this connection
    // What the broker held the last time we knew, on any connection: our own publish, or a
    // client's retained write or replay. A replay that differs after a reconnection was
    // written while we were away.
    std::optional<std::string> last_seen;
    std::optional<std::string> command;  // a client instance's write, not sent yet
    size_t remote_bytes = 0;             // for an entry only strangers' topics made: what it costs
    // A client's last SendCommand: its correlation number (0: none) and what became of it.
    uint64_t command_id = 0;
    bool command_unsent = false;  // the command above asks for an answer and is not sent yet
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
  };
  struct Outgoing {
    std::string topic;
    std::string payload;
    Stamp stamp;
    int qos = 1;
    bool retain = true;
  };

  // The entry of `name`, created empty if new; UINT32_MAX when the handle space is full.
  // REQUIRES: mu_ held, for this and the helpers below that end in Locked.
  uint32_t FindOrAddEntry(const std::string& name);
  // Lists a write for the next flush of its kind.
  void MarkWrittenLocked(uint32_t entry);
  // Lists an owned entry to be published again if the broker holds something other than its
  // value in force: after a remote change, a replay, another owner's publish.
  void RestateLocked(uint32_t entry);
  // Takes the listed entries (writes, or restatements) and turns them into what has to go on
  // the wire.
  void CollectLocked(std::vector<uint32_t>* list, bool writes, std::vector<Outgoing>* out);
  void ApplyRemoteLocked(EntryData& e, std::shared_ptr<const Value> value);
  void QueueRemoteLocked(uint32_t entry, std::shared_ptr<const Value> value, const Stamp& stamp,
                         std::unique_lock<std::mutex>& lock);
  // Lists the answer to a client's command: the entry's value in force, on the client's reply
  // topic; it goes out after the restatements, with the next flush of any kind.
  void AnswerLocked(uint32_t entry, const Stamp& asker);
  void TakeAnswersLocked(std::vector<Outgoing>* out);
  // A client instance: the answer to one of its commands arrived.
  void OnAnswerLocked(std::string_view payload, const Stamp& stamp);
  void OtherOwnerLocked(uint32_t entry, const Stamp& stamp, Delivery delivery,
                        std::string_view payload);
  void RequestFlushLocked();
  void Send(std::vector<Outgoing>& out);
  // Sends, in this order, the writes listed for Flush (`writes`), the periodic ones
  // (`periodic`), the restatements and the answers. Takes flush_mu_ and mu_ itself.
  void SendListed(bool writes, bool periodic);
  // Calls the listeners of the queued changes, one at a time and in order, and publishes the
  // restatements, until nothing is left. REQUIRES: `lock` holds mu_; the caller has taken
  // the dispatching role (dispatching_).
  void RunQueueLocked(std::unique_lock<std::mutex>& lock);
  void DispatchLoop();
  void FlushLoop();
  EntryHandle EntryHandleOf(uint32_t entry) const;

  const uint32_t index_;
  const Settings settings_;
  const InstanceConfig config_;
  const std::string owner_id_;  // empty for a client
  std::unique_ptr<Transport> transport_;

  std::mutex flush_mu_;  // serialises flushes so that publishes leave in write order

  std::mutex fatal_mu_;  // guards the two below; taken alone, never held while a handler runs
  std::string fatal_error_;
  std::function<void(const std::string&)> fatal_handler_;

  std::mutex mu_;                     // guards everything below
  std::condition_variable changed_;   // entry versions, connection state
  std::condition_variable queue_cv_;  // the dispatcher's queue and flush requests
  std::condition_variable space_cv_;  // room in the dispatcher's queue
  std::condition_variable flush_cv_;  // the flusher: something to flush, or stop
  std::deque<EntryData> entries_;
  std::unordered_map<std::string, uint32_t> by_name_;
  std::vector<uint32_t> dirty_;           // entries to send with the next Flush, in write order
  std::vector<uint32_t> periodic_dirty_;  // entries for the next automatic flush only
  std::vector<uint32_t> restate_;         // owned entries to say again, see RestateLocked
  std::vector<Outgoing> answers_;         // see AnswerLocked
  std::vector<Listener> listeners_;
  std::vector<std::string> roots_;
  std::deque<Pending> queue_;
  uint64_t seq_ = 0;  // the last stamp's sequence number
  size_t remote_only_entries_ = 0;
  size_t remote_only_bytes_ = 0;
  bool connected_ = false;
  bool replayed_ = false;                  // the broker's replay on this connection is complete
  bool flush_requested_ = false;           // for the dispatcher: reconcile what is listed
  bool dispatching_ = false;               // a thread runs RunQueueLocked: listeners one at a time
  bool flusher_idle_ = false;              // the flusher waits for a write, not for its deadline
  std::function<void()> periodic_writer_;  // see SetPeriodicWriter; run by the flusher
  std::chrono::milliseconds periodic_period_{0};
  bool listener_left_writes_ = false;  // a listener wrote while the flusher was idle
  std::atomic<bool> has_work_{false};  // written with mu_ held: queue or restatements wait
  bool reported_owner_ = false;
  // A client's reply topic (below kReplyPrefix), subscribed with its first SendCommand.
  const std::string reply_topic_;
  bool reply_subscribed_ = false;
  // The last command's correlation number; from a random start, so that one client's numbers
  // say nothing of another's.
  uint64_t command_seq_ = (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  std::unordered_map<uint64_t, uint32_t> commands_;  // correlation number → entry, awaited
  LinkStatus link_;        // refusal and problem of the last failed attempt; see GetLinkStatus
  bool draining_ = false;  // Stop has begun: nobody waits for room any more
  bool stopping_ = false;
  std::thread dispatcher_;
  std::thread flusher_;
};

}  // namespace kessa
