// MQTT 5 over libmosquitto: QoS 1 publishes stamped with user properties, No Local and Retain
// As Published subscriptions, a retained will, automatic reconnection that renews the
// subscriptions, and TCP_NODELAY (with QoS 1 and Nagle's algorithm a round trip through the
// broker takes about 90 ms instead of a fraction of one).
//
// Replays: after each SUBSCRIBE we send an UNSUBSCRIBE of a filter we never hold. The broker
// answers packets in order and queues a subscription's retained values before answering the
// next packet, so every retained message that arrives before that UNSUBACK, on a filter that
// waits for one, is a replay; later ones are live retained writes. Our receive maximum is
// raised so that the broker sends the replays at once instead of holding them behind its
// in-flight window, where the UNSUBACK would overtake them.
//
// At most kWindow publishes await the broker's acknowledgement; later ones wait here, one per
// topic, the newest payload replacing an older one that was not sent yet and taking its turn
// after everything written before it. A retained topic is state, so nothing a client could see
// is lost, and a writer faster than the broker costs a bounded amount of memory instead of a
// queue that grows for as long as it writes.
//
// Every connection gets a fresh libmosquitto client, so that nothing sent on an earlier
// connection is sent again behind the owner's back: what was unacknowledged at a drop is
// reconciled by the owner from the broker's replay instead.
//
// libmosquitto is the only writer on its socket. A flush's publishes join its queue and leave
// together, in one loop_write from the publishing thread when the loop token is free (Push),
// so a batch of telemetry wakes nobody.
//
// Connecting never holds up Stop: a plain TCP connection is opened without waiting (the
// network thread waits for the socket as for any other), and the CONNACK's deadline bounds
// the attempt. libmosquitto's TLS handshake never gets going on a socket whose connect was
// still under way, so for mqtts:// a connection of our own, which Stop cuts short, first proves
// that the broker takes connections, and libmosquitto's blocking connect then meets a peer that
// has just answered.
//
// KESSA_URL may list several brokers: a failed attempt or a lost link moves to the next in
// turn. Each connection is a fresh client with the will and every subscription.
//
// Stop first waits, briefly, for the broker to acknowledge every QoS 1 publish handed over, so
// that a write made just before it is not lost with the link.
//
// The network loop runs on our own two threads rather than libmosquitto's: its loop does not
// retry a first connection that failed, and a broker that is not up yet is the common case
// here; and listeners run on the thread that read their message (see Work).
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>  // std::call_once
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tcp_probe.h"
#include "telvane/mutex.h"
#include "transport.h"

namespace kessa {
namespace {

constexpr const char* kOwnerProperty = "kessa-owner";
constexpr const char* kSeqProperty = "kessa-seq";
constexpr const char* kAnswersProperty = "kessa-entry";
constexpr const char* kDeadlineProperty = "kessa-deadline";
constexpr const char* kBarrierFilter = "kessa-barrier/never-subscribed";

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Whole seconds from now until `deadline_ms`, rounded up; at least 1, since 0 is no expiry.
uint32_t ExpirySeconds(int64_t deadline_ms) {
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  int64_t left_ms = deadline_ms - now_ms;
  if (left_ms <= 1000) return 1;
  return static_cast<uint32_t>(std::min<int64_t>((left_ms + 999) / 1000, UINT32_MAX));
}

// A deadline as it came on the wire. One that does not parse as a time after the epoch is taken
// as already past: a command that says it has a deadline must never be read as having none.
int64_t ParseDeadline(const char* text) {
  int64_t ms = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, ms);
  if (ec != std::errc() || ptr != end || ms <= 0) return 1;
  return ms;
}

// The stamp's properties, or null for an unstamped message. The caller owns the list.
mosquitto_property* StampProperties(const Stamp& stamp) {
  mosquitto_property* props = nullptr;
  if (!stamp.owner.empty()) {
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kOwnerProperty,
                                       stamp.owner.c_str());
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kSeqProperty,
                                       std::to_string(stamp.seq).c_str());
  }
  if (!stamp.answers.empty()) {
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kAnswersProperty,
                                       stamp.answers.c_str());
  }
  if (stamp.deadline_ms != 0) {
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kDeadlineProperty,
                                       std::to_string(stamp.deadline_ms).c_str());
    // The broker then drops a command that nobody took in time, a retained one included,
    // instead of handing it to an owner that connects later.
    mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                 ExpirySeconds(stamp.deadline_ms));
  }
  if (!stamp.reply_to.empty()) {
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, stamp.reply_to.c_str());
  }
  if (!stamp.correlation.empty()) {
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, stamp.correlation.data(),
                                  static_cast<uint16_t>(stamp.correlation.size()));
  }
  return props;
}

