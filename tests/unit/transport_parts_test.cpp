// The MQTT transport's parts, each alone, with the time handed in where they decide by a
// table: the keep-alive's sleep, the standby's turn, the network loop's passes, the verdicts
// on a failed connection, what stderr is told, and the away marker's packets.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "away_marker.h"
#include "keep_alive_clock.h"
#include "mqtt_session.h"
#include "network_loop.h"
#include "steady_ns.h"
#include "wait.h"

namespace kessa {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000 * kMs;

TEST(KeepAliveClock, SleepsUntilThePingIsDueAndLooksEverySecondUntilItIsAnswered) {
  struct Case {
    bool connected;
    int64_t read_ns, wrote_ns, now_ns;
    int want_ms;
  } cases[] = {
      {false, 0, 0, 0, KeepAliveClock::kLookMs},  // awaiting the CONNACK
      {true, 0, 0, 0, 5000},
      {true, 0, 4 * kS, 4500 * kMs, 500},  // the earlier of the two counts
      {true, 4 * kS, 0, 4500 * kMs, 500},
      {true, 3 * kS, 1 * kS, 6 * kS - 500, 1},                   // rounded up: never early
      {true, 1 * kS, 1 * kS, 6 * kS, KeepAliveClock::kLookMs},   // the ping is out
      {true, 1 * kS, 1 * kS, 60 * kS, KeepAliveClock::kLookMs},  // and still not answered
  };
  for (const Case& c : cases) {
    KeepAliveClock clock;
    clock.Opened(0);
    clock.Read(c.read_ns);
    clock.Wrote(c.wrote_ns);
    EXPECT_EQ(clock.WaitMs(c.connected, c.now_ns), c.want_ms)
        << c.connected << " " << c.read_ns << " " << c.wrote_ns << " " << c.now_ns;
  }
}

TEST(StallWatch, TheStandbyReadsOnlyWhileAListenerStallsAndSleepsWhenNoneRan) {
  using V = StallWatch::Verdict;
  const int64_t stall = StallWatch::kStallNs, idle = StallWatch::kIdleNs;
  struct Case {
    int64_t drain_started_ns, last_drain_ns, now_ns;
    V want;
  } cases[] = {
      {kS, kS, kS + stall - 1, V::kLook},  // a listener runs, not long yet
      {kS, kS, kS + stall, V::kTakePart},
      {0, kS, kS + idle - 1, V::kLook},  // none runs, one ran lately
      {0, kS, kS + idle, V::kSleep},
      {kS, kS - idle, kS + 1, V::kLook},  // a batch that just started is no idle time
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StallWatch::Judge(c.drain_started_ns, c.last_drain_ns, c.now_ns), c.want)
        << c.drain_started_ns << " " << c.last_drain_ns << " " << c.now_ns;
  }
}

TEST(StallWatch, OneThreadRunsTheListenersAndAStallWakesTheSleepingStandby) {
  std::atomic<bool> stopped{false};
  StallWatch watch(stopped);
  // Nothing ran yet: the standby goes to sleep, and only a batch that starts wakes it; the
  // batch outlives kStallNs, so it takes part.
  std::future<bool> standby;
  struct Stop {
    std::atomic<bool>& stopped;
    StallWatch& watch;
    ~Stop() {  // before the standby is joined, also when a check fails
      stopped = true;
      watch.Release();
    }
  } stop{stopped, watch};
  standby = std::async(std::launch::async, [&] { return watch.WaitForStall(); });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return watch.StandbyAsleep(); }));
  ASSERT_TRUE(watch.BeginDrain(SteadyNs()));
  EXPECT_FALSE(watch.BeginDrain(SteadyNs()));  // the other thread's turn waits for this batch
  ASSERT_EQ(standby.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(standby.get());
  watch.EndDrain();
  EXPECT_TRUE(watch.BeginDrain(SteadyNs()));
  watch.EndDrain();
  // Stopped: a sleeping standby ends.
  standby = std::async(std::launch::async, [&] { return watch.WaitForStall(); });
  stopped = true;
  watch.Release();
  ASSERT_EQ(standby.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(standby.get());
}

// A socket of its own (a pipe) for the loop to wait on, and listeners that the sink counts.
class PipeLink : public NetworkLoop::Link, public TransportSink {
 public:
  PipeLink() { EXPECT_EQ(pipe(fds_), 0); }
  ~PipeLink() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Arrive() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }

  bool Prepare(NetworkLoop::Wait* wait) override {
    wait->fd = fds_[0];
    wait->timeout_ms = 60'000;  // only what arrives, or a wake-up, ends a wait
    return true;
  }
  void Serve(short revents) override {
    char byte;
    if ((revents & POLLIN) && read(fds_[0], &byte, 1) == 1) work = true;
  }
  void Finish() override { ++finished; }

  void OnMessage(std::string_view, std::string_view, Delivery, bool, const Stamp&) override {}
  void OnConnected() override {}
  void OnReplayed(size_t) override {}
  void OnDisconnected() override {}
  void OnConnectFailed(int, const std::string&) override {}
  void OnPublished(std::string_view, int) override {}
  void OnFatal(const std::string& why) override {
    fatal_why = why;
    ++fatal;
  }
  bool HasWork() override { return work; }
  void Drain() override {
    work = false;
    ++drained;
  }

  std::atomic<bool> work{false};
  std::atomic<int> finished{0}, drained{0}, fatal{0};
  std::string fatal_why;  // written before fatal counts it

 private:
  int fds_[2] = {-1, -1};
};

