// Visits: each a fresh libmosquitto client of the owner's client id, no will (the broker in
// use has the owner's), the session resumed, our filters subscribed where the session lacks
// them, a marker published behind what the broker queued, read up to it, and a normal
// DISCONNECT, which keeps the session. See failover_sessions.h.
//
// Threads: the visits, and every libmosquitto call and callback of theirs, on thread_ alone.
#include "failover_sessions.h"

#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "keep_alive_clock.h"
#include "mqtt_client.h"
#include "mqtt_properties.h"
#include "mqtt_session.h"
#include "steady_ns.h"
#include "tcp_probe.h"

namespace kessa {

// What one visit has seen so far; libmosquitto's callbacks write it.
struct FailoverSessions::Visit {
  FailoverSessions* self = nullptr;
  size_t broker = 0;
  std::string marker;  // this visit's payload
  bool answered = false;
  int refusal = 0;
  bool present = false;
  bool lost = false;   // the broker had a session of ours and no longer has it
  bool ready = false;  // subscribed and marker sent
  bool done = false;   // the marker came back
  int marker_mid = 0;
  bool marker_refused = false;
  int64_t last_message_ns = 0;
  int64_t marker_sent_ns = 0;
  std::vector<std::string> subscribing;  // the filters this visit subscribes
  std::vector<HeldMessage> got;
};

FailoverSessions::FailoverSessions(const Settings& settings,
                                   const std::vector<BrokerAddress>& brokers, std::string client_id,
                                   uint32_t expiry_s, bool report, std::function<void()> due)
    : settings_(settings),
      brokers_(brokers),
      client_id_(std::move(client_id)),
      expiry_s_(expiry_s),
      marker_topic_("kessa-barrier/" + client_id_),
      report_(report),
      due_(std::move(due)),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      ledger_(brokers.size(), client_id_),
      visit_at_ns_(brokers.size(), 0),
      subscribed_(brokers.size()),
      kept_(brokers.size(), false),
      reported_(brokers.size(), false),
      visited_(brokers.size(), true),
      pending_after_visit_(brokers.size(), 0) {}

FailoverSessions::~FailoverSessions() {
  Stop();
  close(wake_fd_);
}

void FailoverSessions::Start(size_t in_use) {
  in_use_ = in_use;
  thread_ = std::thread([this] { Run(); });
}

void FailoverSessions::Stop() {
  if (!thread_.joinable()) return;
  {
    telvane::MutexLock lock(mu_);
    stopping_ = true;
    abort_visit_ = true;
    cv_.NotifyAll();
  }
  Wake();
  thread_.join();
  // The sessions this part kept end with the owner, as the one in use does.
  int64_t deadline = SteadyNs() + kEndNs;
  std::vector<size_t> kept;
  {
    telvane::MutexLock lock(mu_);
    for (size_t k = 0; k < brokers_.size(); ++k) {
      if (k != in_use_ && kept_[k] && !ledger_.Stripped(k)) kept.push_back(k);
    }
  }
  for (size_t k : kept) EndSession(k, deadline);
}

void FailoverSessions::AddFilter(const std::string& filter) {
  telvane::MutexLock lock(mu_);
  if (std::find(filters_.begin(), filters_.end(), filter) == filters_.end()) {
    filters_.push_back(filter);
  }
}

void FailoverSessions::NoClientWrites(const std::string& topic) {
  telvane::MutexLock lock(mu_);
  ledger_.NoClientWrites(topic);
}

void FailoverSessions::Sent(std::string_view topic, std::string_view payload, uint64_t seq) {
  int64_t now = SteadyNs();
  telvane::MutexLock lock(mu_);
  ledger_.Sent(topic, payload, seq, now);
}

std::vector<HeldMessage> FailoverSessions::Claim(size_t broker) {
  telvane::MutexLock lock(mu_);
  in_use_ = broker;
  if (visiting_ == broker) {
    abort_visit_ = true;
    Wake();
  }
  // A visit cuts itself short at once, unless it is in libmosquitto's blocking TLS handshake,
  // which nothing cuts short: the connection in use does not wait for that one for long.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kClaimWaitNs);
  while (visiting_ == broker) {
    if (!cv_.WaitUntil(mu_, deadline)) break;
  }
  // The connection in use renews its own subscriptions there; a visit after it leaves makes
  // them ours again.
  subscribed_[broker].clear();
  cv_.NotifyAll();
  EnterTook();
  return ledger_.TakeAll(broker, SteadyNs());
}

void FailoverSessions::SessionOn(size_t broker) {
  telvane::MutexLock lock(mu_);
  ledger_.SessionOn(broker);
}

bool FailoverSessions::Took(size_t broker, bool away, std::string_view topic,
                            std::string_view payload, bool retained, const Stamp& stamp) {
  int64_t now = SteadyNs();
  if (!away) {
    last_live_ns_ = now;
    std::string key = SessionLedger::Key(topic, payload, stamp);
    size_t waiting;
    {
      telvane::MutexLock lock(live_mu_);
      live_.push_back(Live{broker, std::move(key), now});
      waiting = live_.size();
    }
    if (waiting == kLiveNudge) {
      cv_.NotifyAll();  // the thread enters them (a nudge it misses: its next pass does)
    } else if (waiting >= kLiveKept) {
      telvane::MutexLock lock(mu_);
      EnterTook();
    }
    return true;
  }
  telvane::MutexLock lock(mu_);
  EnterTook();
  bool taken = ledger_.Took(broker, away, topic, payload, retained, stamp, now);
  cv_.NotifyAll();  // one kept for later is due in its turn
  return taken;
}

void FailoverSessions::EnterTook() {
  std::vector<Live> took;
  {
    telvane::MutexLock lock(live_mu_);
    took.swap(live_);
  }
  for (const auto& t : took) ledger_.TookLive(t.broker, t.key, t.at_ns);
  for (size_t k = 0; k < brokers_.size(); ++k) {
    if (visit_at_ns_[k] != 0 && visited_[k] &&
        ledger_.Pending(k) >= pending_after_visit_[k] + kEarlyVisitEntries) {
      visit_at_ns_[k] = 0;
      cv_.NotifyAll();
    }
  }
}

std::vector<HeldMessage> FailoverSessions::TakeDue() {
  telvane::MutexLock lock(mu_);
  has_due_ = false;
  EnterTook();
  int64_t now = SteadyNs();
  auto due = ledger_.TakeDue(now, Quiet(now));
  cv_.NotifyAll();  // the thread looks for the next one
  return due;
}

void FailoverSessions::Run() {
  // Background work: where the machine is short of cores, the connection in use and its
  // listeners come first (a visit then drains more slowly, and the broker queues meanwhile).
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)),
              getpriority(PRIO_PROCESS, 0) + kNice);
  telvane::MutexLock lock(mu_);
  while (!stopping_) {
    EnterTook();
    int64_t now = SteadyNs();
    int64_t next = now + kVisitNs;
    size_t pick = SIZE_MAX;
    for (size_t k = 0; k < brokers_.size(); ++k) {
      if (k == in_use_ || ledger_.Stripped(k)) continue;
      if (visit_at_ns_[k] <= now) {
        if (pick == SIZE_MAX || visit_at_ns_[k] < visit_at_ns_[pick]) pick = k;
      } else {
        next = std::min(next, visit_at_ns_[k]);
      }
    }
    bool quiet = Quiet(now);
    int64_t due = ledger_.NextDueNs(quiet);
    if (due != 0 && due <= now && !has_due_) {
      has_due_ = true;
      due_();
    } else if (due != 0 && due > now) {
      next = std::min(next, due);
    }
    // Its grace may end with the writes the link brings.
    if (!quiet && ledger_.NextDueNs(true) != 0) next = std::min(next, last_live_ns_ + kQuietNs);
    if (pick != SIZE_MAX) {
      visiting_ = pick;
      abort_visit_ = false;
      lock.Unlock();
      std::string why;
      bool ok = VisitBroker(pick, &why);
      if (!ok && !why.empty()) Report(pick, why);
      lock.Lock();
      visiting_ = SIZE_MAX;
      visit_at_ns_[pick] = SteadyNs() + kVisitNs;
      visited_[pick] = ok;
      pending_after_visit_[pick] = ledger_.Pending(pick);
      cv_.NotifyAll();
      continue;
    }
    bool live_waits;
    {
      telvane::MutexLock live(live_mu_);
      live_waits = !live_.empty();
    }
    if (live_waits) next = std::min(next, now + kEnterNs);
    cv_.WaitUntil(mu_, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
  }
}

