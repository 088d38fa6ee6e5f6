// Any client may write any bytes to any entry: whatever arrives, the control table ends up
// holding values of its own types that the rules accept, and the host agrees with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "broker.h"
#include "process.h"
#include "raw_client.h"
#include "table_state.h"
#include "trace_reader.h"
#include "vexa/host.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::LastHostValues;
using testing_support::PeakRssKib;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::TempDir;
using testing_support::WaitUntil;

constexpr auto kWait = testing_support::kDefaultWait;
const std::string kRoot = "sim/DS_CONTROL/";
using testing_support::kControlBooleans;
using testing_support::kControlNumbers;

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH,
                                 "--trace", trace_},
        std::map<std::string, std::string>{{"KESSA_URL", broker_.url()}}, dir_.path() + "/sim");
    client_ = std::make_unique<RawClient>(broker_.port(), "sim/#");
    ASSERT_TRUE(client_->WaitConnected(kWait));
    ASSERT_TRUE(client_->WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim_->Stderr();
  }
  void TearDown() override {
    client_.reset();
    auto status = sim_->Stop(SIGTERM, std::chrono::milliseconds(5000));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sim_->Stderr();
  }
  // Everything published before it has been handled once this comes back: an accepted rate
  // that no earlier message carried, then a refused one, which is answered with that rate.
  void Barrier() {
    // Below 50 by less than a thousandth: the clock keeps its 20 ms period.
    std::string marker = "49.99" + std::to_string(++barriers_) + "1";  // never a trailing 0
    client_->Publish(kRoot + "timing_hz", marker);
    client_->Publish(kRoot + "timing_hz", "not a rate");
    ASSERT_TRUE(client_->WaitFor(kRoot + "timing_hz", marker, kWait));
  }

  // Every entry holds a value of its own type that the rules accept, and the host's last
  // values (from the trace, which its own thread writes a little later) are what a client that
  // connects now reads.
  void ExpectAnAcceptedStateThatTheHostAgreesWith() {
    EXPECT_TRUE(testing_support::TableSettles(broker_.port(), trace_));
  }

  int barriers_ = 0;
  TempDir dir_;
  Broker broker_;
  std::string trace_ = dir_.path() + "/trace.jsonl";
  std::unique_ptr<Process> sim_;
  std::unique_ptr<RawClient> client_;
};

TEST_F(BadInputTest, EveryEntryTimesEveryKindOfJunkLeavesAnAcceptedState) {
  const std::string junk[] = {
      "abc",          "1",      "true",   "",     std::string(12 * 1024, 'x'),
      "\xff\xfe\xc3", "nan",    "inf",    "-inf", "-0",
      "1e308",        "5e-324", "1e-400", " 1 ",  " true"};
  std::vector<std::string> keys(std::begin(kControlBooleans), std::end(kControlBooleans));
  keys.insert(keys.end(), std::begin(kControlNumbers), std::end(kControlNumbers));
  for (const auto& payload : junk) {
    for (const auto& key : keys) client_->Publish(kRoot + key, payload);
  }
  Barrier();
  ASSERT_TRUE(sim_->Running());

  ExpectAnAcceptedStateThatTheHostAgreesWith();

  // And control still works; a write that is not retained is answered with the state.
  client_->Publish(kRoot + "mode/estop?", "false");
  client_->Publish(kRoot + "mode/enabled?", "true", false);
  EXPECT_TRUE(client_->WaitFor(kRoot + "mode/enabled?", "true", kWait));
}

