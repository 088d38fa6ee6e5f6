// The owner's session on every broker of a KESSA_URL list but the one in use, so that a write
// that the broker in use took and never handed over (it died, or the owner's link to it was
// half-open) still reaches the owner through another broker that the bridge carried it to.
//
// Each such broker keeps a session under the owner's client id (Clean Start off, the same
// expiry, QoS 1 subscriptions to the owner's filters that replay nothing), and queues for it
// while nobody is connected. A thread of its own visits each of them every kVisitNs (sooner
// when a long run on the broker in use fills a ledger): it resumes the session, reads what the
// broker queued up to a marker of its own on `kessa-barrier/<client id>`, and leaves again,
// so the queue never grows past what a second of traffic puts there and the session never
// expires. What it reads is set against what the owner has already taken (SessionLedger):
// bridged copies of what the owner heard live, and anything in the owner's own stamp (its own
// restatements, which the bridge copied), are dropped; the rest is handed to the owner as a
// write made while it was away (Delivery::kAway), through the network loop, once the broker in
// use had time to deliver it live (SessionLedger::kGraceNs, longer while it is busy). When the
// network loop moves to one of these brokers it claims it first (Claim): visits there stop, and
// what was read there and not handed over yet goes to the owner before that broker's own queue.
//
// A broker of the list that is down is tried again at the same pace, on this thread alone:
// nothing here waits for the connection in use, nor holds it up (but a claim, for at most
// kClaimWaitNs, for a visit caught in libmosquitto's blocking TLS handshake). What could not
// be kept is said once per broker on stderr.
//
// A bridge that speaks MQTT 3.1.1 hands a broker copies without any stamp: the owner's own
// restatements would then pass for clients' writes made while it was away, and stop the robot
// again long after a clear. A visit that shows such a bridge (SessionLedger::VisitEnds) ends the
// session there and keeps none again: a fail-over to that broker reads its retained values, as
// with no session, and stderr names the bridge setting. What that visit read is still handed
// over, as writes made while away (a stop among them may be a client's).
//
// Threads: Start and Stop once each, from the transport's owner; Claim, SessionOn, Took,
// TakeDue from the network threads (with the loop token held); AddFilter, NoClientWrites and
// Sent from any thread. mu_ is taken after the transport's locks and before nobody else's.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kessa/settings.h"
#include "session_ledger.h"
#include "telvane/mutex.h"
#include "transport.h"

namespace kessa {

class FailoverSessions {
 public:
  static constexpr int64_t kVisitNs = 1'000'000'000;
  // A ledger that grew this much since its broker's last visit ended is visited at once rather
  // than at its turn (not after a visit that failed: a broker that is down is tried at the
  // same pace whatever waits for it).
  static constexpr size_t kEarlyVisitEntries = SessionLedger::kMaxEntries / 4;

  // `brokers` and `settings` outlive this object. `due` is called (on this object's thread,
  // with no lock of the caller's held) when TakeDue has something to hand over.
  FailoverSessions(const Settings& settings, const std::vector<BrokerAddress>& brokers,
                   std::string client_id, uint32_t expiry_s, bool report,
                   std::function<void()> due);
  ~FailoverSessions();
  FailoverSessions(const FailoverSessions&) = delete;
  FailoverSessions& operator=(const FailoverSessions&) = delete;

  // `in_use`: the broker the network loop connects to first, never visited here.
  void Start(size_t in_use) EXCLUDES(mu_);
  // Ends the visits, then the sessions kept here (a clean stop leaves nothing queued for
  // nobody), giving up on a broker that does not answer within kEndNs.
  void Stop() EXCLUDES(mu_);

  void AddFilter(const std::string& filter) EXCLUDES(mu_);
  // See Transport::NoClientWrites.
  void NoClientWrites(const std::string& topic) EXCLUDES(mu_);
  // The owner published `payload` on `topic`, stamped `seq`, through the broker in use: called
  // before it goes to the wire.
  void Sent(std::string_view topic, std::string_view payload, uint64_t seq) EXCLUDES(mu_);
  // The network loop connects to `broker` now: no visit there from now on (one under way is
  // cut short first). Returns what was read there and not handed over yet, oldest first, to
  // be delivered before anything that broker sends.
  std::vector<HeldMessage> Claim(size_t broker) EXCLUDES(mu_);
  // The connection in use came up on `broker`.
  void SessionOn(size_t broker) EXCLUDES(mu_);
  // A message of the connection in use, on `broker`: false when it is not to be delivered now,
  // an `away` one (from that broker's queue) that the owner took already, one in the owner's
  // own stamp queued while the owner was on another broker, or one kept to be handed over
  // later, in order (SessionLedger::Took). Any other is taken, for the ledgers of the other
  // brokers.
  bool Took(size_t broker, bool away, std::string_view topic, std::string_view payload,
            bool retained, const Stamp& stamp) EXCLUDES(mu_);
  // Cheap: whether TakeDue has something.
  bool HasDue() const { return has_due_; }
  std::vector<HeldMessage> TakeDue() EXCLUDES(mu_);