TEST(NetworkLoop, APassServesWhatArrivedRunsItsListenersAndAHaltIsToldOnce) {
  using testing_support::WaitUntil;
  std::atomic<bool> stopped{false};
  PipeLink link;
  NetworkLoop loop(stopped);
  loop.Start(&link, &link);
  struct Stop {
    std::atomic<bool>& stopped;
    NetworkLoop& loop;
    ~Stop() {  // the threads end, also when a check fails
      stopped = true;
      loop.Release();
      loop.Wake();
      loop.Wake();
      loop.Join();
    }
  } stop{stopped, loop};

  link.Arrive();
  ASSERT_TRUE(WaitUntil([&] { return link.drained == 1 && link.finished >= 1; }));
  // A wake-up alone ends the wait: the pass finishes with nothing to run.
  int finished = link.finished;
  loop.Wake();
  ASSERT_TRUE(WaitUntil([&] { return link.finished > finished; }));
  EXPECT_EQ(link.drained, 1);

  EXPECT_TRUE(loop.Halt("the CA file is gone"));
  EXPECT_FALSE(loop.Halt("a second reason"));
  loop.Wake();
  ASSERT_TRUE(WaitUntil([&] { return link.fatal == 1; }));
  EXPECT_EQ(link.fatal_why, "the CA file is gone");
}

TEST(MqttSession, OnlyASetUpThatCannotWorkBeforeAnySessionEndsConnecting) {
  Settings settings;
  BrokerTurn brokers(settings);
  MqttSession session(settings, brokers);
  EXPECT_TRUE(session.GivesUp(true));
  EXPECT_FALSE(session.GivesUp(false));
  session.Up();
  // Once a session has been up, the same failure is an outage: retried, never given up on.
  EXPECT_FALSE(session.GivesUp(true));
  EXPECT_FALSE(session.GivesUp(false));

  struct Case {
    const char* reason;
    bool cannot_work;
  } reasons[] = {
      {"error:0A000086:SSL routines::certificate verify failed", true},
      {"error:0A00010B:SSL routines::wrong version number", true},
      {"tlsv1 alert unknown ca", true},
      {"peer did not return a certificate: no certificate", true},
      {"unexpected eof while reading", false},  // a broker that hung up mid-handshake
      {"", false},
  };
  for (const Case& c : reasons) {
    EXPECT_EQ(TlsErrorLog::CannotWork(c.reason), c.cannot_work) << c.reason;
  }
}

TEST(MqttSession, TheConnackIsOverdueOnlyUnansweredAndPastItsDeadline) {
  Settings settings;
  BrokerTurn brokers(settings);
  MqttSession session(settings, brokers);
  session.Opened(10 * kS);
  EXPECT_FALSE(session.ConnackOverdue(10 * kS + MqttSession::kConnackTimeoutNs));
  EXPECT_TRUE(session.ConnackOverdue(10 * kS + MqttSession::kConnackTimeoutNs + 1));
  session.Answered();
  EXPECT_FALSE(session.ConnackOverdue(60 * kS));
  // A new connection awaits its own answer, from its own start.
  session.Opened(70 * kS);
  EXPECT_FALSE(session.WasAnswered());
  EXPECT_TRUE(session.ConnackOverdue(70 * kS + MqttSession::kConnackTimeoutNs + 1));
}

