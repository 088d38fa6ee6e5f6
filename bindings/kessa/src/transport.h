// What an instance needs of a network: publish stamped text, subscribe to topic filters, hear
// messages, acknowledgements and (re)connections, and leave a will. Internal to the store.
//
// Threads: Publish and Subscribe may be called from any thread. The sink is called from the
// transport's own threads (MQTT) or from the publishing or subscribing thread (memory hub); a
// sink call must not call back into the same transport's Stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kessa/settings.h"

namespace kessa {

// Who published a message, as far as the publisher said: an owning instance names itself and
// numbers its publishes. A message from a plain MQTT tool carries no stamp (empty owner).
struct Stamp {
  std::string owner;
  uint64_t seq = 0;
  // MQTT 5 Response Topic and Correlation Data: a client's command asks the owner to answer
  // on `reply_to` with the value in force once its rules ran (see SendCommand in kessa.h).
  // Empty when no answer is asked for.
  std::string reply_to;
  std::string correlation;
  // On an owner's answer: the topic of the entry it answers for, so that a client never takes
  // the answer about one entry (another namespace's) for the answer to its command.
  std::string answers;
  // A command's deadline, ms since the Unix epoch on the owner's clock (see `now_ms`); 0:
  // none. Past it the owner refuses the command as it refuses any value from the past.
  int64_t deadline_ms = 0;
  // On an owner's answer: why the value in force is not the one the command asked for, in a
  // few words ("emergency stop is set"); empty when it took the command as it came.
  std::string reason;
  // A command with a deadline: how long the broker may keep it undelivered (MQTT 5 message
  // expiry), in whole seconds, at least 1. 0: worked out from `deadline_ms` and this host's
  // clock. On a message heard: what the broker says is left of its expiry (0: none), which
  // bounds its deadline whatever clock that was written on (OwnerCore::Hear).
  uint32_t expiry_s = 0;
  // On an owner's message as it leaves (not its will): the owner's wall clock then, ms since
  // the Unix epoch (user property kessa-now), so that a client writes deadlines on the clock
  // that judges them. Set by the transport when it sends; 0: not said.
  int64_t now_ms = 0;
};

// Where this store's clients ask to be answered: no namespace may lie below it (CheckNamespace).
// An owner answers any other client on the topic it names too, but never inside a table.
inline constexpr std::string_view kReplyPrefix = "kessa-reply/";  // kReservedNamespace + '/'

enum class Delivery {
  kReplay,  // a retained value the broker hands over for a new subscription
  kLive,    // a publish that someone made while we were subscribed
  // A publish made while we were away, which the broker kept in our session and hands over,
  // in order, when we are back (retained or not); also anything else that arrives before the
  // reconnection's barrier. Only on a session the broker kept (OnSessionKept), or, with
  // several brokers, a write another one kept in our session there and we never heard
  // through the one in use (MQTT: failover_sessions.h), at any time.
  kAway,
};

// Reason codes at or above this are the broker's refusals (MQTT 5).
inline constexpr int kFirstRefusal = 0x80;
// Not the broker's: a publish replaced by a newer one before it was sent.
inline constexpr int kSuperseded = -1;

class TransportSink {
 public:
  virtual ~TransportSink() = default;
  // `retained`: for kLive, whether the publisher asked the broker to keep it as the topic's
  // value (always true for kReplay).
  virtual void OnMessage(std::string_view topic, std::string_view payload, Delivery delivery,
                         bool retained, const Stamp& stamp) = 0;
  // A connection is up and the subscriptions are being renewed; replays follow.
  virtual void OnConnected() = 0;
  // Right after OnConnected, for a transport asked to keep a session (Transport::KeepSession):
  // the broker still had it. What was written while we were away follows as kAway, before the
  // replay report, and the subscriptions it kept replay nothing. Not called for a new session,
  // whose subscriptions replay the broker's retained values as on a first connection.
  virtual void OnSessionKept() {}
  // Every replay of the first `subscriptions` Subscribe calls has been delivered on this
  // connection (all the calls made when the transport found nothing more to wait for). A
  // Subscribe that came after that finding is not covered, and its own replay is reported
  // later: a sink that made more calls than `subscriptions` is still waiting.
  virtual void OnReplayed(size_t subscriptions) = 0;
  // The connection is gone. Publishes not yet acknowledged may or may not have reached the
  // broker; none of them will be acknowledged.
  virtual void OnDisconnected() = 0;
  // An attempt to connect failed: `reason` is the broker's CONNACK reason code (at or above
  // kFirstRefusal: it refused us, say a bad login), or 0 when it could not be reached or the
  // attempt broke off (a TLS handshake, a CONNECT never answered).
  // `why` says so in words, without secrets.
  virtual void OnConnectFailed(int reason, const std::string& why) = 0;
  // The broker answered one Publish of `topic` with `reason` (below kFirstRefusal: taken), or
  // the transport replaced it by a newer Publish of the same topic before sending it
  // (`reason` kSuperseded: the newer one answers for both).
  virtual void OnPublished(std::string_view topic, int reason) = 0;
  // The transport has stopped connecting for good: its settings can never work (TLS could
  // not be set up, or the peer failed it before any session). `why` is one line.
  virtual void OnFatal(const std::string& why) = 0;
  // For a transport that drains (Transport::Drains): true when the messages delivered so far
  // left work for Drain. Cheap; any thread.
  virtual bool HasWork() = 0;
  // For a transport that drains: called on one of its own threads, outside any sink call,
  // after a batch of messages. Runs the listeners and answers those messages started, on the
  // calling thread; returns at once if another thread is doing so.
  virtual void Drain() = 0;
};

// A retained message the broker publishes for us when our link dies.
struct Will {
  std::string topic;
  std::string payload;
  Stamp stamp;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Before Start: every connection asks to resume one session under `client_id`, which the
  // broker keeps for `expiry_s` seconds after a link is lost, queueing meanwhile every message
  // on our subscriptions. A transport that cannot keep one ignores it (never calls
  // OnSessionKept) and returns false. A clean Stop ends the session.
  virtual bool KeepSession(const std::string& client_id, uint32_t expiry_s) {
    (void)client_id;
    (void)expiry_s;
    return false;
  }
  virtual void Start(TransportSink* sink, std::optional<Will> will) = 0;
  // An owner's topic that no client writes (its liveness, its telemetry), at any time: an
  // unstamped copy of one of our values there can only be a bridge's that strips our stamps.
  virtual void NoClientWrites(const std::string& topic) { (void)topic; }
  // The transport remembers its filters and renews them on every reconnection.
  virtual void Subscribe(const std::string& filter) = 0;
  // QoS 1, or 0 (then nothing answers it). Returns false when not connected: nothing is sent
  // and nothing will be answered.
  virtual bool Publish(const std::string& topic, const std::string& payload, bool retain,
                       const Stamp& stamp, int qos) = 0;
  // After a batch of Publish calls: puts them on the wire from this thread if the network
  // loop is free, instead of waking it to do so. A QoS 0 publish may wait for it.
  virtual void Push() {}
  virtual bool IsConnected() const = 0;
  // True when the sink is called on the transport's own threads, which then also call Drain:
  // listeners run there, without a hand-off to another thread, and a sink call may wait for
  // a listener that another of those threads runs (the wait holds the network back instead of
  // growing a queue). False when the sink runs on a publisher's thread, which may be another
  // instance's listener: the instance then runs listeners on a dispatcher thread of its own.
  virtual bool Drains() const = 0;
  // Stops all delivery, leaving the will behind; no sink call happens after it returns. A
  // connected MQTT transport first waits, for a second at most, until the broker has
  // acknowledged every QoS 1 publish handed over; a connection still being made never holds
  // it up.
  virtual void Stop() = 0;
  // Drops the link as an outage would (the will goes out), or brings it back. For tests of
  // the memory hub; the MQTT transport ignores it (its link drops and returns by itself).
  virtual void SetLinkUp(bool up) = 0;
};

std::unique_ptr<Transport> MakeMemoryTransport(const std::string& hub);
// `report`: outages, refusals and a fatal error go to stderr (once each); a tool that reports
// them itself (LinkStatus, CommandResult, its fatal error handler) turns that off.
std::unique_ptr<Transport> MakeMqttTransport(const Settings& settings, bool report);

// MQTT's topic filter match, for the memory hub: '+' is one level, a final '#' any rest.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace kessa