bool FailoverSessions::VisitBroker(size_t broker, std::string* why) {
  const BrokerAddress& address = brokers_[broker];
  std::string name = settings_.DescribeBroker(address);
  {
    telvane::MutexLock lock(mu_);
    ledger_.VisitBegins(broker, SteadyNs());
  }
  Visit visit;
  visit.self = this;
  visit.broker = broker;
  visit.marker = "visit-" + std::to_string(++markers_);
  ClientOptions options;
  options.client_id = client_id_;
  options.expiry_s = expiry_s_;
  options.keep_alive_s = KeepAliveClock::kSeconds;
  options.receive_maximum = MqttSession::kReceiveMaximum;
  std::string tls_error;
  mosquitto* m = NewClient(settings_, options, &visit, name, &tls_error);
  if (!tls_error.empty()) {
    mosquitto_destroy(m);
    *why = tls_error;
    return false;
  }
  mosquitto_connect_v5_callback_set(m, [](mosquitto* client, void* obj, int rc, int flags,
                                          const mosquitto_property*) {
    auto* v = static_cast<Visit*>(obj);
    v->answered = true;
    if (rc != 0) {
      v->refusal = rc;
      return;
    }
    v->present = (flags & 1) != 0;
    FailoverSessions* self = v->self;
    std::vector<std::string> want;
    {
      telvane::MutexLock lock(self->mu_);
      auto& have = self->subscribed_[v->broker];
      v->lost = !v->present && self->kept_[v->broker];
      if (!v->present) have.clear();
      for (const auto& f : self->filters_) {
        if (std::find(have.begin(), have.end(), f) == have.end()) want.push_back(f);
      }
      if (std::find(have.begin(), have.end(), self->marker_topic_) == have.end()) {
        want.push_back(self->marker_topic_);
      }
    }
    // The options the connection in use gives them (the broker may keep those of the first
    // SUBSCRIBE), but nothing replayed: the broker's retained values are not writes made
    // while we were away. The marker comes back to us: no No Local on it.
    for (const auto& f : want) {
      int sub_options = f == self->marker_topic_
                            ? MQTT_SUB_OPT_SEND_RETAIN_NEVER
                            : MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED |
                                  MQTT_SUB_OPT_SEND_RETAIN_NEVER;
      mosquitto_subscribe_v5(client, nullptr, f.c_str(), 1, sub_options, nullptr);
    }
    v->subscribing = std::move(want);
    v->marker_sent_ns = SteadyNs();
    mosquitto_publish_v5(client, &v->marker_mid, self->marker_topic_.c_str(),
                         static_cast<int>(v->marker.size()), v->marker.data(), 1, false, nullptr);
    v->ready = true;
  });
  mosquitto_message_v5_callback_set(m, [](mosquitto*, void* obj, const mosquitto_message* msg,
                                          const mosquitto_property* props) {
    auto* v = static_cast<Visit*>(obj);
    v->last_message_ns = SteadyNs();
    std::string_view payload(static_cast<const char*>(msg->payload),
                             static_cast<size_t>(msg->payloadlen));
    if (v->self->marker_topic_ == msg->topic) {
      // Another visit's marker, or one of the connection in use, ends nothing.
      if (payload == v->marker) v->done = true;
      return;
    }
    Stamp stamp = ReadStamp(props);
    v->got.push_back(HeldMessage{msg->topic, std::string(payload), msg->retain, std::move(stamp)});
    if (v->got.size() >= kHandBatch) v->self->Hand(v->broker, &v->got);
  });
  mosquitto_publish_v5_callback_set(
      m, [](mosquitto*, void* obj, int mid, int reason, const mosquitto_property*) {
        auto* v = static_cast<Visit*>(obj);
        if (mid == v->marker_mid && reason >= kFirstRefusal) v->marker_refused = true;
      });

  int rc;
  int64_t started = SteadyNs();
  if (settings_.kind == TransportKind::kMqtts) {
    if (!TcpPeerAnswers(address.host, address.port, kConnackNs, wake_fd_, abort_visit_, why)) {
      mosquitto_destroy(m);
      return false;
    }
    rc = mosquitto_connect_bind(m, address.host.c_str(), address.port, KeepAliveClock::kSeconds,
                                nullptr);
  } else {
    rc = mosquitto_connect_bind_async(m, address.host.c_str(), address.port,
                                      KeepAliveClock::kSeconds, nullptr);
  }
  bool ok = false;
  while (rc == MOSQ_ERR_SUCCESS) {
    if (abort_visit_) break;
    int64_t now = SteadyNs();
    if (!visit.answered && now - started > kConnackNs) {
      *why = "it did not answer within 3 s";
      break;
    }
    if (visit.answered && visit.refusal > 0) {
      *why = std::string("it refused the connection: ") + mosquitto_reason_string(visit.refusal);
      break;
    }
    if (visit.done) {
      ok = true;
      break;
    }
    if (visit.ready && visit.marker_refused &&
        now - std::max(visit.last_message_ns, visit.marker_sent_ns) > kQueueReadNs) {
      // Without the marker the end of the queue is a guess: quiet for a while.
      *why = "it refused our publish to " + marker_topic_ + " (an ACL without the line for it?)";
      ok = true;
      break;
    }
    if (visit.ready && !visit.marker_refused && now - visit.marker_sent_ns > kMarkerResendNs) {
      // A full queue may have dropped it.
      visit.marker_sent_ns = now;
      mosquitto_publish_v5(m, &visit.marker_mid, marker_topic_.c_str(),
                           static_cast<int>(visit.marker.size()), visit.marker.data(), 1, false,
                           nullptr);
    }
    short revents = WaitFor(mosquitto_socket(m), mosquitto_want_write(m), 100);
    if (revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(m, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m)) rc = mosquitto_loop_write(m, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m);
    if (rc == MOSQ_ERR_SUCCESS && !visit.answered && (revents & (POLLERR | POLLHUP))) {
      rc = MOSQ_ERR_CONN_REFUSED;
    }
  }
  if (rc != MOSQ_ERR_SUCCESS && why->empty()) {
    *why = MosquittoWhy(rc);
  }
  if (visit.answered && visit.refusal == 0) {
    // Leaves the session behind, with the acknowledgements of what was read.
    mosquitto_disconnect_v5(m, 0, nullptr);
    mosquitto_loop_write(m, 1);
  }
  mosquitto_destroy(m);
  Hand(broker, &visit.got);
  bool stripped;
  {
    telvane::MutexLock lock(mu_);
    stripped = ledger_.VisitEnds(broker, visit.done);
  }
  if (stripped) {
    EndSession(broker, SteadyNs() + kEndNs);
    Report(broker,
           "its bridge hands it our values without their stamps: MQTT 3.1.1; give the "
           "bridge bridge_protocol_version mqttv50",
           true);
    return true;
  }
  if (visit.ready) {
    telvane::MutexLock lock(mu_);
    auto& have = subscribed_[broker];
    for (auto& f : visit.subscribing) have.push_back(std::move(f));
    kept_[broker] = true;
  }
  if (visit.lost) {
    Report(broker, "it lost the session kept there: restarted without keeping sessions?");
  }
  return ok;
}

