// telvane-net-bench: the end-to-end figures, measured against a bare echo client on the same
// broker in the same run, so that a noisy machine moves both sides alike.
//
//   telvane-net-bench traced HOST PORT TRACE OUT.json [PIDS]
//       command latency, throughput, tick accuracy; PIDS (the simulator's and the broker's,
//       comma-separated) are moved between cores between the latency's blocks
//   telvane-net-bench footprint HOST PORT PIDS SLEEPER_PIDS FLOOR_PIDS TRACED_PIDS OUT.json
//       CPU and memory of idle vexa-sims, without and with the trace, beside bare sleepers and
//       floors (sleepers that send the clock fields), each a comma-separated list; then the
//       first vexa-sim (the namespace "sim") with a console
//   telvane-net-bench wire HOST PORT OUT.json
//       messages on the wire per command
//   telvane-net-bench scale-header
//   telvane-net-bench scale-targets FIRST_ROW.json LAST_ROW.json
//       the curve's aims, judged at its last row against its first
//   telvane-net-bench scale HOST PORT NAMESPACE OUT.json BROKER_PID SIM_PID...
//       one row of the scale curve: SIM_PIDs all simulators, NAMESPACE the first one's
//
// TELVANE_BENCH_SCALE (default 1) multiplies the sample counts and durations.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "probe.h"
#include "proc_stats.h"
#include "stats.h"
#include "targets.h"
#include "trace_format.h"

namespace telvane_bench {
namespace {

using vexa_sim::ReadTraceFrom;

const std::string kControl = "sim/DS_CONTROL/";
const std::string kState = "sim/DS_STATE/";
constexpr int kFlushMs = 100;  // vexa-sim's default KESSA_FLUSH_MS
double g_scale = 1.0;

double Us(int64_t ns) { return static_cast<double>(ns) / 1e3; }
double Seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

int Scaled(int n) { return std::max(1, static_cast<int>(n * g_scale)); }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// vexa-sim writes its trace in batches, some tens of milliseconds after the calls, in call
// order. Reads the lines from `offset` on until one of a call at `t_ns` or later is among them
// (the tick's notices keep coming), for ten seconds at most; returns every line read. With no
// trace file (a simulator run without one) there is nothing to wait for.
std::vector<vexa_sim::TraceRecord> ReadTraceUntil(const std::string& trace, std::streamoff& offset,
                                                  int64_t t_ns) {
  std::vector<vexa_sim::TraceRecord> lines;
  if (!std::ifstream(trace)) return lines;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    auto more = ReadTraceFrom(trace, offset);
    bool past = !more.empty() && more.back().t_ns >= t_ns;
    lines.insert(lines.end(), more.begin(), more.end());
    if (past || std::chrono::steady_clock::now() >= deadline) return lines;
    SleepMs(5);
  }
}

// Waits for one expected message at a time: the benchmark thread arms it, the network thread
// fires it.
class Expectation {
 public:
  void Arm(std::string topic, std::string payload) {
    std::lock_guard lock(mu_);
    topic_ = std::move(topic);
    payload_ = std::move(payload);
    t_ns_ = 0;
  }
  void Offer(const std::string& topic, const std::string& payload, int64_t t) {
    std::lock_guard lock(mu_);
    if (t_ns_ == 0 && topic == topic_ && payload == payload_) {
      t_ns_ = t;
      cv_.notify_all();
    }
  }
  // The arrival time, or 0 after the timeout.
  int64_t Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return t_ns_ != 0; });
    return t_ns_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string topic_, payload_;
  int64_t t_ns_ = 0;
};

// Republishes every "bench/ping/…" as "bench/pong/…" and notes when each "bench/ping/x"
// arrived. A ping on "bench/ping/four" is answered with three other topics first, then the
// one the client waits for, in one go.
class Echo {
 public:
  Echo(const std::string& host, int port)
      : probe_(host, port, "bench/ping/#", [this](auto& topic, auto& payload, int64_t t) {
          std::string rest = topic.substr(11);
          if (rest == "x") {
            std::lock_guard lock(mu_);
            arrivals_.push_back(t);
          }
          if (rest == "four") {
            for (const char* other : {"a", "b", "c"}) {
              probe_.Publish(std::string("bench/pong/") + other, payload);
            }
          }
          probe_.Publish("bench/pong/" + rest, payload);
        }) {}
  bool Ready() { return probe_.WaitSubscribed(std::chrono::seconds(5)); }
  std::vector<int64_t> TakeArrivals() {
    std::lock_guard lock(mu_);
    return std::exchange(arrivals_, {});
  }
  size_t Arrived() {
    std::lock_guard lock(mu_);
    return arrivals_.size();
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> arrivals_;
  Probe probe_;
};

// Ratios of repeated rounds or windows: as a JSON array, and as the report lists them.
std::string JsonArray(const std::vector<double>& v) {
  std::ostringstream j;
  j << "[";
  for (size_t i = 0; i < v.size(); ++i) j << (i ? "," : "") << v[i];
  j << "]";
  return j.str();
}

std::string Listed(const std::vector<double>& v) {
  std::string out;
  char buf[32];
  for (double x : v) {
    std::snprintf(buf, sizeof buf, "%s%.2f", out.empty() ? "" : " ", x);
    out += buf;
  }
  return out;
}

std::string Json(const Percentiles& p) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "{\"p50_us\":%.1f,\"p90_us\":%.1f,\"p99_us\":%.1f,\"n\":%zu}",
                p.p50, p.p90, p.p99, p.count);
  return buf;
}

