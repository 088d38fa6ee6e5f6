// vexa-sim with the extension on a real broker, driven by a plain MQTT client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "broker.h"
#include "process.h"
#include "raw_client.h"
#include "trace_reader.h"
#include "wait.h"

namespace {

using testing_support::Broker;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::ReadTrace;
using testing_support::TempDir;
using testing_support::WaitUntil;

constexpr auto kWait = testing_support::kDefaultWait;
const std::string kRoot = "sim/DS_CONTROL/";

class SimTest : public ::testing::Test {
 protected:
  void StartSim(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> argv = {VEXA_SIM_PATH, "--extension", TELVANE_EXTENSION_PATH,
                                     "--trace", trace_};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    sim_ = std::make_unique<Process>(
        argv, std::map<std::string, std::string>{{"KESSA_URL", broker_.url()}},
        dir_.path() + "/sim");
  }
  void TearDown() override {
    if (sim_) {
      auto status = sim_->Stop(SIGTERM, std::chrono::milliseconds(5000));
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << "vexa-sim did not end cleanly on SIGTERM\n"
          << sim_->Stderr();
    }
  }
  // Waits until the extension has published its table, so that changes reach its listeners.
  void WaitPublished(RawClient& client) {
    ASSERT_TRUE(client.WaitConnected(kWait));
    ASSERT_TRUE(client.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim_->Stderr();
  }

  TempDir dir_;
  Broker broker_;
  std::string trace_ = dir_.path() + "/trace.jsonl";
  std::unique_ptr<Process> sim_;
};

TEST_F(SimTest, PublishesTheStartValuesAndTicksAboutEvery20ms) {
  StartSim();
  RawClient client(broker_.port(), "sim/#");
  WaitPublished(client);
  const std::pair<const char*, const char*> start[] = {
      {"timing_hz", "50"},       {"mode/teleop?", "true"},   {"mode/auto?", "false"},
      {"mode/test?", "false"},   {"mode/enabled?", "false"}, {"mode/estop?", "false"},
      {"alliance/station", "1"}, {"alliance/red?", "true"}};
  for (auto [key, value] : start) EXPECT_TRUE(client.WaitFor(kRoot + key, value, kWait)) << key;

  ASSERT_TRUE(WaitUntil([&] { return ReadTrace(trace_).size() >= 30; }));
  auto trace = ReadTrace(trace_);
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < trace.size(); ++i) {
    EXPECT_EQ(trace[i].fn, "VEXA_NotifyDriverStationNewData");
    gaps.push_back(trace[i].t_ns - trace[i - 1].t_ns);
  }
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  int64_t median = gaps[gaps.size() / 2];
  EXPECT_GT(median, 15'000'000);
  EXPECT_LT(median, 30'000'000);
  EXPECT_NE(sim_->Stdout().find("Telvane Initialized!"), std::string::npos);
}

TEST_F(SimTest, AnEnableIsPushedInOrderAndReadBack) {
  StartSim();
  RawClient client(broker_.port(), "sim/#");
  WaitPublished(client);
  client.Publish(kRoot + "mode/enabled?", "true", false);
  ASSERT_TRUE(client.WaitFor(kRoot + "mode/enabled?", "true", kWait));
  ASSERT_TRUE(WaitUntil([&] {
    auto t = ReadTrace(trace_);
    return std::count_if(t.begin(), t.end(),
                         [](auto& l) { return l.fn == "VEXA_SetDriverStationMatchTime"; }) >= 4;
  }));
  auto trace = ReadTrace(trace_);
  auto first = std::find_if(trace.begin(), trace.end(),
                            [](auto& l) { return l.fn == "VEXA_SetDriverStationAutonomous"; });
  ASSERT_NE(first, trace.end());
  const std::pair<const char*, const char*> push[] = {
      {"VEXA_SetDriverStationAutonomous", "0"},  {"VEXA_SetDriverStationTest", "0"},
      {"VEXA_SetDriverStationEnabled", "1"},     {"VEXA_SetDriverStationEStop", "0"},
      {"VEXA_SetDriverStationFmsAttached", "0"}, {"VEXA_SetDriverStationDsAttached", "1"}};
  // The push is whole: no tick's call falls between two of its calls.
  auto it = first;
  for (auto [fn, value] : push) {
    ASSERT_NE(it, trace.end());
    EXPECT_EQ(it->fn, fn);
    EXPECT_EQ(it->value, value);
    ++it;
  }
  ASSERT_NE(it, trace.end());
  EXPECT_EQ(it->fn, "VEXA_NotifyDriverStationNewData");
  std::vector<std::string> times;
  for (it = first; it != trace.end(); ++it) {
    if (it->fn == "VEXA_SetDriverStationMatchTime") times.push_back(it->value);
  }
  ASSERT_GE(times.size(), 3u);
  // The clock counts from the enable the host was told.
  EXPECT_EQ(times[0], "20");
  EXPECT_EQ(times[1], "40");
}

TEST(SimCommandLine, ReportsBadInvocationsWithTheirExitCodes) {
  TempDir dir;
  const std::string fixtures = FIXTURE_DIR;
  // A folder every user writes to, holding a file and a link that may be someone else's.
  const std::string shared = dir.path() + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  { std::ofstream(shared + "/old") << "planted\n"; }
  ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), (dir.path() + "/link").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, {}, 2, "unknown option '--bogus'"},
      {{}, {{"VEXA_EXTENSIONS", ""}}, 2, "no extension given"},
      {{"--extension"}, {}, 2, "--extension needs a value"},
      {{"--extension", dir.path() + "/missing.so"}, {}, 1, dir.path() + "/missing.so"},
      {{"--extension", fixtures + "/libfixture_no_entry.so"},
       {},
       1,
       "has no entry VEXA_InitExtension"},
      {{"--extension", fixtures + "/libfixture_returns_one.so"}, {}, 1, "returned 1"},
      {{"--extension", fixtures + "/libfixture_throws.so"}, {}, 1, "threw: broken on purpose"},
      {{}, {{"VEXA_EXTENSIONS", fixtures + "/libfixture_returns_one.so"}}, 1, "returned 1"},
      {{"--extension", TELVANE_EXTENSION_PATH},
       {{"KESSA_URL", "mqtt://nohost:port"}},
       2,
       "KESSA_URL"},
      {{"--extension", TELVANE_EXTENSION_PATH, "--trace", dir.path() + "/no/such/dir/t"},
       {},
       2,
       "cannot open trace file"},
      // --check ends as the start would, before it: nothing loaded, nothing connected.
      {{"--check", "--extension", dir.path() + "/missing.so"}, {}, 1, dir.path() + "/missing.so"},
      {{"--check", "--extension", TELVANE_EXTENSION_PATH},
       {{"KESSA_NAMESPACE", "a//b"}},
       2,
       "KESSA_NAMESPACE"},
      {{"--check", "--extension", TELVANE_EXTENSION_PATH, "--trace", dir.path() + "/no/dir/t"},
       {},
       2,
       "cannot open trace file '" + dir.path() + "/no/dir/t'"},
      {{"--check", "--extension", TELVANE_EXTENSION_PATH, "--trace", dir.path() + "/t"},
       {{"KESSA_URL", "mqtt://127.0.0.1:1"}},
       0,
       ""},
      {{"--check", "--extension", fixtures + "/libfixture_throws.so"}, {}, 0, ""},
      // --check refuses what the start refuses.
      {{"--check", "--extension", TELVANE_EXTENSION_PATH, "--trace", shared + "/old"},
       {},
       2,
       "it exists already in '" + shared + "'"},
      {{"--check", "--extension", TELVANE_EXTENSION_PATH, "--trace", dir.path() + "/link"},
       {},
       2,
       "is a symbolic link"},
      {{"--extension", TELVANE_EXTENSION_PATH, "--trace", shared + "/old"},
       {},
       2,
       "it exists already in '" + shared + "'"},
      {{"--extension", TELVANE_EXTENSION_PATH, "--trace-limit", "0"},
       {},
       2,
       "--trace-limit '0' is not a whole number of MiB"},
      {{"--extension", TELVANE_EXTENSION_PATH, "--trace-limit=1e3"},
       {},
       2,
       "--trace-limit '1e3' is not a whole number of MiB"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VEXA_SIM_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(no arguments)");
    Process p(argv, c.env, dir.path() + "/run" + std::to_string(n++));
    auto status = p.Wait(kWait);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.code);
    EXPECT_NE(p.Stderr().find(c.message), std::string::npos) << p.Stderr();
    if (c.code == 0) {
      EXPECT_EQ(p.Stderr() + p.Stdout(), "");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/t")) << "--check made the trace file";
}