// Several clients write every entry as fast as the broker takes it. The state stays one the
// rules accept, the clock keeps its rate and the simulator's memory stays bounded.
// TELVANE_FLOOD_SECONDS sets the flood's length (default 2).
TEST_F(BadInputTest, SeveralClientsFloodingEveryEntryLeaveAnAcceptedStateAndTicksGoingOn) {
  const char* setting = std::getenv("TELVANE_FLOOD_SECONDS");
  const double seconds = setting ? std::atof(setting) : 2.0;
  const std::string payloads[] = {"true", "false", "true", "2", "0", "7", "-1", "1.5", "nan", "x"};
  const char* keys[] = {"mode/teleop?",  "mode/auto?",  "mode/test?",    "mode/enabled?",
                        "mode/estop?",   "mode/estop?", "alliance/red?", "alliance/station",
                        "mode/enabled?", "mode/auto?"};
  constexpr int kClients = 3;
  Barrier();  // the start-up is over: what follows is the flood's cost
  long rss_before = PeakRssKib(sim_->pid());

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<RawClient>(broker_.port(), kRoot + "timing_hz"));
    ASSERT_TRUE(clients.back()->WaitConnected(kWait));
  }
  std::atomic<long> sent{0};
  int64_t flood_start = vexa::MonotonicNowNs();
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> writers;
  for (int c = 0; c < kClients; ++c) {
    writers.emplace_back([&, c] {
      unsigned seed = static_cast<unsigned>(c * 7919 + 1);
      long mine = 0;
      while (std::chrono::steady_clock::now() < until) {
        seed = seed * 1103515245u + 12345u;
        clients[c]->Publish(kRoot + keys[(seed >> 8) % 10], payloads[(seed >> 16) % 10]);
        if (++mine % 64 == 0) clients[c]->WaitUnacknowledgedAtMost(256, kWait);
      }
      sent += mine;
    });
  }
  for (auto& w : writers) w.join();
  int64_t flood_end = vexa::MonotonicNowNs();
  // Each client's last message is handled once its own marker comes back.
  auto drain_start = std::chrono::steady_clock::now();
  for (int c = 0; c < kClients; ++c) {
    std::string marker = "49.98" + std::to_string(c + 1);
    clients[c]->Publish(kRoot + "timing_hz", marker);
    clients[c]->Publish(kRoot + "timing_hz", "not a rate");
    ASSERT_TRUE(clients[c]->WaitFor(kRoot + "timing_hz", marker, std::chrono::seconds(60)))
        << "client " << c << " never heard back\n"
        << sim_->Stderr();
  }
  auto drain_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - drain_start)
                      .count();
  // Writers raced the owner's rewrites at the broker all along; once they stop, what a client
  // reads is the state in force without anyone settling it.
  Barrier();
  ASSERT_TRUE(sim_->Running());
  ExpectAnAcceptedStateThatTheHostAgreesWith();

  // Tick notices are all notices but the one that ends each push.
  ASSERT_TRUE(testing_support::WaitForTraceToCatchUp(trace_));
  long notices = 0, pushes = 0;
  for (const auto& line : testing_support::ReadTrace(trace_)) {
    if (line.t_ns < flood_start || line.t_ns > flood_end) continue;
    notices += line.fn == "VEXA_NotifyDriverStationNewData";
    pushes += line.fn == "VEXA_SetDriverStationDsAttached";
  }
  double tick_rate =
      static_cast<double>(notices - pushes) / (static_cast<double>(flood_end - flood_start) / 1e9);
  long rss_after = PeakRssKib(sim_->pid());
  std::printf(
      "flood: %ld messages from %d clients in %.1f s, %ld pushes, %.1f ticks/s, "
      "peak RSS %ld KiB before, %ld KiB after, backlog handled %ld ms after the flood\n",
      sent.load(), kClients, seconds, pushes, tick_rate, rss_before, rss_after,
      static_cast<long>(drain_ms));
  RecordProperty("messages", std::to_string(sent.load()));
  RecordProperty("peak_rss_kib", std::to_string(rss_after));
  EXPECT_GT(tick_rate, 40.0) << "50 ticks per second were set";
  EXPECT_LT(tick_rate, 55.0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers keep freed memory in quarantine; the bound holds for the plain build.
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << "the flood grew the simulator by that much";
#endif
}

TEST_F(BadInputTest, AMessageOverTheBrokersLimitIsRefusedAndChangesNothing) {
  {
    RawClient big(broker_.port(), "");
    ASSERT_TRUE(big.WaitConnected(kWait));
    big.Publish(kRoot + "mode/enabled?", std::string(2 * 1024 * 1024, 't'));
  }
  Barrier();
  EXPECT_EQ(client_->Last(kRoot + "mode/enabled?"), "false");
  // The extension never heard of it: no push reached the host.
  ASSERT_TRUE(testing_support::WaitForTraceToCatchUp(trace_));
  EXPECT_EQ(LastHostValues(trace_).count("VEXA_SetDriverStationEnabled"), 0u);
  ASSERT_TRUE(sim_->Running());
}