void Row(const char* what, const Percentiles& p, const Percentiles* base) {
  std::printf("  %-34s p50 %8.1f us  p90 %8.1f us  p99 %8.1f us", what, p.p50, p.p90, p.p99);
  if (base && base->p50 > 0) {
    std::printf("   x%.2f / x%.2f / x%.2f", p.p50 / base->p50, p.p90 / base->p90,
                p.p99 / base->p99);
  }
  std::printf("\n");
}

// Command latency: "enabled?" true and false in turn, in blocks alternating with the echo. The
// echo answers the client's ping once, as the simulator answers a command once.
//
// Where the threads on the path run decides much of a round trip here: the command took 0.87
// to 1.31 times the echo from one start to the next, and barely moved within one. So before each
// block the threads of `movers` (the simulator and the broker) and of this process are bound
// to cores drawn at random, a few rounds not counted move them there, and they are let free:
// a run is measured over as many placements as it has blocks.
std::string Latency(const std::string& host, int port, const std::string& trace,
                    const std::vector<std::string>& movers) {
  Expectation expect;
  // What the client waits for, as a script's client subscribes: the simulator's view of the
  // host (a few flushes a second while commands change it) is no part of either round trip.
  Probe client(host, port, std::vector<std::string>{"bench/pong/#", kControl + "#"},
               [&](auto& topic, auto& payload, int64_t t) { expect.Offer(topic, payload, t); });
  Echo echo(host, port);
  if (!client.WaitSubscribed(std::chrono::seconds(5)) || !echo.Ready()) {
    std::fprintf(stderr, "net-bench: cannot reach the broker\n");
    std::exit(1);
  }
  std::streamoff offset = 0;
  ReadTraceUntil(trace, offset, NowNs());  // skip what came before
  const int rounds = Scaled(2000);
  std::vector<double> echo_one_way, echo_rtt, echo4_rtt, cmd_rtt;
  std::vector<int64_t> cmd_sent, echo_sent;
  std::vector<bool> cmd_counted;  // beside cmd_sent: false for the rounds that move threads
  // One round: arms the answer on `in`, publishes `payload` on `out` and waits for it. Returns
  // when it was sent, and adds its round trip to `into` (if any) when the answer came.
  auto one_round = [&](const std::string& out, const std::string& in, const std::string& payload,
                       bool retain, std::vector<double>* into) {
    expect.Arm(in, payload);
    int64_t t0 = NowNs();
    client.Publish(out, payload, retain);
    int64_t t1 = expect.Wait();
    if (t1 && into) into->push_back(Us(t1 - t0));
    return t0;
  };
  std::vector<std::string> moved = movers;
  if (!moved.empty()) moved.push_back(std::to_string(getpid()));
  const std::string command = kControl + "mode/enabled?";
  int sent = 0;
  for (int block = 0; sent < rounds; ++block) {
    const int first = sent;
    if (!moved.empty()) {
      MoveToRandomCores(moved, static_cast<unsigned>(NowNs()), [&] {
        // Each block ends with the robot disabled: these change nothing at the host, which
        // is told all the same (and traces it).
        for (int i = 0; i < 3; ++i) {
          one_round("bench/ping/settle", "bench/pong/settle", "move", true, nullptr);
          cmd_sent.push_back(one_round(command, command, "false", false, nullptr));
          cmd_counted.push_back(false);
        }
      });
    }
    for (int i = 0; i < 100 && sent < rounds; ++i, ++sent) {
      // The echo first, then the command: both see the same moment of the machine, and each
      // follows a round of the other's kind, whose last acknowledgements the broker may still
      // be sending.
      std::string id = std::to_string(sent);
      echo_sent.push_back(one_round("bench/ping/x", "bench/pong/x", id, true, &echo_rtt));
      // As the README's shell lines send it, not retained: the simulator answers with the
      // value in force, which the broker did not hold.
      std::string value = sent % 2 == 0 ? "true" : "false";
      cmd_sent.push_back(one_round(command, command, value, false, &cmd_rtt));
      cmd_counted.push_back(true);
    }
    // The echo that answers with four messages in a block of its own: interleaved, the round
    // after it would start while the broker still sends its tail (four acknowledgements), a
    // cost that neither of the rounds compared above has on its own path. A plain echo round,
    // not counted, then takes that tail, and the broker has a moment before the next block.
    for (int i = first; i < sent; ++i) {
      one_round("bench/ping/four", "bench/pong/four", std::to_string(i), true, &echo4_rtt);
    }
    one_round("bench/ping/settle", "bench/pong/settle", "settle", true, nullptr);
    SleepMs(2);
  }
  auto arrivals = echo.TakeArrivals();
  for (size_t i = 0; i < arrivals.size() && i < echo_sent.size(); ++i) {
    echo_one_way.push_back(Us(arrivals[i] - echo_sent[i]));
  }
  std::vector<double> cmd_host;
  size_t k = 0;
  for (const auto& c : ReadTraceUntil(trace, offset, NowNs())) {
    if (c.fn != "VEXA_SetDriverStationEnabled" || k >= cmd_sent.size()) continue;
    if (cmd_counted[k]) cmd_host.push_back(Us(c.t_ns - cmd_sent[k]));
    ++k;
  }
  auto e1 = Summarise(echo_one_way), e2 = Summarise(echo_rtt);
  auto c1 = Summarise(cmd_host), c2 = Summarise(cmd_rtt), e4 = Summarise(echo4_rtt);
  const bool traced = !cmd_host.empty();
  std::printf("Command latency (%d enables and disables, echo baseline interleaved%s)\n", rounds,
              traced ? ", the simulator tracing" : ", no trace");
  if (traced) {
    Row("echo: publish -> echo client", e1, nullptr);
    Row("command: publish -> host", c1, &e1);
  }
  Row("echo: round trip", e2, nullptr);
  Row("command: publish -> rewrite", c2, &e2);
  Row("echo answering with four: round trip", e4, nullptr);
  Row("command vs that echo", c2, &e4);
  if (!traced && e2.p50 > 0 && e2.p99 > 0) {
    // The aims are for the simulator a user runs, without the trace.
    ReportTarget("round trip / bare echo, p50 (no trace)",
                 Format("x%.2f (%.0f / %.0f us)", c2.p50 / e2.p50, c2.p50, e2.p50), "<= x1.10",
                 c2.p50 / e2.p50 <= 1.10);
    ReportTarget("round trip / bare echo, p99 (no trace)",
                 Format("x%.2f (%.0f / %.0f us)", c2.p99 / e2.p99, c2.p99, e2.p99), "<= x1.25",
                 c2.p99 / e2.p99 <= 1.25);
  }
  if (traced && k != cmd_sent.size()) {
    std::printf("  note: %zu host pushes for %zu commands\n", k, cmd_sent.size());
  }
  std::ostringstream j;
  j << "{\"rounds\":" << rounds << ",\"echo_one_way\":" << Json(e1)
    << ",\"command_to_host\":" << Json(c1) << ",\"echo_round_trip\":" << Json(e2)
    << ",\"command_round_trip\":" << Json(c2)
    << ",\"round_trip_p50_ratio\":" << (e2.p50 > 0 ? c2.p50 / e2.p50 : 0)
    << ",\"round_trip_p99_ratio\":" << (e2.p99 > 0 ? c2.p99 / e2.p99 : 0)
    << ",\"echo_four_round_trip\":" << Json(e4)
    << ",\"round_trip_p50_ratio_vs_four\":" << (e4.p50 > 0 ? c2.p50 / e4.p50 : 0)
    << ",\"round_trip_p99_ratio_vs_four\":" << (e4.p99 > 0 ? c2.p99 / e4.p99 : 0) << "}";
  return j.str();
}