// scripts/sim names the extension with --extension, and a user's VEXA_EXTENSIONS may name it
// again, by another path: one file, initialised once, and said once.
TEST(SimCommandLine, AnExtensionNamedTwiceIsInitialisedOnce) {
  TempDir dir;
  const std::string link = dir.path() + "/libtelvane.so";
  ASSERT_EQ(symlink(TELVANE_EXTENSION_PATH, link.c_str()), 0);
  Process sim(
      {VEXA_SIM_PATH, "--quiet", "--extension", link, "--extension", TELVANE_EXTENSION_PATH},
      {{"VEXA_EXTENSIONS", TELVANE_EXTENSION_PATH},
       {"KESSA_URL", "memory://twice-" + std::to_string(getpid())}},
      dir.path() + "/sim");
  const std::string said = "is the file loaded already as '" TELVANE_EXTENSION_PATH "'";
  ASSERT_TRUE(WaitUntil([&] {
    const std::string err = sim.Stderr();
    size_t first = err.find(said);
    return first != std::string::npos && err.find(said, first + 1) != std::string::npos;
  })) << sim.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return sim.Stdout().find("Initialized!") != std::string::npos; }));
  auto status = sim.Stop(SIGTERM, std::chrono::milliseconds(5000));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sim.Stderr();
  EXPECT_EQ(sim.Stdout(), "Telvane Initializing.\nTelvane Initialized!\n");
  const std::string err = sim.Stderr();
  EXPECT_NE(err.find("extension '" + link + "' is the file"), std::string::npos) << err;
  EXPECT_NE(err.find("extension '" TELVANE_EXTENSION_PATH "' is the file"), std::string::npos)
      << err;
}