// Names that only look like the table's are other names: writing them changes nothing the
// robot obeys.
TEST_F(BadInputTest, NamesThatLookLikeTheTablesAreNeverMistakenForThem) {
  const std::string lookalikes[] = {"mode/enabled? ", "mode/enabled\u200b?", "mode/ENABLED?",
                                    "Mode/enabled?",  "mode/enabled",        " mode/enabled?",
                                    "mode//enabled?", "mode/enabled?/x"};
  for (const auto& name : lookalikes) client_->Publish(kRoot + name, "true");
  client_->Publish(kRoot + "mode/enabled?", "false");
  Barrier();
  EXPECT_EQ(client_->Last(kRoot + "mode/enabled?"), "false");
  // The host was never told to enable.
  ASSERT_TRUE(testing_support::WaitForTraceToCatchUp(trace_));
  for (const auto& line : testing_support::ReadTrace(trace_)) {
    EXPECT_FALSE(line.fn == "VEXA_SetDriverStationEnabled" && line.value == "1");
  }
  ExpectAnAcceptedStateThatTheHostAgreesWith();
}

// Retained junk below the table costs the simulator a bounded amount of memory, however much
// of it there is, and clearing it leaves the simulator working.
TEST_F(BadInputTest, RetainedJunkTopicsCostBoundedMemory) {
  Barrier();
  long before = testing_support::RssKib(sim_->pid());
  const std::string junk(12 * 1024, 'j');
  constexpr int kTopics = 2000;  // 24 MiB offered
  // In steps the simulator keeps up with: what the broker queues for one client is bounded
  // too, and this is about the simulator's memory, not the broker's.
  for (int i = 0; i < kTopics; ++i) {
    client_->Publish(kRoot + "junk/" + std::to_string(i), junk);
    if (i % 250 == 249) Barrier();
  }
  Barrier();
  long after = testing_support::RssKib(sim_->pid());
  std::printf("retained junk: %d topics of %zu bytes, simulator RSS %ld -> %ld KiB\n", kTopics,
              junk.size(), before, after);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(after - before, 12 * 1024) << "the junk grew the simulator by that much";
#endif
  for (int i = 0; i < kTopics; ++i) {
    client_->Publish(kRoot + "junk/" + std::to_string(i), "");
    if (i % 250 == 249) Barrier();
  }
  Barrier();
  client_->Publish(kRoot + "mode/enabled?", "true", false);
  EXPECT_TRUE(client_->WaitFor(kRoot + "mode/enabled?", "true", kWait));
  ExpectAnAcceptedStateThatTheHostAgreesWith();
}

// Two simulators with different namespaces on one broker never see each other's table.
TEST(Namespaces, TwoSimulatorsOnOneBrokerDoNotAffectEachOther) {
  Broker broker;
  TempDir dir;
  auto start = [&](const std::string& ns) {
    return std::make_unique<Process>(
        std::vector<std::string>{VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH},
        std::map<std::string, std::string>{{"KESSA_URL", broker.url()}, {"KESSA_NAMESPACE", ns}},
        dir.path() + "/" + ns);
  };
  auto a = start("bench-a");
  auto b = start("bench-b");
  RawClient client(broker.port(), "#");
  ASSERT_TRUE(client.WaitConnected(kWait));
  ASSERT_TRUE(client.WaitFor("bench-a/" + kRoot + "mode/enabled?", "false", kWait));
  ASSERT_TRUE(client.WaitFor("bench-b/" + kRoot + "mode/enabled?", "false", kWait));
  EXPECT_FALSE(client.Last(kRoot + "mode/enabled?").has_value());
  client.Publish("bench-a/" + kRoot + "alliance/station", "9");
  ASSERT_TRUE(client.WaitFor("bench-a/" + kRoot + "alliance/station", "3", kWait));
  client.Publish("bench-b/" + kRoot + "timing_hz", "250");
  ASSERT_TRUE(client.WaitFor("bench-b/" + kRoot + "timing_hz", "100", kWait));
  EXPECT_EQ(client.Last("bench-b/" + kRoot + "alliance/station"), "1");
  EXPECT_EQ(client.Last("bench-a/" + kRoot + "timing_hz"), "50");
  for (auto* p : {a.get(), b.get()}) {
    auto status = p->Stop(SIGTERM, std::chrono::milliseconds(5000));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
}

}  // namespace