// Throughput: one writer floods "red?" and "station" as fast as the broker takes it, in rounds
// that alternate the baseline and the extension so that a machine whose speed drifts moves
// both alike. The baseline is a subscriber that only receives: an echo's answers would still
// be draining through the broker while the extension is measured, and be counted against it.
std::string Throughput(const std::string& host, int port, const std::string& trace) {
  // Short rounds and their median: one hiccup of the machine spoils a round, not the figure.
  const int rounds = 11;
  // A multiple of 12, so that every round ends as the one before it, and its first write
  // changes the station like every other.
  const int n = std::max(12, Scaled(4300) / 12 * 12);
  std::mutex mu;
  std::vector<int64_t> arrivals;
  Probe sink(host, port, "bench/ping/#", [&](auto&, auto&, int64_t t) {
    std::lock_guard lock(mu);
    arrivals.push_back(t);
  });
  auto last_arrival = [&](size_t count) -> int64_t {
    std::lock_guard lock(mu);
    return arrivals.size() >= count ? arrivals[count - 1] : 0;
  };
  Probe writer(host, port, "", [](auto&, auto&, int64_t) {});
  if (!sink.WaitSubscribed(std::chrono::seconds(5)) ||
      !writer.WaitSubscribed(std::chrono::seconds(5))) {
    std::exit(1);
  }
  auto flood = [&](const std::string& red_topic, const std::string& station_topic) {
    int64_t start = NowNs();
    for (int i = 0; i < n; ++i) {
      if (i % 2 == 0) {
        writer.Publish(red_topic, (i / 2) % 2 ? "true" : "false");
      } else {
        writer.Publish(station_topic, std::to_string(1 + (i / 2) % 3));
      }
      if (i % 64 == 0) writer.WaitUnacknowledgedAtMost(256);
    }
    return start;
  };
  // The last two writes of a round: red? of pair (n-2)/2 and station of pair (n-1)/2.
  bool red = ((n - 2) / 2) % 2 == 1;
  int station = 1 + ((n - 1) / 2) % 3;
  std::string expected = std::to_string((red ? 0 : 3) + station - 1);

  std::streamoff offset = 0;
  ReadTraceUntil(trace, offset, NowNs());
  double base_seconds = 0, ext_seconds = 0;
  int handled = 0;
  bool nothing_lost = true;
  std::vector<double> ratios;
  std::string last_id;
  for (int round = 0; round < rounds; ++round) {
    int64_t base_start = flood("bench/ping/red", "bench/ping/station");
    size_t want = static_cast<size_t>(n) * (round + 1);
    int64_t base_end = 0;
    while ((base_end = last_arrival(want)) == 0) SleepMs(5);
    writer.WaitUnacknowledgedAtMost(0);

    int64_t start = flood(kControl + "alliance/red?", kControl + "alliance/station");
    int in_round = 0;
    int64_t last = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (in_round < n && std::chrono::steady_clock::now() < deadline) {
      SleepMs(20);
      for (const auto& c : ReadTraceFrom(trace, offset)) {
        if (c.fn != "VEXA_SetDriverStationAllianceStationId") continue;
        ++in_round;
        last = c.t_ns;
        last_id = c.value;
      }
    }
    writer.WaitUnacknowledgedAtMost(0);
    handled += in_round;
    nothing_lost = nothing_lost && in_round == n && last_id == expected;
    double b = Seconds(base_end - base_start), e = Seconds(last - start);
    base_seconds += b;
    ext_seconds += e;
    ratios.push_back(b / e);
  }
  const int total = n * rounds;
  double base_rate = total / base_seconds, rate = handled / ext_seconds;
  double median = Summarise(ratios).p50;
  std::printf("Throughput (%d rounds of %d notifications on red? and station)\n", rounds, n);
  std::printf("  a bare subscriber got %9.0f /s\n", base_rate);
  std::printf(
      "  extension handled     %9.0f /s   x%.2f of that, the median of rounds (overall x%.2f; "
      "rounds: %s); %d of %d handled, final station id %s (expected %s)%s\n",
      rate, median, rate / base_rate, Listed(ratios).c_str(), handled, total, last_id.c_str(),
      expected.c_str(), nothing_lost ? "" : "  LOST");
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  ReportTarget("notifications handled / bare subscriber (median of rounds)",
               Format("x%.2f (rounds x%.2f to x%.2f)%s", median, *lo, *hi,
                      nothing_lost ? "" : ", some LOST"),
               ">= x0.95, none lost", median >= 0.95 && nothing_lost);
  std::ostringstream j;
  j << "{\"messages\":" << total << ",\"rounds\":" << rounds
    << ",\"subscriber_per_s\":" << base_rate << ",\"extension_per_s\":" << rate
    << ",\"ratio\":" << median << ",\"overall_ratio\":" << rate / base_rate
    << ",\"round_ratios\":" << JsonArray(ratios) << ",\"handled\":" << handled
    << ",\"nothing_lost\":" << (nothing_lost ? "true" : "false") << "}";
  return j.str();
}