// The host's own table follows what the host was told, stays cheap at 100 Hz and cannot be
// overwritten by another client.
TEST_F(SimTest, TheHostsViewFollowsThePushesAndStaysItsOwn) {
  const std::string state = "sim/DS_STATE/";
  StartSim();
  RawClient client(broker_.port(), "sim/#");
  WaitPublished(client);
  const std::pair<const char*, const char*> start[] = {
      {"mode", "teleop"}, {"enabled?", "false"}, {"estop?", "false"}, {"fms?", "false"},
      {"ds?", "false"},   {"station_id", "0"},   {"match_time", "0"}};
  for (auto [key, value] : start) EXPECT_TRUE(client.WaitFor(state + key, value, kWait)) << key;

  client.Publish(kRoot + "timing_hz", "100");
  client.Publish(kRoot + "mode/auto?", "true");
  client.Publish(kRoot + "alliance/red?", "false");
  client.Publish(kRoot + "mode/enabled?", "true");
  EXPECT_TRUE(client.WaitFor(state + "mode", "auto", kWait));
  EXPECT_TRUE(client.WaitFor(state + "enabled?", "true", kWait));
  EXPECT_TRUE(client.WaitFor(state + "ds?", "true", kWait));
  EXPECT_TRUE(client.WaitFor(state + "station_id", "3", kWait));
  auto number = [&](const char* key) { return std::stod(client.Last(state + key).value_or("0")); };
  ASSERT_TRUE(WaitUntil([&] { return number("match_time") >= 500; }));

  // Whoever writes "ping" asks "are you there?": the host answers at once with a beat, its
  // heartbeat raised and the clock fields as they are (written before the heartbeat).
  auto ask = [&] {
    int answers = client.Count(state + "heartbeat");
    client.Publish(state + "ping", "1", false);
    return WaitUntil([&] { return client.Count(state + "heartbeat") > answers; });
  };

  // A 100 Hz clock changes two entries a hundred times a second; the host sends them once a
  // second when nobody asks.
  ASSERT_TRUE(ask());
  int ticks_before = client.Count(state + "ticks");
  int times_before = client.Count(state + "match_time");
  double count_before = number("ticks");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  WaitUntil([&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_LE(client.Count(state + "ticks") - ticks_before, 3);
  EXPECT_LE(client.Count(state + "match_time") - times_before, 3);
  ASSERT_TRUE(ask());
  EXPECT_GE(number("ticks") - count_before, 50) << "ticks should count the 100 Hz notices";

  // This client never hears its own writes: a new message is the host's restoration.
  int modes = client.Count(state + "mode"), estops = client.Count(state + "estop?");
  client.Publish(state + "mode", "test");
  client.Publish(state + "estop?", "true");
  EXPECT_TRUE(WaitUntil([&] {
    return client.Count(state + "mode") > modes && client.Count(state + "estop?") > estops;
  }));
  EXPECT_EQ(client.Last(state + "mode"), "auto");
  EXPECT_EQ(client.Last(state + "estop?"), "false");

  // Each answer raises the heartbeat, so a frozen simulator can be told from a slow one
  // however slowly the robot ticks.
  client.Publish(kRoot + "timing_hz", "1");
  // The new rate is in force once the tick count stands still for half a second.
  double last_ticks = -1;
  auto still_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] {
    if (!ask()) return false;
    auto now = std::chrono::steady_clock::now();
    if (double t = number("ticks"); t != last_ticks) {
      last_ticks = t;
      still_since = now;
    }
    return now - still_since >= std::chrono::milliseconds(500);
  }));
  count_before = number("ticks");
  double beat_before = number("heartbeat");
  int asked = 0;
  until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(ask()) << "question " << asked << " went unanswered";
    ++asked;
  }
  EXPECT_LE(number("ticks") - count_before, 2) << "the rate of 1 should be in force";
  // At once: the beat of every second alone would answer one or two.
  EXPECT_GE(asked, 5);
  EXPECT_GE(number("heartbeat") - beat_before, asked) << "each answer should raise the count";

  // Nobody asking, the host still beats on its own, once a second.
  int beats = client.Count(state + "heartbeat");
  EXPECT_TRUE(WaitUntil([&] { return client.Count(state + "heartbeat") >= beats + 2; },
                        std::chrono::seconds(5)));
}