void FailoverSessions::EndSession(size_t broker, int64_t deadline_ns) {
  const BrokerAddress& address = brokers_[broker];
  if (settings_.kind == TransportKind::kMqtts) return;  // no blocking handshake at a stop
  ClientOptions options;
  options.client_id = client_id_;
  options.clean_start = true;
  std::string tls_error;
  bool answered = false;
  mosquitto* m =
      NewClient(settings_, options, &answered, settings_.DescribeBroker(address), &tls_error);
  mosquitto_connect_v5_callback_set(m,
                                    [](mosquitto*, void* obj, int, int, const mosquitto_property*) {
                                      *static_cast<bool*>(obj) = true;
                                    });
  int rc = mosquitto_connect_bind_async(m, address.host.c_str(), address.port,
                                        KeepAliveClock::kSeconds, nullptr);
  while (rc == MOSQ_ERR_SUCCESS && !answered && SteadyNs() < deadline_ns) {
    short revents = WaitFor(mosquitto_socket(m), mosquitto_want_write(m), 20);
    if (revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(m, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m)) rc = mosquitto_loop_write(m, 1);
  }
  if (answered) {
    mosquitto_disconnect_v5(m, 0, nullptr);
    mosquitto_loop_write(m, 1);
  }
  mosquitto_destroy(m);
}