// Tick accuracy: the match-time pushes of an enabled robot at each rate.
std::string Ticks(const std::string& host, int port, const std::string& trace) {
  Probe client(host, port, "", [](auto&, auto&, int64_t) {});
  if (!client.WaitSubscribed(std::chrono::seconds(5))) std::exit(1);
  const double seconds = 3.0 * g_scale;
  std::ostringstream j;
  j << "[";
  std::printf("Tick accuracy (%.0f s per rate, robot enabled)\n", seconds);
  std::printf("  %6s %10s %10s %9s %14s %10s\n", "rate", "allowed/s", "achieved/s", "vs allowed",
              "p99 deviation", "drift");
  bool first = true;
  for (double hz : {10.0, 50.0, 60.0, 100.0}) {
    client.Publish(kControl + "timing_hz", std::to_string(static_cast<int>(hz)));
    client.Publish(kControl + "mode/enabled?", "true");
    SleepMs(300);  // the rate takes effect at the next sleep
    std::streamoff offset = 0;
    const int64_t from = NowNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int64_t to = NowNs();
    std::vector<int64_t> times;
    for (const auto& c : ReadTraceUntil(trace, offset, to)) {
      bool within = c.t_ns >= from && c.t_ns <= to;
      if (within && c.fn == "VEXA_SetDriverStationMatchTime") times.push_back(c.t_ns);
    }
    client.Publish(kControl + "mode/enabled?", "false");
    double period_ms = std::floor(1000.0 / hz);
    double allowed = 1000.0 / period_ms;
    double achieved = times.size() > 1
                          ? static_cast<double>(times.size() - 1) / Seconds(times.back() - times[0])
                          : 0;
    std::vector<double> deviation;
    for (size_t i = 1; i < times.size(); ++i) {
      deviation.push_back(std::fabs(Us(times[i] - times[i - 1]) / 1e3 - period_ms));
    }
    double p99 = Summarise(deviation).p99;
    std::printf("  %6.0f %10.2f %10.2f %8.2f%% %11.3f ms %9.2f%%\n", hz, allowed, achieved,
                100 * (achieved / allowed - 1), p99, 100 * (achieved / hz - 1));
    j << (first ? "" : ",") << "{\"rate\":" << hz << ",\"allowed_per_s\":" << allowed
      << ",\"achieved_per_s\":" << achieved << ",\"p99_deviation_ms\":" << p99
      << ",\"drift_vs_nominal\":" << achieved / hz - 1 << "}";
    first = false;
  }
  client.Publish(kControl + "timing_hz", "50");
  j << "]";
  return j.str();
}