// A flood of writes to the host's view costs every watcher a few corrections a second per
// entry, not one per write, and still ends on what the host was told, on the broker too.
TEST_F(SimTest, AFloodOnTheHostsViewIsCorrectedAFewTimesASecond) {
  const std::string mode = "sim/DS_STATE/mode";
  StartSim();
  // It never hears its own writes: every message it counts is the host's correction.
  RawClient watcher(broker_.port(), "sim/#");
  RawClient& flooder = watcher;
  WaitPublished(watcher);
  ASSERT_TRUE(watcher.WaitFor(mode, "teleop", kWait));
  const int before = watcher.Count(mode);
  const auto start = std::chrono::steady_clock::now();
  constexpr int kWrites = 4000;
  for (int i = 0; i < kWrites; ++i) {
    flooder.Publish(mode, i % 2 ? "auto" : "test", i % 4 == 0);
    if (i % 256 == 0) {
      ASSERT_TRUE(flooder.WaitUnacknowledgedAtMost(64, kWait));
    }
  }
  ASSERT_TRUE(flooder.WaitUnacknowledgedAtMost(0, kWait));
  // The last word is the host's, however the writes fell into the gaps.
  ASSERT_TRUE(WaitUntil([&] {
    return watcher.Count(mode) > before && watcher.Last(mode) == "teleop";
  })) << watcher.Last(mode).value_or("nothing");
  // Whatever came after the flood was the end of its last gap.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int corrections = watcher.Count(mode) - before;
  EXPECT_LE(corrections, 2 + static_cast<int>(seconds / 0.25) + 1)
      << kWrites << " writes in " << seconds << " s";
  EXPECT_EQ(watcher.Last(mode), "teleop");
  RawClient late(broker_.port(), mode);
  ASSERT_TRUE(late.WaitConnected(kWait));
  EXPECT_TRUE(late.WaitFor(mode, "teleop", kWait)) << "the broker keeps another value";
}