void FailoverSessions::Hand(size_t broker, std::vector<HeldMessage>* got) {
  if (got->empty()) return;
  {
    telvane::MutexLock lock(mu_);
    EnterTook();  // a copy must find what the owner took before it
    int64_t now = SteadyNs();
    for (auto& message : *got) ledger_.Collected(broker, std::move(message), now);
    cv_.NotifyAll();
  }
  got->clear();
}

void FailoverSessions::Report(size_t broker, const std::string& why, bool for_good) {
  {
    telvane::MutexLock lock(mu_);
    if (!report_ || reported_[broker]) return;
    reported_[broker] = true;
  }
  std::fprintf(stderr,
               "kessa: cannot keep a session on broker %s for a fail-over (%s)%s a fail-over "
               "there finds only its retained values: a write that the broker in use took and "
               "did not hand over before it died is lost (said once)\n",
               settings_.DescribeBroker(brokers_[broker]).c_str(), why.c_str(),
               for_good ? ";" : "; retrying. Until then");
}

void FailoverSessions::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

short FailoverSessions::WaitFor(int fd, bool want_write, int timeout_ms) {
  pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                   {wake_fd_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return 0;
  if (fds[1].revents & POLLIN) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
  }
  return fds[0].revents;
}

}  // namespace kessa