Stamp ReadStamp(const mosquitto_property* props) {
  Stamp stamp;
  bool skip = false;
  for (const mosquitto_property* p = props; p != nullptr; skip = true) {
    char* name = nullptr;
    char* value = nullptr;
    p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, skip);
    if (p == nullptr) break;
    if (std::strcmp(name, kOwnerProperty) == 0) {
      stamp.owner = value;
    } else if (std::strcmp(name, kSeqProperty) == 0) {
      std::from_chars(value, value + std::strlen(value), stamp.seq);
    } else if (std::strcmp(name, kAnswersProperty) == 0) {
      stamp.answers = value;
    } else if (std::strcmp(name, kDeadlineProperty) == 0) {
      stamp.deadline_ms = ParseDeadline(value);
    }
    std::free(name);
    std::free(value);
  }
  char* reply_to = nullptr;
  if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &reply_to, false)) {
    stamp.reply_to = reply_to;
    std::free(reply_to);
  }
  void* correlation = nullptr;
  uint16_t length = 0;
  if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length,
                                     false)) {
    stamp.correlation.assign(static_cast<const char*>(correlation), length);
    std::free(correlation);
  }
  return stamp;
}

class MqttTransport : public Transport {
 public:
  MqttTransport(const Settings& settings, bool report)
      : settings_(settings),
        brokers_(settings.Brokers()),
        report_(report),
        wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE)) {
    InitLibraryOnce();
  }

  ~MqttTransport() override {
    Stop();
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    close(wake_fd_);
  }

  void Start(TransportSink* sink, std::optional<Will> will) override {
    sink_ = sink;
    will_ = std::move(will);
    reader_ = std::thread([this] { Work(false); });
    standby_ = std::thread([this] { Work(true); });
  }

  void Subscribe(const std::string& filter) override {
    {
      telvane::MutexLock lock(out_mu_);
      filters_.push_back(filter);
      if (!connected_) return;
      SubscribeWithBarrier(filter);
    }
    Push();
  }

  bool Publish(const std::string& topic, const std::string& payload, bool retain,
               const Stamp& stamp, int qos) override {
    telvane::MutexLock lock(out_mu_);
    if (!connected_) return false;
    if (in_flight_.size() < kWindow && waiting_order_.empty()) {
      Send(topic, Outgoing{payload, retain, stamp, qos, topic});
      return true;
    }
    // The newest write goes last, also when it replaces one that waits: a client that sees
    // it has then seen every other write made before it that was not replaced since. Kept in
    // the older place, a later write could overtake earlier ones to other topics.
    // An answer replaces only an older answer about the same entry on the same reply topic
    // (the client awaits only its newest command on an entry), never another entry's.
    std::string key = stamp.answers.empty() ? topic : topic + '\0' + stamp.answers;
    auto [it, added] = waiting_.try_emplace(key, Outgoing{payload, retain, stamp, qos, topic});
    if (!added) {
      if (it->second.qos > 0) sink_->OnPublished(topic, kSuperseded);
      it->second = Outgoing{payload, retain, stamp, qos, topic};
      waiting_order_.erase(std::find(waiting_order_.begin(), waiting_order_.end(), key));
    }
    waiting_order_.push_back(key);
    return true;
  }

  // The loop token is free while the threads wait for the socket and while listeners run: a
  // listener's answer, or the flush thread's publish, is written from the publishing thread
  // at once. If a thread holds the token, Wake makes the waiting one look for output again.
  void Push() override {
    if (!loop_mu_.TryLock()) {
      // The holder may have looked for output before these publishes: make it look again.
      Wake();
      return;
    }
    telvane::MutexLock token(loop_mu_, std::adopt_lock);
    // Before the CONNACK the network thread writes CONNECT once the socket takes it.
    int batch = queued_since_push_.exchange(0);
    if (!have_socket_ || !connected_ || !mosquitto_want_write(mosq_)) return;
    int rc = WriteBatch(batch);
    if (rc != MOSQ_ERR_SUCCESS) {
      // The waiting thread connects again on its next pass, to the next broker.
      std::string why = Why(rc);
      have_socket_ = false;
      ConnectionGone();
      ReportOutage(why.c_str());
      NextBroker();
    }
    // The rest of the output (the socket's buffer was full), or the reconnection: the
    // waiting thread looks again now rather than at its timeout.
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_want_write(mosq_)) Wake();
  }

  bool IsConnected() const override { return connected_; }
  bool Drains() const override { return true; }
  void SetLinkUp(bool) override {}

  void Stop() override {
    if (stopping_.exchange(true)) return;
    AwaitAcknowledgements();
    stopped_ = true;
    // A thread that waits for a peer to take its connection (TcpPeerAnswers) or for the socket
    // looks at stopped_ now: the token it holds meanwhile is taken below.
    Wake();
    Wake();
    {
      telvane::MutexLock lock(retry_mu_);
      retry_cv_.NotifyAll();
    }
    {
      telvane::MutexLock lock(watch_mu_);
      watch_cv_.NotifyAll();
    }
    {
      // A normal disconnect would cancel the will; ours says we are gone.
      telvane::MutexLock lock(out_mu_);
      if (mosq_ != nullptr) {
        mosquitto_disconnect_v5(mosq_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
      }
    }
    {
      // Out with the DISCONNECT before the threads end.
      telvane::MutexLock token(loop_mu_);
      if (have_socket_) mosquitto_loop_write(mosq_, 1);
    }
    // One wake-up for each thread that may wait (a semaphore: each takes one).
    Wake();
    Wake();
    if (reader_.joinable()) reader_.join();
    if (standby_.joinable()) standby_.join();
    {
      telvane::MutexLock token(loop_mu_);
      ConnectionGone();
    }
  }

 private:
  struct Outgoing {
    std::string payload;
    bool retain;
    Stamp stamp;
    int qos;
    std::string topic;
  };

  // A fresh client for the next connection, configured before anyone else can see it: its
  // set-up takes libmosquitto's callback lock, which must never be taken under out_mu_.
  // Not inside mosquitto_loop.
  void NewClient() REQUIRES(loop_mu_) EXCLUDES(out_mu_) {
    mosquitto* fresh = MakeClient();
    mosquitto* old;
    {
      telvane::MutexLock lock(out_mu_);
      old = mosq_;
      mosq_ = fresh;
    }
    if (old != nullptr) mosquitto_destroy(old);
  }

  mosquitto* MakeClient() REQUIRES(loop_mu_) {
    mosquitto* m = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM, kReceiveMaximum);
    // Publishes from several threads: libmosquitto then locks its own queues. Its socket pair
    // is never waited for; Push and Wake do that job.
    mosquitto_threaded_set(m, true);
    if (!settings_.username.empty()) {
      mosquitto_username_pw_set(m, settings_.username.c_str(),
                                settings_.password.empty() ? nullptr : settings_.password.c_str());
    }
    tls_setup_error_.clear();
    if (settings_.kind == TransportKind::kMqtts) {
      // libmosquitto connects in clear when TLS was not set up: a client that asked for
      // mqtts:// must never do that, so this client is not used then (see Connect).
      int rc = MOSQ_ERR_SUCCESS;
      std::string why;
      if (settings_.ca_file.empty()) {
        rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      } else if (access(settings_.ca_file.c_str(), R_OK) != 0) {
        why = std::strerror(errno);
      } else {
        rc = mosquitto_tls_set(m, settings_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
      }
      if (rc != MOSQ_ERR_SUCCESS || !why.empty()) {
        tls_setup_error_ = "cannot set up TLS for " + BrokerName() + " with " +
                           (settings_.ca_file.empty() ? std::string("the system's CA store")
                                                      : "the CA file '" + settings_.ca_file + "'") +
                           ": " + (why.empty() ? Why(rc) : why);
      }
      // Only here: with a log callback set, libmosquitto formats a line for every packet it
      // sends or reads, and only TLS failures say anything we use.
      mosquitto_log_callback_set(m, &MqttTransport::OnLogThunk);
    }
    if (will_) {
      mosquitto_property* props = StampProperties(will_->stamp);
      if (mosquitto_will_set_v5(m, will_->topic.c_str(), static_cast<int>(will_->payload.size()),
                                will_->payload.data(), 1, true, props) != MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(&props);
      }
    }
    mosquitto_connect_v5_callback_set(m, &MqttTransport::OnConnectThunk);
    mosquitto_disconnect_v5_callback_set(m, &MqttTransport::OnDisconnectThunk);
    mosquitto_message_v5_callback_set(m, &MqttTransport::OnMessageThunk);
    mosquitto_publish_v5_callback_set(m, &MqttTransport::OnPublishThunk);
    mosquitto_subscribe_v5_callback_set(m, &MqttTransport::OnSubscribeThunk);
    mosquitto_unsubscribe_v5_callback_set(m, &MqttTransport::OnUnsubscribeThunk);
    return m;
  }

  // Both threads run this. The socket is waited for outside the loop token, and read and
  // written with it held; after each pass the thread runs, outside the token, the listeners
  // that the pass started, so a command's listener and its answer take no hand-off to another
  // thread, and a thread that publishes while nobody reads writes its messages itself (Push).
  // The standby thread sleeps, and takes part only while a listener has been running longer
  // than kStallNs, so that a listener that blocks does not stop the reading: the pings go on,
  // and the changes that arrive meanwhile queue up (to InstanceImpl::kMaxPendingNotifications,
  // then the broker keeps them) for the listener's thread to run when it returns.
  void Work(bool standby) {
    while (!stopped_) {
      if (standby && !WaitForStall()) break;
      int fd;
      bool want_write;
      int timeout_ms;
      short revents;
      if (fatal_) {
        // Told outside every lock of ours, so the instance's handler may call back into it.
        if (!fatal_told_.exchange(true)) sink_->OnFatal(fatal_why_);
        WaitUntilStopped();
        break;
      }
      {
        telvane::MutexLock token(loop_mu_);
        if (stopped_) break;
        if (!have_socket_) {
          Connect();
          continue;
        }
        fd = mosquitto_socket(mosq_);
        want_write = mosquitto_want_write(mosq_);
        timeout_ms = WaitMs();
      }
      revents = WaitForSocket(fd, want_write, timeout_ms);
      {
        telvane::MutexLock token(loop_mu_);
        if (have_socket_) Service(revents);
        if (have_socket_ && !answered_ && NowNs() - connect_started_ns_ > kConnackTimeoutNs) {
          DropConnection(PeerTookConnection(mosquitto_socket(mosq_))
                             ? "the broker accepted the connection but never answered it"
                             : "its address did not answer within 3 s");
        }
      }
      DrainWatched();
    }
  }

  // No socket.
  void Connect() REQUIRES(loop_mu_) {
    TakeTlsError();  // a reason left by an earlier failure is not this attempt's
    NewClient();
    if (stopped_ || fatal_) return;
    if (!tls_setup_error_.empty()) {
      GiveUpOrRetry(tls_setup_error_, true);
      return;
    }
    const BrokerAddress& broker = brokers_[broker_];
    int rc;
    if (settings_.kind == TransportKind::kMqtts) {
      std::string why;
      if (!TcpPeerAnswers(broker.host, broker.port, kConnackTimeoutNs, wake_fd_, stopped_, &why)) {
        if (stopped_) return;
        sink_->OnConnectFailed(0, why);
        ReportOutage(why.c_str());
        WaitBeforeRetry();
        return;
      }
      rc = mosquitto_connect_bind(mosq_, broker.host.c_str(), broker.port, kKeepAlive, nullptr);
    } else {
      rc = mosquitto_connect_bind_async(mosq_, broker.host.c_str(), broker.port, kKeepAlive,
                                        nullptr);
    }
    if (rc == MOSQ_ERR_TLS) {
      TlsFailed();
      return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      std::string why = Why(rc);
      sink_->OnConnectFailed(0, why);
      ReportOutage(why.c_str());
      WaitBeforeRetry();
      return;
    }
    have_socket_ = true;
    answered_ = false;
    connect_started_ns_ = NowNs();
    library_read_ns_ = library_wrote_ns_ = connect_started_ns_;
  }

  // A TLS handshake that the broker's certificate fails, or that meets a peer that does not
  // speak TLS, before this transport ever had a session, is a set-up that cannot work:
  // connecting stops and the owner of the instance hears why. A peer that hangs up in the
  // middle (a full or restarting broker) is an outage, and so is every failure once a session
  // has been up: retried, never in clear.
  void TlsFailed() REQUIRES(loop_mu_) {
    std::string why = TakeTlsError();
    bool cannot_work = false;
    for (const char* reason :
         {"certificate verify failed", "wrong version number", "no certificate", "alert"}) {
      cannot_work = cannot_work || why.find(reason) != std::string::npos;
    }
    GiveUpOrRetry(
        "TLS with " + BrokerName() + " failed" + (why.empty() ? std::string() : ": " + why),
        cannot_work);
  }

  void GiveUpOrRetry(const std::string& why, bool cannot_work) REQUIRES(loop_mu_) {
    if (cannot_work && !ever_connected_) {
      Fatal(why + "; nothing was sent to it in clear");
      return;
    }
    sink_->OnConnectFailed(0, why);
    ReportOutage(why.c_str());
    WaitBeforeRetry();
  }

  void DropConnection(const char* why) REQUIRES(loop_mu_) {
    have_socket_ = false;
    ConnectionGone();
    sink_->OnConnectFailed(0, why);
    ReportOutage(why);
    // The next client replaces this one, and closes its socket.
    WaitBeforeRetry();
  }

  // Connecting stops for good; says so once. The instance is told by Work, outside the
  // token.
  void Fatal(const std::string& why) REQUIRES(loop_mu_) {
    if (fatal_) return;
    fatal_why_ = why;
    fatal_ = true;
    if (report_) std::fprintf(stderr, "kessa: %s\n", why.c_str());
  }

  void WaitUntilStopped() {
    telvane::MutexLock lock(retry_mu_);
    while (!stopped_) retry_cv_.Wait(retry_mu_);
  }

  // libmosquitto logs OpenSSL's reasons but returns only "a TLS error occurred".
  void OnLog(int level, const char* text) {
    if (level != MOSQ_LOG_ERR || std::strncmp(text, "OpenSSL Error", 13) != 0) return;
    const char* reason = std::strrchr(text, ':');
    telvane::MutexLock lock(tls_error_mu_);
    if (tls_error_.empty()) tls_error_ = reason != nullptr ? reason + 1 : text;
  }

  std::string TakeTlsError() {
    telvane::MutexLock lock(tls_error_mu_);
    return std::exchange(tls_error_, std::string());
  }

  // How long the network thread may sleep with nothing to read or write. libmosquitto pings
  // kKeepAlive after the earlier of its last read and its last write, and only if a pass over
  // the connection comes then: sleeping until that moment instead of looking every second
  // leaves an idle link with the wake-ups of its pings alone. The times we keep are taken just
  // after libmosquitto's own, so the ping goes out on time. libmosquitto counts its ping as
  // heard from the broker; until the answer is read our time is in the past and we look every
  // second, which is also how a frozen broker, whose answer never comes, is noticed on time.
  int WaitMs() REQUIRES(loop_mu_) {
    if (!connected_) return kLoopTimeoutMs;  // the CONNACK's deadline is checked at this pace
    int64_t left =
        std::min(library_read_ns_, library_wrote_ns_) + kKeepAlive * 1'000'000'000LL - NowNs();
    if (left <= 0) return kLoopTimeoutMs;
    return static_cast<int>((left + 999'999) / 1'000'000);
  }

  // Waits until the socket is readable, writable if `want_write`, Wake is called, or
  // `timeout_ms` passed, and returns what the socket is (poll's revents; 0 for none of it).
  // No lock held.
  short WaitForSocket(int fd, bool want_write, int timeout_ms) {
    pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                     {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return 0;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
    }
    return fds[0].revents;
  }

  // Whether the TCP connection of `fd` was ever taken by the peer.
  static bool PeerTookConnection(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 || errno != ENOTCONN;
  }

  // One pass over the connection: what arrived, what waits to leave, the keep-alive. A
  // failure ends the connection; the next pass connects again after half a second, so a
  // restarted broker sees us again well within two seconds.
  void Service(short revents) REQUIRES(loop_mu_) {
    int rc = MOSQ_ERR_SUCCESS;
    if (revents & (POLLIN | POLLERR | POLLHUP)) {
      rc = mosquitto_loop_read(mosq_, 1);
      library_read_ns_ = NowNs();
    }
    if (rc == MOSQ_ERR_SUCCESS && !answered_ && (revents & (POLLERR | POLLHUP))) {
      // The attempt failed before the broker said a word (refused, reset), and libmosquitto
      // did not notice: its TLS handshake takes a failed read for one to try again. The
      // socket's own error says why.
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(mosquitto_socket(mosq_), SOL_SOCKET, SO_ERROR, &error, &length);
      errno = error != 0 ? error : ECONNRESET;
      rc = MOSQ_ERR_ERRNO;
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) {
      rc = mosquitto_loop_write(mosq_, 1);
      library_wrote_ns_ = NowNs();
    }
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    if (rc == MOSQ_ERR_SUCCESS && !stopped_) return;
    std::string why = Why(rc);  // before anything else sets errno
    have_socket_ = false;
    bool had_session = session_up_;
    ConnectionGone();
    if (stopped_) return;
    if (rc == MOSQ_ERR_TLS) {
      TlsFailed();
      return;
    }
    // A peer that hung up before it answered CONNECT: an attempt that failed, like a refusal
    // (whose own reason, told by OnConnect, stands).
    if (!had_session && !answered_) sink_->OnConnectFailed(0, why);
    ReportOutage(why.c_str());
    WaitBeforeRetry();
  }

  // Makes a thread that waits for the socket look again (something waits to be written).
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }

  // Runs the listeners on this thread unless the other one is doing so; that one looks for
  // work again after it has finished, so nothing queued meanwhile waits for the next batch.
  void DrainWatched() {
    while (sink_->HasWork()) {
      {
        telvane::MutexLock lock(watch_mu_);
        if (drain_started_ns_ != 0) return;
        drain_started_ns_ = NowNs();
        last_drain_ns_ = drain_started_ns_;
        if (standby_asleep_) {
          standby_asleep_ = false;
          watch_cv_.NotifyOne();
        }
      }
      sink_->Drain();
      telvane::MutexLock lock(watch_mu_);
      drain_started_ns_ = 0;
    }
  }

  // The standby's wait: true once a listener has run longer than kStallNs, false on Stop.
  // While listeners run now and then it looks every kStallNs; after kIdleNs without one it
  // sleeps until the next, so an idle transport costs no wake-ups.
  bool WaitForStall() {
    telvane::MutexLock lock(watch_mu_);
    while (!stopped_) {
      int64_t now = NowNs();
      if (drain_started_ns_ != 0 && now - drain_started_ns_ >= kStallNs) return true;
      if (drain_started_ns_ == 0 && now - last_drain_ns_ >= kIdleNs) {
        standby_asleep_ = true;
        while (!stopped_ && standby_asleep_) watch_cv_.Wait(watch_mu_);
        continue;
      }
      watch_cv_.WaitUntil(watch_mu_,
                          std::chrono::steady_clock::now() + std::chrono::nanoseconds(kStallNs));
    }
    return false;
  }

  void NextBroker() REQUIRES(loop_mu_) { broker_ = (broker_ + 1) % brokers_.size(); }

  // The broker in use (or tried), for messages.
  std::string BrokerName() const { return settings_.DescribeBroker(brokers_[broker_]); }

  // Until every QoS 1 publish handed over has been acknowledged, the link is lost, or
  // kStopGrace has passed (a broker that takes publishes and never answers them must not hold
  // up Stop).
  void AwaitAcknowledgements() EXCLUDES(out_mu_, loop_mu_) {
    if (!connected_) return;
    Push();  // what waits for the network thread leaves now
    auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    telvane::MutexLock lock(out_mu_);
    while (connected_ && (!in_flight_.empty() || !waiting_order_.empty())) {
      if (!acked_cv_.WaitUntil(out_mu_, deadline)) break;
    }
  }

  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  static const char* Why(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  }

  // After an attempt that failed or a link that was lost; the next attempt goes to the next
  // broker in turn.
  void WaitBeforeRetry() REQUIRES(loop_mu_) {
    NextBroker();
    telvane::MutexLock lock(retry_mu_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!stopped_) {
      if (!retry_cv_.WaitUntil(retry_mu_, deadline)) break;
    }
  }

  // libmosquitto calls back from the mosquitto_loop_* calls, made with the token held, which
  // the analysis cannot see (its log callback also from elsewhere: OnLog takes its own lock).
  static void OnConnectThunk(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* transport = static_cast<MqttTransport*>(self);
    transport->loop_mu_.AssertHeld();
    transport->OnConnect(rc);
  }
  static void OnDisconnectThunk(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* transport = static_cast<MqttTransport*>(self);
    transport->loop_mu_.AssertHeld();
    transport->OnDisconnect(rc);
  }
  static void OnLogThunk(mosquitto*, void* self, int level, const char* text) {
    static_cast<MqttTransport*>(self)->OnLog(level, text);
  }
  static void OnMessageThunk(mosquitto*, void* self, const mosquitto_message* msg,
                             const mosquitto_property* props) {
    static_cast<MqttTransport*>(self)->OnMessage(msg, props);
  }
  static void OnPublishThunk(mosquitto*, void* self, int mid, int reason,
                             const mosquitto_property*) {
    static_cast<MqttTransport*>(self)->OnPublished(mid, reason);
  }
  static void OnSubscribeThunk(mosquitto*, void* self, int mid, int count, const int* granted,
                               const mosquitto_property*) {
    static_cast<MqttTransport*>(self)->OnSubscribed(mid, count, granted);
  }
  static void OnUnsubscribeThunk(mosquitto*, void* self, int mid, const mosquitto_property*) {
    static_cast<MqttTransport*>(self)->OnBarrier(mid);
  }

  // Under out_mu_, so that publishes reach libmosquitto in the order they were made.
  void Send(const std::string& topic, const Outgoing& out) REQUIRES(out_mu_) {
    mosquitto_property* props = StampProperties(out.stamp);
    int mid = 0;
    int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(out.payload.size()),
                                  out.payload.data(), out.qos, out.retain, props);
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_SUCCESS) {
      ++queued_since_push_;
      if (out.qos > 0) in_flight_[mid] = topic;
    } else {
      // Refused before it left (too large, not valid UTF-8): the broker will never answer.
      Refused(topic, "publish", mosquitto_strerror(rc));
      if (out.qos > 0) sink_->OnPublished(topic, MQTT_RC_UNSPECIFIED);
    }
  }

  // libmosquitto writes each packet with a system call of its own, and on loopback each one
  // also runs the broker's receive path on our time: corked, a flush's packets leave as one
  // segment. A lone packet (a command's answer) is not held up by the two extra calls.
  int WriteBatch(int packets) REQUIRES(loop_mu_) {
    int fd = mosquitto_socket(mosq_);
    int on = 1, off = 0;
    bool cork = packets > 1 && setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
    int rc = mosquitto_loop_write(mosq_, 1);
    library_wrote_ns_ = NowNs();
    if (cork) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    return rc;
  }

  void OnPublished(int mid, int reason) {
    telvane::MutexLock lock(out_mu_);
    auto it = in_flight_.find(mid);
    if (it == in_flight_.end()) return;
    std::string topic = std::move(it->second);
    in_flight_.erase(it);
    acked_cv_.NotifyAll();
    if (reason >= kFirstRefusal) Refused(topic, "publish", mosquitto_reason_string(reason));
    sink_->OnPublished(topic, reason);
    while (in_flight_.size() < kWindow && !waiting_order_.empty()) {
      auto next = waiting_.find(waiting_order_.front());
      Send(next->second.topic, next->second);
      waiting_.erase(next);
      waiting_order_.pop_front();
    }
  }

  // Connected only.
  void SubscribeWithBarrier(const std::string& filter) REQUIRES(out_mu_) {
    int mid = 0;
    if (mosquitto_subscribe_v5(mosq_, &mid, filter.c_str(), 1,
                               MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                               nullptr) == MOSQ_ERR_SUCCESS) {
      subscribing_[mid] = filter;
    }
    int barrier = 0;
    if (mosquitto_unsubscribe_v5(mosq_, &barrier, kBarrierFilter, nullptr) == MOSQ_ERR_SUCCESS) {
      replaying_[filter] = barrier;
    }
  }

  void OnSubscribed(int mid, int count, const int* granted) {
    telvane::MutexLock lock(out_mu_);
    auto it = subscribing_.find(mid);
    if (it == subscribing_.end()) return;
    for (int i = 0; i < count; ++i) {
      if (granted[i] >= kFirstRefusal) {
        Refused(it->second, "subscription to", mosquitto_reason_string(granted[i]));
      }
    }
    subscribing_.erase(it);
  }

  void OnBarrier(int mid) {
    bool done;
    {
      telvane::MutexLock lock(out_mu_);
      for (auto it = replaying_.begin(); it != replaying_.end();) {
        it = it->second == mid ? replaying_.erase(it) : std::next(it);
      }
      done = replaying_.empty();
    }
    if (done) sink_->OnReplayed();
  }

  // A refusal names what was refused, once per topic and reason: a broker that refuses every
  // write of a 50 Hz table must not flood the log, and must never be silent either.
  void Refused(const std::string& topic, const char* what, const char* why) REQUIRES(out_mu_) {
    if (!report_) return;
    std::string key = topic + '\n' + why;
    if (!refusals_reported_.insert(key).second) return;
    std::fprintf(stderr, "kessa: the broker %s refused the %s '%s': %s\n", BrokerName().c_str(),
                 what, topic.c_str(), why);
  }

  void OnConnect(int rc) REQUIRES(loop_mu_) {
    answered_ = true;
    if (rc != 0) {
      // The broker refused us (bad login, not authorised): say why, keep retrying.
      sink_->OnConnectFailed(rc, mosquitto_reason_string(rc));
      ReportOutage(mosquitto_reason_string(rc));
      return;
    }
    std::vector<std::string> filters;
    {
      telvane::MutexLock lock(out_mu_);
      in_flight_.clear();
      waiting_.clear();
      waiting_order_.clear();
      connected_ = true;
    }
    if (reported_outage_.exchange(false)) {
      std::fprintf(stderr, "kessa: connected to %s\n", BrokerName().c_str());
    }
    session_up_ = true;
    ever_connected_ = true;
    sink_->OnConnected();
    bool any;
    {
      telvane::MutexLock lock(out_mu_);
      for (const auto& filter : filters_) SubscribeWithBarrier(filter);
      any = !replaying_.empty();
    }
    if (!any) sink_->OnReplayed();
  }

  void OnDisconnect(int rc) REQUIRES(loop_mu_) {
    if (!stopped_ && rc == MOSQ_ERR_KEEPALIVE) {
      ReportOutage("the broker stopped answering (no reply to a ping)");
    } else if (!stopped_ && rc != 0) {
      ReportOutage("connection lost");
    }
    ConnectionGone();
  }

  void ConnectionGone() REQUIRES(loop_mu_) {
    {
      telvane::MutexLock lock(out_mu_);
      connected_ = false;
      in_flight_.clear();
      waiting_.clear();
      waiting_order_.clear();
      subscribing_.clear();
      replaying_.clear();
    }
    acked_cv_.NotifyAll();
    if (session_up_) {
      session_up_ = false;
      sink_->OnDisconnected();
    }
  }

  void OnMessage(const mosquitto_message* msg, const mosquitto_property* props) {
    std::string_view payload(static_cast<const char*>(msg->payload),
                             static_cast<size_t>(msg->payloadlen));
    Delivery delivery = Delivery::kLive;
    if (msg->retain) {
      telvane::MutexLock lock(out_mu_);
      for (const auto& [filter, barrier] : replaying_) {
        if (TopicMatches(filter, msg->topic)) {
          delivery = Delivery::kReplay;
          break;
        }
      }
    }
    sink_->OnMessage(msg->topic, payload, delivery, msg->retain, ReadStamp(props));
  }

  // Once per outage, not once per retry: a missing broker must not flood the log.
  void ReportOutage(const char* why) {
    if (!report_ || reported_outage_.exchange(true)) return;
    std::fprintf(stderr, "kessa: cannot reach broker %s: %s; working locally, retrying\n",
                 BrokerName().c_str(), why);
  }

  // The broker's default receive maximum: more in flight would wait in libmosquitto instead,
  // where nothing coalesces.
  static constexpr size_t kWindow = 20;
  // Retained values the broker may send us before we acknowledge any: a table's replay fits
  // in it, so it arrives ahead of the barrier (see the top of this file).
  static constexpr int kReceiveMaximum = 4096;
  // Seconds without a message from the broker before we ping it; with no answer for as long
  // again the link is given up (a frozen broker is noticed within twice this). The broker
  // sends our will 1.5 times this long after a link that died without a word. libmosquitto
  // takes nothing shorter.
  static constexpr int kKeepAlive = 5;

  // A listener running longer than this lets the standby thread read meanwhile.
  static constexpr int64_t kStallNs = 20'000'000;
  // The standby sleeps for good after this long without a listener.
  static constexpr int64_t kIdleNs = 200'000'000;
  // The network thread's pace while a connection awaits its CONNACK, or after a ping that
  // WaitMs did not see.
  static constexpr int kLoopTimeoutMs = 1000;
  // A broker that takes a connection and does not answer CONNECT within this is given up on
  // and tried again (it may be hung, or not a broker at all).
  static constexpr int64_t kConnackTimeoutNs = 3'000'000'000;
  // How long Stop waits for the broker's acknowledgements.
  static constexpr std::chrono::seconds kStopGrace{1};

  Settings settings_;
  const std::vector<BrokerAddress> brokers_;  // settings_.Brokers(), never empty
  // The broker in use or tried next; written with loop_mu_ held, read for messages anywhere.
  std::atomic<size_t> broker_{0};
  const bool report_;              // outages and refusals go to stderr
  const int wake_fd_;              // an eventfd semaphore: each Wake() ends one WaitForSocket
  TransportSink* sink_ = nullptr;  // set before the threads start
  std::optional<Will> will_;       // set before the threads start
  std::thread reader_;             // see Work
  std::thread standby_;
  telvane::Mutex retry_mu_;
  telvane::CondVar retry_cv_;

  // The loop token: every libmosquitto call that reads or connects is made with it held.
  telvane::Mutex loop_mu_ ACQUIRED_BEFORE(out_mu_);
  bool have_socket_ GUARDED_BY(loop_mu_) = false;
  bool session_up_ GUARDED_BY(loop_mu_) = false;      // OnConnected was called, not yet undone
  bool ever_connected_ GUARDED_BY(loop_mu_) = false;  // a session was up at least once
  int64_t connect_started_ns_ GUARDED_BY(loop_mu_) = 0;
  // When libmosquitto last read from the socket and last wrote to it, on this connection
  // (see WaitMs).
  int64_t library_read_ns_ GUARDED_BY(loop_mu_) = 0;
  int64_t library_wrote_ns_ GUARDED_BY(loop_mu_) = 0;
  // The broker answered this connection's CONNECT, either way.
  bool answered_ GUARDED_BY(loop_mu_) = false;
  // Why the current client has no TLS, if it should have.
  std::string tls_setup_error_ GUARDED_BY(loop_mu_);
  std::string fatal_why_;  // written once, before fatal_ is set

  telvane::Mutex tls_error_mu_;
  // OpenSSL's reason for the last TLS failure, until taken.
  std::string tls_error_ GUARDED_BY(tls_error_mu_);

  telvane::Mutex watch_mu_;
  telvane::CondVar watch_cv_;
  // A listener batch runs since then; 0 when none.
  int64_t drain_started_ns_ GUARDED_BY(watch_mu_) = 0;
  int64_t last_drain_ns_ GUARDED_BY(watch_mu_) = 0;
  bool standby_asleep_ GUARDED_BY(watch_mu_) = false;

  // Taken before libmosquitto's own locks and before the sink's.
  telvane::Mutex out_mu_;
  // Replaced between connections with both out_mu_ and loop_mu_ held, so read with either;
  // the analysis has no word for that, so it is not annotated.
  mosquitto* mosq_ = nullptr;
  std::vector<std::string> filters_ GUARDED_BY(out_mu_);
  std::map<int, std::string> in_flight_ GUARDED_BY(out_mu_);  // message id → topic
  // Topic (see Publish) → newest publish.
  std::unordered_map<std::string, Outgoing> waiting_ GUARDED_BY(out_mu_);
  std::deque<std::string> waiting_order_ GUARDED_BY(out_mu_);   // their keys, last-written order
  std::map<int, std::string> subscribing_ GUARDED_BY(out_mu_);  // SUBSCRIBE id → filter
  std::map<std::string, int> replaying_ GUARDED_BY(out_mu_);    // filter → its barrier's id
  std::set<std::string> refusals_reported_ GUARDED_BY(out_mu_);
  telvane::CondVar acked_cv_;  // in_flight_ or waiting_ shrank, or the link went
  std::atomic<bool> connected_{false};
  std::atomic<int> queued_since_push_{0};  // publishes handed to libmosquitto since Push
  std::atomic<bool> stopping_{false};      // Stop was called
  std::atomic<bool> stopped_{false};       // and the threads are to end
  std::atomic<bool> fatal_{false};
  std::atomic<bool> fatal_told_{false};
  std::atomic<bool> reported_outage_{false};
};

}  // namespace

std::unique_ptr<Transport> MakeMqttTransport(const Settings& settings, bool report) {
  return std::make_unique<MqttTransport>(settings, report);
}

}  // namespace kessa