// The broker is absent at start, then comes, then dies and comes back: the simulator ticks
// throughout, says so once per outage, and its table is back within two seconds each time.
TEST(SimOutages, ABrokerThatComesLateOrRestartsFindsTheTableAsItWas) {
  TempDir dir;
  // Held all along, so that the simulator finds nobody there until its own broker comes.
  testing_support::PortHold port;
  std::string trace = dir.path() + "/trace.jsonl";
  Process sim({VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH, "--trace", trace},
              {{"KESSA_URL", "mqtt://127.0.0.1:" + std::to_string(port.port())}},
              dir.path() + "/sim");
  ASSERT_TRUE(WaitUntil([&] { return ReadTrace(trace).size() >= 25; })) << sim.Stderr();
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // 25 ticks are half a second: the retry every 500 ms has failed at least once more.
  EXPECT_EQ(count(sim.Stderr(), "cannot reach broker"), 1u) << sim.Stderr();
  // In the socket's words: nothing was ever connected, so nothing was lost.
  EXPECT_EQ(count(sim.Stderr(), ": Connection refused; working locally"), 1u) << sim.Stderr();

  auto back_within = [&](Broker& broker, const char* what) {
    auto started = std::chrono::steady_clock::now();
    RawClient client(broker.port(), "sim/#");
    EXPECT_TRUE(client.WaitFor(kRoot + "alliance/red?", "true", kWait)) << what;
    // A broker that kept its state has the table at once; the simulator is back once it
    // answers "are you there?" (asked while it is away, the question waits in its session).
    const std::string beat = "sim/DS_STATE/heartbeat";
    auto beats = [&] { return std::stod(client.Last(beat).value_or("-1")); };
    EXPECT_TRUE(WaitUntil([&] { return client.Last(beat).has_value(); })) << what;
    double kept = beats();
    client.Publish("sim/DS_STATE/ping", "1", false);
    EXPECT_TRUE(WaitUntil([&] { return beats() > kept; })) << what;
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(2)) << what;
    std::printf("%s: table back %lld ms after the broker\n", what,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  };
  Broker broker("", port);
  back_within(broker, "late broker");
  {
    RawClient client(broker.port(), "sim/#");
    ASSERT_TRUE(client.WaitConnected(kWait));
    client.Publish(kRoot + "mode/auto?", "true");
    client.Publish(kRoot + "alliance/station", "9");
    ASSERT_TRUE(client.WaitFor(kRoot + "alliance/station", "3", kWait));
  }

  broker.Stop();
  size_t before = ReadTrace(trace).size();
  ASSERT_TRUE(WaitUntil([&] { return ReadTrace(trace).size() >= before + 10; }))
      << "ticks stopped without a broker";
  broker.Start();
  back_within(broker, "restarted broker");
  RawClient client(broker.port(), "sim/#");
  ASSERT_TRUE(client.WaitFor(kRoot + "alliance/red?", "true", kWait));
  EXPECT_EQ(client.Last(kRoot + "mode/auto?"), "true");
  EXPECT_EQ(client.Last(kRoot + "mode/teleop?"), "false");
  EXPECT_EQ(client.Last(kRoot + "alliance/station"), "3");
  client.Publish(kRoot + "mode/enabled?", "true", false);
  EXPECT_TRUE(client.WaitFor(kRoot + "mode/enabled?", "true", kWait));
  EXPECT_TRUE(WaitUntil([&] {
    return testing_support::LastHostValues(trace)["VEXA_SetDriverStationEnabled"] == "1";
  }));
  EXPECT_EQ(count(sim.Stderr(), "cannot reach broker"), 2u) << sim.Stderr();
  auto status = sim.Stop(SIGTERM, std::chrono::milliseconds(5000));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sim.Stderr();
}