TEST(BrokerTurn, AFailureMovesToTheNextBrokerAndComesRound) {
  Settings settings;
  settings.host = "10.0.0.1";
  settings.port = 1883;
  settings.more_brokers = {{"10.0.0.2", 1884}};
  BrokerTurn brokers(settings);
  EXPECT_EQ(brokers.Current().host, "10.0.0.1");
  brokers.Next();
  EXPECT_EQ(brokers.Current().port, 1884);
  EXPECT_NE(brokers.Name().find("10.0.0.2:1884"), std::string::npos) << brokers.Name();
  brokers.Next();
  EXPECT_EQ(brokers.Current().host, "10.0.0.1");
}

TEST(OutageLog, AnOutageIsToldOnceUntilConnectedAndARefusalOncePerTopicAndReason) {
  Settings settings;
  BrokerTurn brokers(settings);
  OutageLog log(true, brokers);
  testing::internal::CaptureStderr();
  log.Connected();  // no outage was told: nothing to end
  log.Outage("refused");
  log.Outage("refused again");
  log.Connected();
  log.Outage("reset");
  log.Refused("t/a", "publish", "not authorised");
  log.Refused("t/a", "publish", "not authorised");
  log.Refused("t/a", "publish", "quota exceeded");
  log.Refused("t/b", "publish", "not authorised");
  std::string said = testing::internal::GetCapturedStderr();
  const char* want =
      "kessa: cannot reach broker mqtt://127.0.0.1:1883: refused; working locally, retrying\n"
      "kessa: connected to mqtt://127.0.0.1:1883\n"
      "kessa: cannot reach broker mqtt://127.0.0.1:1883: reset; working locally, retrying\n"
      "kessa: the broker mqtt://127.0.0.1:1883 refused the publish 't/a': not authorised\n"
      "kessa: the broker mqtt://127.0.0.1:1883 refused the publish 't/a': quota exceeded\n"
      "kessa: the broker mqtt://127.0.0.1:1883 refused the publish 't/b': not authorised\n";
  EXPECT_EQ(said, want);

  OutageLog quiet(false, brokers);
  testing::internal::CaptureStderr();
  quiet.Outage("refused");
  quiet.Refused("t/a", "publish", "not authorised");
  quiet.Fatal("cannot work");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TlsErrorLog, KeepsTheFirstOpenSslReasonUntilTaken) {
  TlsErrorLog errors;
  errors.OnLog(MOSQ_LOG_DEBUG, "OpenSSL Error[0]: error:1:SSL routines::debug only");
  errors.OnLog(MOSQ_LOG_ERR, "Client sending CONNECT");
  errors.OnLog(MOSQ_LOG_ERR,
               "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed");
  errors.OnLog(MOSQ_LOG_ERR, "OpenSSL Error[1]: error:2:SSL routines::a later one");
  EXPECT_EQ(errors.Take(), "certificate verify failed");
  EXPECT_EQ(errors.Take(), "");
}

TEST(AwayMarker, OnlyItsOwnTopicAndPacketsAreTheMarkers) {
  AwayMarker marker;
  // No kept session: no topic is ours, and an id that was never queued (0) is no packet.
  EXPECT_FALSE(marker.Ours("kessa-barrier/"));
  EXPECT_FALSE(marker.Owns(0));
  marker.SetClientId("robot-1");
  EXPECT_TRUE(AwayMarker::MayBeOne("kessa-barrier/robot-1"));
  EXPECT_TRUE(marker.Ours("kessa-barrier/robot-1"));
  EXPECT_TRUE(AwayMarker::MayBeOne("kessa-barrier/robot-2"));
  EXPECT_FALSE(marker.Ours("kessa-barrier/robot-2"));  // another owner's: the sink's
  EXPECT_FALSE(AwayMarker::MayBeOne("robot-1/kessa-barrier/robot-1"));
  EXPECT_FALSE(marker.Owns(0));
}

}  // namespace
}  // namespace kessa