// The mean load of a group of processes that do the same: one process's cost moves with the
// core it lands on (by up to three times, measured), a group's much less.
std::vector<Load> MeasureGroups(const std::vector<std::vector<std::string>>& groups,
                                double seconds) {
  std::vector<std::string> all;
  for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
  std::vector<Load> each = Measure(all, seconds);
  std::vector<Load> means;
  size_t next = 0;
  for (const auto& group : groups) {
    Load mean;
    mean.memory = {0, 0};
    for (size_t i = 0; i < group.size(); ++i, ++next) {
      mean.cpu_share += each[next].cpu_share / static_cast<double>(group.size());
      mean.wakeups_per_s += each[next].wakeups_per_s / static_cast<double>(group.size());
      mean.rss_kib += each[next].rss_kib / static_cast<long>(group.size());
      mean.memory.pss_kib += each[next].memory.pss_kib / static_cast<long>(group.size());
      mean.memory.private_kib += each[next].memory.private_kib / static_cast<long>(group.size());
      mean.peak_rss_kib = std::max(mean.peak_rss_kib, each[next].peak_rss_kib);
    }
    means.push_back(mean);
  }
  return means;
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

std::string Json(const Load& l) {
  std::ostringstream j;
  j << "{\"cpu_share_of_core\":" << l.cpu_share << ",\"wakeups_per_s\":" << l.wakeups_per_s
    << ",\"rss_kib\":" << l.rss_kib << ",\"peak_rss_kib\":" << l.peak_rss_kib
    << ",\"pss_kib\":" << l.memory.pss_kib << ",\"private_kib\":" << l.memory.private_kib << "}";
  return j.str();
}

void Row(const char* what, const Load& l) {
  std::printf("  %-40s CPU %6.3f %% of a core   RSS %6.1f MB   peak %6.1f MB   wake-ups %6.1f /s\n",
              what, 100 * l.cpu_share, static_cast<double>(l.rss_kib) / 1024,
              static_cast<double>(l.peak_rss_kib) / 1024, l.wakeups_per_s);
}

// Idle simulators are measured beside processes that do nothing but wake as often as their
// clock, and ones that also tell the broker two clock fields every second as vexa-sim must (the
// floor of what is asked of it): what the machine charges for a wake-up and a send moves all
// of them, and the ratios are what is left. A process's cost differs by which core it lands
// on, so each kind is a group whose mean is taken; before every window the i-th process of
// each kind is sent to the same core as the i-th of the others, the cores drawn anew, so
// that the kinds compare on the same cores; and the figure is the median of windows.
std::string Footprint(const std::string& host, int port, const std::string& pids,
                      const std::string& sleepers, const std::string& floors,
                      const std::string& traced) {
  const int windows = 15;
  const double seconds = 3.0 * g_scale;
  const std::vector<std::vector<std::string>> groups = {SplitList(pids), SplitList(sleepers),
                                                        SplitList(floors), SplitList(traced)};
  for (const auto& group : groups) {
    if (group.empty()) std::exit(2);
  }
  std::printf(
      "Footprint of vexa-sim (%d windows of %.0f s; means of %zu vexa-sims, %zu sleepers, "
      "%zu floors, %zu vexa-sims writing a trace)\n",
      windows, seconds, groups[0].size(), groups[1].size(), groups[2].size(), groups[3].size());
  std::vector<double> vs_sleeper, vs_floor, floor_vs_sleeper, traced_vs_floor;
  std::vector<Load> idle;
  for (int w = 0; w < windows; ++w) {
    // Long enough for the once-a-second threads to wake where they are sent.
    ScatterOverCores(groups, static_cast<unsigned>(NowNs()), std::chrono::milliseconds(1100));
    idle = MeasureGroups(groups, seconds);
    vs_sleeper.push_back(idle[1].cpu_share > 0 ? idle[0].cpu_share / idle[1].cpu_share : 0);
    vs_floor.push_back(idle[2].cpu_share > 0 ? idle[0].cpu_share / idle[2].cpu_share : 0);
    floor_vs_sleeper.push_back(idle[1].cpu_share > 0 ? idle[2].cpu_share / idle[1].cpu_share : 0);
    traced_vs_floor.push_back(idle[2].cpu_share > 0 ? idle[3].cpu_share / idle[2].cpu_share : 0);
  }
  auto median = [](const std::vector<double>& v) { return Summarise(v).p50; };
  Row("idle, nobody connected (last window)", idle[0]);
  Row("bare sleeper (20 ms sleeps)", idle[1]);
  Row("floor: sleeper + a send each second", idle[2]);
  Row("idle, writing a trace (last window)", idle[3]);
  double cpu_ratio = median(vs_sleeper);
  double wake_ratio = idle[1].wakeups_per_s > 0 ? idle[0].wakeups_per_s / idle[1].wakeups_per_s : 0;
  std::printf(
      "  idle vexa-sim / bare sleeper: CPU x%.2f, the median of windows (windows: %s), "
      "wake-ups x%.2f\n",
      cpu_ratio, Listed(vs_sleeper).c_str(), wake_ratio);
  std::printf("  idle vexa-sim / floor: CPU x%.2f (target x1.2 or less; windows: %s)\n",
              median(vs_floor), Listed(vs_floor).c_str());
  std::printf(
      "  idle vexa-sim writing a trace / floor: CPU x%.2f (target x1.5 or less; windows: %s)\n",
      median(traced_vs_floor), Listed(traced_vs_floor).c_str());
  auto spread = [](const std::vector<double>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return Format("windows x%.2f to x%.2f", *lo, *hi);
  };
  ReportTarget("idle CPU, untraced vexa-sim / floor (median of windows)",
               Format("x%.2f (%s)", median(vs_floor), spread(vs_floor).c_str()), "<= x1.2",
               median(vs_floor) <= 1.2);
  ReportTarget("idle CPU, traced vexa-sim / floor (median of windows)",
               Format("x%.2f (%s)", median(traced_vs_floor), spread(traced_vs_floor).c_str()),
               "<= x1.5", median(traced_vs_floor) <= 1.5);
  std::printf("  floor / bare sleeper: CPU x%.2f (windows: %s)\n", median(floor_vs_sleeper),
              Listed(floor_vs_sleeper).c_str());
  // What a console adds: its subscription to everything, its question "are you there?" five
  // times a second, and a robot that is enabled, so that the clock and the host's view change
  // all the time.
  Probe console(host, port, "sim/#", [](auto&, auto&, int64_t) {});
  console.WaitSubscribed(std::chrono::seconds(5));
  console.Publish(kControl + "mode/enabled?", "true");
  std::atomic<bool> watching{true};
  std::thread asker([&] {
    while (watching) {
      console.Publish(kState + "ping", "1", false);
      SleepMs(200);
    }
  });
  SleepMs(200);
  auto busy = Measure({groups[0][0]}, 5.0 * g_scale);
  watching = false;
  asker.join();
  Row("console connected and asking, robot enabled", busy[0]);
  // Delivered before the console leaves: what comes next counts the host's view of a
  // disabled robot.
  console.Publish(kControl + "mode/enabled?", "false");
  console.WaitUnacknowledgedAtMost(0);
  std::ostringstream j;
  j << "{\"idle\":" << Json(idle[0]) << ",\"bare_sleeper\":" << Json(idle[1])
    << ",\"floor\":" << Json(idle[2]) << ",\"idle_cpu_ratio_vs_sleeper\":" << cpu_ratio
    << ",\"idle_cpu_ratio_vs_sleeper_windows\":" << JsonArray(vs_sleeper)
    << ",\"idle_cpu_ratio_vs_floor\":" << median(vs_floor)
    << ",\"floor_cpu_ratio_vs_sleeper\":" << median(floor_vs_sleeper)
    << ",\"idle_cpu_ratio_vs_floor_windows\":" << JsonArray(vs_floor)
    << ",\"traced_idle\":" << Json(idle[3])
    << ",\"traced_idle_cpu_ratio_vs_floor\":" << median(traced_vs_floor)
    << ",\"traced_idle_cpu_ratio_vs_floor_windows\":" << JsonArray(traced_vs_floor)
    << ",\"idle_wakeup_ratio_vs_sleeper\":" << wake_ratio
    << ",\"console_enabled\":" << Json(busy[0]) << "}";
  return j.str();
}

// What one command costs every client of the namespace: enables and disables written as the
// README's shell lines write them, each waited for, and every message the broker hands a
// client subscribed to everything. No Local keeps the commands themselves out of the count.
std::string Wire(const std::string& host, int port) {
  Expectation expect;
  std::mutex mu;
  bool counting = false;
  long control = 0, state = 0;
  Probe client(host, port, "#", [&](auto& topic, auto& payload, int64_t t) {
    expect.Offer(topic, payload, t);
    std::lock_guard lock(mu);
    if (!counting) return;
    if (topic.rfind(kControl, 0) == 0) ++control;
    if (topic.rfind(kState, 0) == 0) ++state;
  });
  if (!client.WaitSubscribed(std::chrono::seconds(5))) std::exit(1);
  SleepMs(2 * kFlushMs);  // what an earlier client set off is on the wire by now
  const int n = Scaled(400);
  int answered = 0;
  {
    std::lock_guard lock(mu);
    counting = true;
  }
  int64_t t0 = NowNs();
  for (int i = 0; i < n; ++i) {
    std::string value = i % 2 == 0 ? "true" : "false";
    expect.Arm(kControl + "mode/enabled?", value);
    client.Publish(kControl + "mode/enabled?", value, false);
    if (expect.Wait()) ++answered;
  }
  int64_t t1 = NowNs();
  // A rewrite left for a later flush is part of what the commands cost.
  SleepMs(3 * kFlushMs);
  int64_t t2 = NowNs();
  {
    std::lock_guard lock(mu);
    counting = false;
  }
  double per_control = static_cast<double>(control) / n, per_state = static_cast<double>(state) / n;
  double state_rate = static_cast<double>(state) / Seconds(t2 - t0);
  std::printf("Messages on the wire (%d enables and disables, not retained, each waited for)\n", n);
  std::printf("  messages on the wire per command: control %.2f, host's view %.2f\n", per_control,
              per_state);
  std::printf(
      "  (%.0f ms of commands, %.0f ms after them; the host's view's flush sent %.1f /s "
      "meanwhile)\n",
      Seconds(t1 - t0) * 1e3, Seconds(t2 - t1) * 1e3, state_rate);
  if (answered != n) std::printf("  note: %d of %d commands answered\n", answered, n);
  ReportTarget("messages on the control table per command",
               Format("%.2f (%d of %d answered)", per_control, answered, n), "1",
               answered == n && per_control > 0.99 && per_control < 1.01);
  std::ostringstream j;
  j << "{\"commands\":" << n << ",\"answered\":" << answered << ",\"control_messages\":" << control
    << ",\"state_messages\":" << state << ",\"control_per_command\":" << per_control
    << ",\"state_per_command\":" << per_state << ",\"window_s\":" << Seconds(t2 - t0)
    << ",\"state_per_s\":" << state_rate << "}";
  return j.str();
}

// The slope of a least-squares line through (t, value): a counter's rate read from every sample
// of it, so that the flush's phase against the ticks averages out.
double Slope(const std::vector<std::pair<int64_t, double>>& samples) {
  if (samples.size() < 2) return 0;
  double n = static_cast<double>(samples.size()), st = 0, sv = 0, stt = 0, stv = 0;
  for (const auto& [t_ns, v] : samples) {
    double t = Seconds(t_ns - samples[0].first);
    st += t;
    sv += v;
    stt += t * t;
    stv += t * v;
  }
  double d = n * stt - st * st;
  return d > 0 ? (n * stv - st * sv) / d : 0;
}

void ScaleHeader() {
  std::printf("  %5s %9s %9s %10s %10s %7s %7s %8s %12s %11s %11s\n", "sims", "ticks/s",
              "min ticks", "sim CPU %", "max CPU %", "RSS MB", "PSS MB", "priv MB", "broker CPU %",
              "rtt p50", "rtt p99");
}

// One row of the scale curve: the simulators tick with nobody but the watcher connected, then
// the first one is driven as in the latency figure while the others go on.
std::string Scale(const std::string& host, int port, const std::string& ns,
                  const std::string& broker, const std::vector<std::string>& sims) {
  const double seconds = 3.0 * g_scale;
  std::mutex mu;
  bool open = false;
  std::map<std::string, std::vector<std::pair<int64_t, double>>> ticks;
  // Live messages rather than retained values: a live count arrives as it is sent, a retained
  // one may be a flush period old.
  Probe watcher(host, port, "+/" + kState + "ticks", [&](auto& topic, auto& payload, int64_t t) {
    std::lock_guard lock(mu);
    if (open) ticks[topic].emplace_back(t, std::atof(payload.c_str()));
  });
  Expectation expect;
  const std::string enabled = ns + "/" + kControl + "mode/enabled?";
  Probe client(host, port, enabled,
               [&](auto& topic, auto& payload, int64_t t) { expect.Offer(topic, payload, t); });
  if (!watcher.WaitSubscribed(std::chrono::seconds(5)) ||
      !client.WaitSubscribed(std::chrono::seconds(5))) {
    std::exit(1);
  }
  {
    std::lock_guard lock(mu);
    open = true;
  }
  std::vector<std::string> pids = sims;
  pids.push_back(broker);
  auto loads = Measure(pids, seconds);
  std::vector<double> rates;
  {
    std::lock_guard lock(mu);
    open = false;
    for (const auto& [topic, samples] : ticks) rates.push_back(Slope(samples));
  }
  // A simulator that sent no count ticked at no rate anyone could see.
  rates.resize(std::max(rates.size(), sims.size()), 0.0);

  const int rounds = Scaled(300);
  std::vector<double> rtt;
  // Over many placements of the threads on the path, as Latency does: the first simulator's,
  // the broker's and this process's.
  const std::vector<std::string> moved = {sims[0], broker, std::to_string(getpid())};
  for (int i = 0; i < rounds; ++i) {
    if (i % 50 == 0) {
      MoveToRandomCores(moved, static_cast<unsigned>(NowNs()), [&] {
        for (int j = 0; j < 3; ++j) {  // the robot is disabled: they change nothing at the host
          expect.Arm(enabled, "false");
          client.Publish(enabled, "false", false);
          expect.Wait();
        }
      });
    }
    std::string value = i % 2 == 0 ? "true" : "false";
    expect.Arm(enabled, value);
    int64_t t0 = NowNs();
    client.Publish(enabled, value, false);
    if (int64_t t1 = expect.Wait()) rtt.push_back(Us(t1 - t0));
  }
  // The next row starts from a disabled robot, whose host's view does not change.
  client.Publish(enabled, "false");
  client.WaitUnacknowledgedAtMost(0);

  double rate_mean = 0, rate_min = rates.empty() ? 0 : rates[0], cpu_mean = 0, cpu_max = 0,
         rss_mean = 0, pss_mean = 0, private_mean = 0;
  for (double r : rates) {
    rate_mean += r / static_cast<double>(rates.size());
    rate_min = std::min(rate_min, r);
  }
  for (size_t i = 0; i < sims.size(); ++i) {
    cpu_mean += loads[i].cpu_share / static_cast<double>(sims.size());
    cpu_max = std::max(cpu_max, loads[i].cpu_share);
    rss_mean += static_cast<double>(loads[i].rss_kib) / static_cast<double>(sims.size());
    pss_mean += static_cast<double>(loads[i].memory.pss_kib) / static_cast<double>(sims.size());
    private_mean +=
        static_cast<double>(loads[i].memory.private_kib) / static_cast<double>(sims.size());
  }
  double broker_cpu = loads.back().cpu_share;
  auto p = Summarise(rtt);
  std::printf("  %5zu %9.2f %9.2f %10.3f %10.3f %7.1f %7.2f %8.2f %12.3f %8.0f us %8.0f us\n",
              sims.size(), rate_mean, rate_min, 100 * cpu_mean, 100 * cpu_max, rss_mean / 1024,
              pss_mean / 1024, private_mean / 1024, 100 * broker_cpu, p.p50, p.p99);
  std::ostringstream j;
  j << "{\"sims\":" << sims.size() << ",\"window_s\":" << seconds
    << ",\"ticks_per_s_mean\":" << rate_mean << ",\"ticks_per_s_min\":" << rate_min
    << ",\"sim_cpu_share_mean\":" << cpu_mean << ",\"sim_cpu_share_max\":" << cpu_max
    << ",\"sim_rss_kib_mean\":" << rss_mean << ",\"sim_pss_kib_mean\":" << pss_mean
    << ",\"sim_private_kib_mean\":" << private_mean << ",\"broker_cpu_share\":" << broker_cpu
    << ",\"round_trip\":" << Json(p) << "}";
  return j.str();
}

// The number after "key": in a row that Scale wrote (flat keys, the round trip's p50 the first
// "p50_us"), or -1.
double NumberAfter(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atof(json.c_str() + at + key.size() + 3);
}

// The curve's aims, judged at its largest row against its first.
void ScaleTargets(const std::string& first_path, const std::string& last_path) {
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string first = read(first_path), last = read(last_path);
  double n = NumberAfter(last, "sims"), cpu = NumberAfter(last, "sim_cpu_share_mean");
  double pss = NumberAfter(last, "sim_pss_kib_mean") / 1024;
  double p50_1 = NumberAfter(first, "p50_us"), p50_n = NumberAfter(last, "p50_us");
  double ratio = p50_1 > 0 ? p50_n / p50_1 : 0;
  std::string at = Format("at %.0f simulators", n);
  ReportTarget("CPU per simulator " + at, Format("%.3f %% of a core", 100 * cpu), "<= 0.2 %",
               cpu >= 0 && cpu <= 0.002);
  ReportTarget("PSS per simulator " + at, Format("%.2f MB", pss), "<= 2 MB", pss >= 0 && pss <= 2);
  ReportTarget("round trip p50 " + at + " / at 1",
               Format("x%.2f (%.0f / %.0f us)", ratio, p50_n, p50_1), "<= x1.2",
               ratio > 0 && ratio <= 1.2);
}

}  // namespace
}  // namespace telvane_bench