 private:
  struct Visit;
  void Run() EXCLUDES(mu_);
  // One visit to `broker`: resume, read up to the marker, leave. False when it could not.
  bool VisitBroker(size_t broker, std::string* why) EXCLUDES(mu_);
  void EndSession(size_t broker, int64_t deadline_ns);
  void Hand(size_t broker, std::vector<HeldMessage>* got) EXCLUDES(mu_);
  // `for_good`: no later visit will try again.
  void Report(size_t broker, const std::string& why, bool for_good = false) EXCLUDES(mu_);
  bool Quiet(int64_t now_ns) const { return now_ns - last_live_ns_ >= kQuietNs; }
  void EnterTook() REQUIRES(mu_) EXCLUDES(live_mu_);
  void Wake();
  short WaitFor(int fd, bool want_write, int timeout_ms);

  static constexpr int64_t kConnackNs = 3'000'000'000;
  static constexpr int64_t kMarkerResendNs = 2'000'000'000;
  // A broker that refused the marker: the queue is taken as read after this long without a
  // message.
  static constexpr int64_t kQueueReadNs = 200'000'000;
  // The link in use brought no write for this long: it is not behind (SessionLedger::TakeDue).
  static constexpr int64_t kQuietNs = 100'000'000;
  static constexpr int64_t kEndNs = 500'000'000;
  // Messages handed to the ledger at once: a message of the connection in use waits for the
  // lock no longer than their matching takes.
  static constexpr size_t kHandBatch = 256;
  static constexpr int64_t kClaimWaitNs = 1'000'000'000;
  static constexpr int kNice = 10;  // this thread's, above the process's
  // Live messages wait for the ledger no longer than kEnterNs, or until kLiveNudge of them
  // wake this thread; beyond kLiveKept the connection in use enters them itself.
  static constexpr int64_t kEnterNs = 50'000'000;
  static constexpr size_t kLiveNudge = 4096;
  static constexpr size_t kLiveKept = 262144;

  const Settings& settings_;
  const std::vector<BrokerAddress>& brokers_;
  const std::string client_id_;
  const uint32_t expiry_s_;
  const std::string marker_topic_;
  const bool report_;
  const std::function<void()> due_;
  const int wake_fd_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> in_use_{0};
  std::atomic<bool> has_due_{false};
  std::atomic<bool> abort_visit_{false};  // the visit under way ends now (Claim, Stop)

  telvane::Mutex mu_ ACQUIRED_BEFORE(live_mu_);
  telvane::CondVar cv_;
  SessionLedger ledger_ GUARDED_BY(mu_);
  std::vector<std::string> filters_ GUARDED_BY(mu_);
  // Per broker: when it is visited next, the filters its session has of ours, whether a
  // visit ever resumed or made it, whether its trouble was said.
  std::vector<int64_t> visit_at_ns_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> subscribed_ GUARDED_BY(mu_);
  std::vector<bool> kept_ GUARDED_BY(mu_);
  std::vector<bool> reported_ GUARDED_BY(mu_);
  // Per broker, as its last visit ended: whether it could be made, and the ledger's pending
  // entries then (see kEarlyVisitEntries).
  std::vector<bool> visited_ GUARDED_BY(mu_);
  std::vector<size_t> pending_after_visit_ GUARDED_BY(mu_);
  size_t visiting_ GUARDED_BY(mu_) = SIZE_MAX;
  std::atomic<int64_t> last_live_ns_{0};  // the link in use's last live write

  // What the connection in use took live, not entered in the ledger yet: its messages never
  // wait for mu_, which a visit holds while it hands over what it read. Entered before
  // anything else looks at the ledger (EnterTook).
  struct Live {
    size_t broker;
    std::string key;
    int64_t at_ns;
  };
  telvane::Mutex live_mu_;
  std::vector<Live> live_ GUARDED_BY(live_mu_);
  uint64_t markers_ = 0;  // this thread's alone
};

}  // namespace kessa