// The trace is complete at the exit: the calls of the push that a command answered a moment
// before the signal are still in the writer's buffer then, and reach the file.
TEST(SimSignals, SigintAndSigtermEndItPromptlyWithStatusZeroAndTheTraceComplete) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    TempDir dir;
    Broker broker;
    std::string trace = dir.path() + "/trace.jsonl";
    Process sim({VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH, "--trace", trace},
                {{"KESSA_URL", broker.url()}}, dir.path() + "/sim");
    RawClient client(broker.port(), "sim/#");
    ASSERT_TRUE(client.WaitConnected(kWait));
    ASSERT_TRUE(client.WaitFor(kRoot + "alliance/red?", "true", kWait)) << sim.Stderr();
    client.Publish(kRoot + "mode/enabled?", "true", false);
    // The answer follows the push to the host.
    ASSERT_TRUE(client.WaitFor(kRoot + "mode/enabled?", "true", kWait));
    auto status = sim.Stop(sig, std::chrono::milliseconds(2000));
    ASSERT_TRUE(status.has_value()) << "did not end within 2 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sim.Stderr();
    EXPECT_EQ(sim.Stdout(), "Telvane Initializing.\nTelvane Initialized!\n");
    std::string text = testing_support::ReadFile(trace);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last line was cut off";
    EXPECT_EQ(testing_support::LastHostValues(trace)["VEXA_SetDriverStationEnabled"], "1");
    EXPECT_EQ(testing_support::LastHostValues(trace)["VEXA_SetDriverStationDsAttached"], "1");
  }
}

// A trace that cannot be written (a full disk) is said once, and the robot's side goes on.
TEST(SimTrace, AFailedWriteIsReportedOnceAndTheSimulatorRunsOn) {
  TempDir dir;
  Broker broker;
  Process sim(
      {VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH, "--trace", "/dev/full"},
      {{"KESSA_URL", broker.url()}}, dir.path() + "/sim");
  const std::string said = "cannot write trace file '/dev/full': No space left on device";
  ASSERT_TRUE(WaitUntil([&] { return sim.Stderr().find(said) != std::string::npos; }))
      << sim.Stderr();
  // Two beats of the host's own clock are a second or more: a score of batches meanwhile.
  RawClient client(broker.port(), "sim/#");
  ASSERT_TRUE(client.WaitConnected(kWait));
  int beats = client.Count("sim/DS_STATE/heartbeat");
  ASSERT_TRUE(WaitUntil([&] { return client.Count("sim/DS_STATE/heartbeat") >= beats + 2; }));
  client.Publish(kRoot + "mode/enabled?", "true", false);
  EXPECT_TRUE(client.WaitFor("sim/DS_STATE/enabled?", "true", kWait)) << "the robot's side stopped";
  auto status = sim.Stop(SIGTERM, std::chrono::milliseconds(5000));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sim.Stderr();
  std::string err = sim.Stderr();
  size_t first = err.find("cannot write trace file");
  EXPECT_EQ(err.find("cannot write trace file", first + 1), std::string::npos) << err;
}

}  // namespace

namespace {

// The host may end at any moment: idle, mid-tick, or while a client floods the control table.
// The extension's threads run on through the exit; nothing may crash, hang or trip a sanitizer.
TEST(SimExit, EndingAtRandomMomentsUnderLoadIsAlwaysClean) {
  Broker broker;
  std::srand(static_cast<unsigned>(getpid()));
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir dir;
    Process sim({VEXA_SIM_PATH, "--quiet", "--extension", TELVANE_EXTENSION_PATH, "--trace",
                 dir.path() + "/trace.jsonl"},
                {{"KESSA_URL", broker.url()}}, dir.path() + "/sim");
    ASSERT_TRUE(WaitUntil([&] { return sim.Stdout().find("Initialized!") != std::string::npos; }));
    RawClient flood(broker.port(), "");
    ASSERT_TRUE(flood.WaitConnected(kWait));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      const char* keys[] = {"mode/enabled?",    "mode/auto?", "mode/teleop?",
                            "alliance/station", "timing_hz",  "mode/estop?"};
      for (int i = 0; !stop; ++i) {
        flood.Publish(kRoot + keys[i % 6], i % 3 ? "true" : "2");
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
    // Idle, mid-tick or mid-burst: anywhere in the first 300 ms of the flood.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::rand() % 300);
    WaitUntil([&] { return std::chrono::steady_clock::now() >= until; });
    auto status = sim.Stop(run % 2 ? SIGINT : SIGTERM, std::chrono::milliseconds(2000));
    stop = true;
    writer.join();
    ASSERT_TRUE(status.has_value()) << "did not end within 2 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sim.Stderr();
    EXPECT_EQ(sim.Stderr().find("Sanitizer"), std::string::npos) << sim.Stderr();
    EXPECT_EQ(sim.Stderr().find("runtime error"), std::string::npos) << sim.Stderr();
  }
}

}  // namespace