int main(int argc, char** argv) {
  using namespace telvane_bench;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string mode = args.empty() ? "" : args[0];
  auto usage = [] {
    std::fprintf(
        stderr,
        "usage: telvane-net-bench traced HOST PORT TRACE OUT.json [PIDS]\n"
        "       telvane-net-bench latency HOST PORT TRACE OUT.json [PIDS]\n"
        "       telvane-net-bench throughput HOST PORT TRACE OUT.json\n"
        "       telvane-net-bench footprint HOST PORT PIDS SLEEPER_PIDS FLOOR_PIDS TRACED_PIDS "
        "OUT.json\n"
        "       telvane-net-bench wire HOST PORT OUT.json\n"
        "       telvane-net-bench scale-header\n"
        "       telvane-net-bench scale-targets FIRST_ROW.json LAST_ROW.json\n"
        "       telvane-net-bench scale HOST PORT NAMESPACE OUT.json BROKER_PID "
        "SIM_PID...\n");
    return 2;
  };
  if (mode == "scale-header") {
    ScaleHeader();
    return 0;
  }
  if (mode == "scale-targets" && args.size() == 3) {
    ScaleTargets(args[1], args[2]);
    return 0;
  }
  if (const char* s = std::getenv("TELVANE_BENCH_SCALE")) g_scale = std::max(0.05, std::atof(s));
  if (args.size() < 4) return usage();
  std::string host = args[1];
  int port = std::atoi(args[2].c_str());
  std::string json, out;
  // The processes whose threads Latency moves between its blocks, when named.
  std::vector<std::string> movers;
  if ((mode == "traced" || mode == "latency") && args.size() == 6) {
    movers = SplitList(args[5]);
    args.pop_back();
  }
  if (mode == "traced" && args.size() == 5) {
    // One after the other: the operands of a + have no order of their own.
    std::string latency = Latency(host, port, args[3], movers);
    std::string throughput = Throughput(host, port, args[3]);
    std::string ticks = Ticks(host, port, args[3]);
    json =
        "{\"latency\":" + latency + ",\"throughput\":" + throughput + ",\"ticks\":" + ticks + "}";
    out = args[4];
  } else if (mode == "latency" && args.size() == 5) {
    // The command latency alone: against a simulator without a trace (TRACE names no file),
    // the round trips as a user meets them, without the host-call row.
    json = Latency(host, port, args[3], movers);
    out = args[4];
  } else if (mode == "throughput" && args.size() == 5) {
    // The flood alone, for a profiler attached to vexa-sim.
    json = Throughput(host, port, args[3]);
    out = args[4];
  } else if (mode == "footprint" && args.size() == 8) {
    json = Footprint(host, port, args[3], args[4], args[5], args[6]);
    out = args[7];
  } else if (mode == "wire" && args.size() == 4) {
    json = Wire(host, port);
    out = args[3];
  } else if (mode == "scale" && args.size() >= 7) {
    json = Scale(host, port, args[3], args[5], {args.begin() + 6, args.end()});
    out = args[4];
  } else {
    return usage();
  }
  std::ofstream(out) << json << "\n";
  return 0;
}
