// telvane-flood-bench: how long an emergency stop takes to reach the host while other clients
// flood the simulator, and whether every stop arrives at all.
//
//   telvane-flood-bench HOST PORT TRACE SIM_PID BROKER_PID FLOOD OUT.json
//
// FLOOD is one of
//   none        nothing else on the broker: the reference
//   qos1        a second client writes alliance/red? and alliance/station, QoS 1, as fast as
//               the broker acknowledges them (at most 256 unacknowledged)
//   qos0        the same writes at QoS 0 over a bare socket, as fast as the socket takes them
//   long-names  three clients publish QoS 0 messages, each on a new topic name of 16 320 bytes
//               below sim/DS_CONTROL/ (the broker refuses packets over 16 KiB, so the name is
//               the longest that fits with its header)
//   console     an operator's client writes below sim/CONSOLE/, QoS 1 retained, as fast as the
//               broker acknowledges
//   console-names  the same, each message on a new name below sim/CONSOLE/
//   host-view   three clients write sim/DS_STATE/mode (the host's view, which the simulator
//               corrects), QoS 0 over a bare socket, as fast as the sockets take them
//   refused-qos1, refused-qos0  the qos1 flood through libmosquitto at QoS 1 or 0 (at most 256
//               unacknowledged or unsent), from a user that the broker does not let write
//
// With logins (scripts/bench public) the stopper logs in as TELVANE_BENCH_STOPPER and the
// flooder as TELVANE_BENCH_FLOODER ("USER:PASSWORD"), over TLS when TELVANE_BENCH_CAFILE names
// the authority; the bare-socket floods need a broker without them.
//
// The stops are written as the console and `telvane estop` write them (estop? true, QoS 1,
// retained) from a client of their own, each cleared again once the host has it; the time is
// from just before the publish to the host's call in vexa-sim's trace (both CLOCK_MONOTONIC).
// A stop the host has not seen 10 s after it was sent is lost; after three lost stops the
// phase ends early and says so. The phase lasts at least 10 s, so that a broker that saves its
// state every two seconds saves several times during it: TELVANE_BENCH_STORE, when set, names
// the broker's store folder, and the row counts the saves seen there (the stops are judged only
// if there were at least three: a phase that fell between saves would leave out what they cost).
//
// TELVANE_BENCH_LABEL, when set, goes before each row's name (the broker's arrangement).
// TELVANE_BENCH_SCALE (default 1) multiplies the number of stops (never fewer than 50).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"
#include "proc_stats.h"
#include "raw_mqtt.h"
#include "stats.h"
#include "targets.h"
#include "trace_format.h"

namespace telvane_bench {
namespace {

const std::string kControl = "sim/DS_CONTROL/";
const std::string kEstopTopic = kControl + "mode/estop?";
constexpr auto kLostAfter = std::chrono::seconds(10);
constexpr int kGiveUpAfterLost = 3;
constexpr size_t kLongName = 16320;
constexpr auto kMinPhase = std::chrono::seconds(10);
constexpr int kMinSaves = 3;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Follows vexa-sim's trace from a thread of its own and keeps every e-stop call the host
// received, so that the benchmark thread can wait for one without reading the file itself.
class EstopCalls {
 public:
  explicit EstopCalls(std::string path) : path_(std::move(path)) {
    std::streamoff skip = 0;
    vexa_sim::ReadTraceFrom(path_, skip);  // what came before is no answer to our stops
    offset_ = skip;
    reader_ = std::thread([this] { Follow(); });
  }
  ~EstopCalls() {
    done_ = true;
    reader_.join();
  }

  // The time of the first call that set the e-stop to `value` after `after_ns`, or 0 if none
  // came within `timeout`.
  int64_t WaitFor(bool value, int64_t after_ns, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    int64_t found = 0;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& [t, v] : calls_) {
        if (t > after_ns && v == value) {
          found = t;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void Follow() {
    while (!done_) {
      std::vector<std::pair<int64_t, bool>> seen;
      for (const auto& c : vexa_sim::ReadTraceFrom(path_, offset_)) {
        if (c.fn == "VEXA_SetDriverStationEStop") seen.emplace_back(c.t_ns, c.value != "0");
      }
      if (!seen.empty()) {
        std::lock_guard lock(mu_);
        calls_.insert(calls_.end(), seen.begin(), seen.end());
        cv_.notify_all();
      }
      // Only how soon the benchmark learns of a call: its time is the host's, from the trace.
      SleepMs(2);
    }
  }

  const std::string path_;
  std::streamoff offset_ = 0;  // the reader thread's
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int64_t, bool>> calls_;
  std::thread reader_;
};

// Counts the broker's saves of its state: each one replaces mosquitto.db in its store folder.
// Polled from a thread of its own, often enough for a broker that saves every second or two.
class StoreSaves {
 public:
  explicit StoreSaves(std::string folder) : file_(std::move(folder) + "/mosquitto.db") {
    watcher_ = std::thread([this] { Watch(); });
  }
  ~StoreSaves() {
    done_ = true;
    watcher_.join();
  }
  long Count() const { return count_; }

 private:
  void Watch() {
    std::filesystem::file_time_type last{};
    while (!done_) {
      std::error_code error;
      auto written = std::filesystem::last_write_time(file_, error);
      if (!error && written != last) {
        if (last != std::filesystem::file_time_type{}) ++count_;
        last = written;
      }
      SleepMs(20);
    }
  }

  const std::string file_;
  std::atomic<bool> done_{false};
  std::atomic<long> count_{0};
  std::thread watcher_;
};

// The clients that flood the broker, each on a thread of its own until Stop.
class Flood {
 public:
  // The flood stops by itself once the broker's resident memory passes `broker_cap_kib`: a
  // broker that queues what a slow simulator cannot take grows by hundreds of megabytes a
  // second, and a shared machine must not run out of memory for a figure.
  Flood(std::string kind, std::string host, int port, std::string broker, long broker_cap_kib)
      : kind_(std::move(kind)),
        host_(std::move(host)),
        port_(port),
        broker_(std::move(broker)),
        broker_cap_kib_(broker_cap_kib) {}
  ~Flood() { Stop(); }

  // What the flood is, for the report; empty for an unknown kind.
  static std::string Describe(const std::string& kind) {
    if (kind == "none") return "no flood";
    if (kind == "qos1") return "QoS 1 writes to the control table";
    if (kind == "qos0") return "QoS 0 writes to the control table";
    if (kind == "long-names") return "3 clients, a new 16 KB topic name each message";
    if (kind == "console") return "an operator flooding below sim/CONSOLE/";
    if (kind == "console-names") return "an operator, a new name below sim/CONSOLE/ each";
    if (kind == "host-view") return "3 clients writing the host's view, QoS 0";
    if (kind == "refused-qos1") return "refused QoS 1 writes (an observer)";
    if (kind == "refused-qos0") return "refused QoS 0 writes (an observer)";
    return "";
  }

  void Start() {
    if (kind_ != "none") Spawn([this] { WatchBroker(); });
    if (kind_ == "qos1") {
      Spawn([this] { AckedWrites([](long i) { return ControlWrite(i); }, false); });
    } else if (kind_ == "qos0") {
      Spawn([this] { RawControlWrites(); });
    } else if (kind_ == "long-names") {
      for (int client = 0; client < 3; ++client) Spawn([this, client] { LongNames(client); });
    } else if (kind_ == "console" || kind_ == "console-names") {
      const long names = kind_ == "console" ? 64 : -1;
      Spawn([this, names] {
        AckedWrites(
            [names](long i) {
              return std::make_pair(
                  "sim/CONSOLE/flood/" + std::to_string(names > 0 ? i % names : i),
                  "{\"auto\":15,\"pause\":1,\"teleop\":135,\"start\":" + std::to_string(i) +
                      ",\"by\":\"bench\"}");
            },
            true);
      });
    } else if (kind_ == "host-view") {
      for (int client = 0; client < 3; ++client) Spawn([this] { RawHostViewWrites(); });
    } else if (kind_ == "refused-qos1" || kind_ == "refused-qos0") {
      const int qos = kind_ == "refused-qos1" ? 1 : 0;
      Spawn([this, qos] { AckedWrites([](long i) { return ControlWrite(i); }, false, qos); });
    }
  }

  void Stop() {
    stopping_ = true;
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  long Sent() const { return sent_; }
  // Whether the flood ended by itself (the broker's memory, or a client the broker cut off).
  bool Over() const { return stop_ && !stopping_; }
  // Why a flooding client stopped early (the broker hung up, say), or "".
  std::string Failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  template <typename F>
  void Spawn(F f) {
    threads_.emplace_back(std::move(f));
  }

  // A flood that lost a client is no longer the flood asked for: all of it ends.
  void Fail(const std::string& why) {
    std::lock_guard lock(mu_);
    if (failure_.empty()) failure_ = why;
    stop_ = true;
  }

  void WatchBroker() {
    while (!stop_) {
      long rss = StatusKib(broker_, "VmRSS");
      if (rss > broker_cap_kib_) {
        Fail(Format("stopped when the broker's RSS reached %ld MB (the cap is %ld MB)", rss / 1024,
                    broker_cap_kib_ / 1024));
      }
      SleepMs(50);
    }
  }

  // The i-th write of a flood on the control table: red? and station in turn, each a change.
  static std::pair<std::string, std::string> ControlWrite(long i) {
    if (i % 2 == 0) return {kControl + "alliance/red?", (i / 2) % 2 ? "true" : "false"};
    return {kControl + "alliance/station", std::to_string(1 + (i / 2) % 3)};
  }

  // QoS 1 through libmosquitto, as a script or the console writes: paced by the broker's
  // acknowledgements alone.
  template <typename Next>
  void AckedWrites(Next next, bool retain, int qos = 1) {
    Probe writer(
        host_, port_, "", [](auto&, auto&, int64_t) {}, Login::FromEnv("TELVANE_BENCH_FLOODER"));
    if (!writer.WaitSubscribed(std::chrono::seconds(5))) return Fail("cannot reach the broker");
    for (long i = 0; !stop_; ++i) {
      auto [topic, payload] = next(i);
      writer.Publish(topic, payload, retain, qos);
      ++sent_;
      if (i % 64 == 0) writer.WaitUnacknowledgedAtMost(256);
    }
  }

  void RawControlWrites() {
    RawMqtt link(host_, port_);
    if (!link.ok()) return Fail(link.error());
    std::string batch;  // 96 writes: every red? and station value in each phase of the other
    for (long i = 0; i < 96; ++i) {
      auto [topic, payload] = ControlWrite(i);
      batch += MqttPublish0(topic, payload, false);
    }
    while (!stop_) {
      if (!link.Send(batch)) return Fail(link.error());
      sent_ += 96;
    }
  }

  void RawHostViewWrites() {
    RawMqtt link(host_, port_);
    if (!link.ok()) return Fail(link.error());
    std::string batch;  // unstamped: a client's wish, which the simulator corrects
    for (long i = 0; i < 96; ++i) {
      batch += MqttPublish0("sim/DS_STATE/mode", i % 2 ? "auto" : "test", false);
    }
    while (!stop_) {
      if (!link.Send(batch)) return Fail(link.error());
      sent_ += 96;
    }
  }

  void LongNames(int client) {
    RawMqtt link(host_, port_);
    if (!link.ok()) return Fail(link.error());
    for (long i = 0; !stop_; ++i) {
      std::string topic = kControl + "n" + std::to_string(client) + "-" + std::to_string(i) + "-";
      topic.resize(kLongName, 'x');
      if (!link.Send(MqttPublish0(topic, "1", false))) return Fail(link.error());
      ++sent_;
    }
  }

  const std::string kind_, host_;
  const int port_;
  const std::string broker_;
  const long broker_cap_kib_;
  std::atomic<bool> stop_{false}, stopping_{false};
  std::atomic<long> sent_{0};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::string failure_;
};

long MemAvailableKib() {
  std::ifstream in("/proc/meminfo");
  std::string name;
  long kib = 0;
  while (in >> name >> kib) {
    if (name == "MemAvailable:") return kib;
    in.ignore(64, '\n');
  }
  return 1L << 20;
}

std::string Json(const Percentiles& p, double max) {
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "{\"p50_us\":%.1f,\"p90_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,\"n\":%zu}",
                p.p50, p.p90, p.p99, max, p.count);
  return buf;
}

int Run(const std::string& host, int port, const std::string& trace, const std::string& sim,
        const std::string& broker, const std::string& kind, const std::string& out) {
  // TELVANE_BENCH_LABEL names the broker's arrangement in every row ("--public: ").
  const char* label = std::getenv("TELVANE_BENCH_LABEL");
  const std::string what = Flood::Describe(kind).empty()
                               ? std::string()
                               : std::string(label ? label : "") + Flood::Describe(kind);
  if (what.empty()) {
    std::fprintf(stderr, "telvane-flood-bench: unknown flood '%s'\n", kind.c_str());
    return 2;
  }
  double scale = 1.0;
  if (const char* s = std::getenv("TELVANE_BENCH_SCALE")) scale = std::max(0.05, std::atof(s));
  const int stops = std::max(50, static_cast<int>(60 * scale));

  Probe stopper(
      host, port, "", [](auto&, auto&, int64_t) {}, Login::FromEnv("TELVANE_BENCH_STOPPER"));
  if (!stopper.WaitSubscribed(std::chrono::seconds(5))) {
    std::fprintf(stderr, "telvane-flood-bench: cannot reach the broker\n");
    return 1;
  }
  EstopCalls calls(trace);
  // A quarter of what the machine has free, and never more than 2 GiB.
  long cap_kib = std::min(2L << 20, std::max(256L << 10, MemAvailableKib() / 4));
  Flood flood(kind, host, port, broker, cap_kib);
  long sim_rss_before = StatusKib(sim, "VmRSS"), broker_rss_before = StatusKib(broker, "VmRSS");
  flood.Start();
  SleepMs(1000);  // the broker's queue for the simulator fills, as in a flood that goes on

  const char* store = std::getenv("TELVANE_BENCH_STORE");
  std::unique_ptr<StoreSaves> saves;
  if (store && *store) saves = std::make_unique<StoreSaves>(store);
  int64_t cpu_sim0 = CpuNs(sim), cpu_broker0 = CpuNs(broker), t_start = NowNs();
  long sent0 = flood.Sent();
  std::vector<double> stop_us, clear_us;
  int attempted = 0, lost = 0, clears_lost = 0;
  // Stops that wait seconds each must not hold the whole run: the phase has a minute at most.
  const int64_t phase_end = t_start + static_cast<int64_t>(60e9 * scale);
  const int64_t phase_min = t_start + std::chrono::nanoseconds(kMinPhase).count();
  std::string ended_early;
  for (int i = 0; i < stops || NowNs() < phase_min; ++i) {
    if (lost >= kGiveUpAfterLost) {
      ended_early = Format("after %d lost stops", lost);
    } else if (flood.Over()) {
      ended_early = "when the flood ended";
    } else if (NowNs() > phase_end) {
      ended_early = "at its time limit";
    }
    if (!ended_early.empty()) break;
    SleepMs(20 + (i * 37) % 50);  // each stop at another phase of the simulator's work
    ++attempted;
    int64_t t0 = NowNs();
    stopper.Publish(kEstopTopic, "true");
    int64_t t1 = calls.WaitFor(true, t0, kLostAfter);
    if (t1 == 0) {
      ++lost;
    } else {
      stop_us.push_back(static_cast<double>(t1 - t0) / 1e3);
    }
    int64_t t2 = NowNs();
    stopper.Publish(kEstopTopic, "false");
    if (int64_t t3 = calls.WaitFor(false, t2, kLostAfter)) {
      clear_us.push_back(static_cast<double>(t3 - t2) / 1e3);
    } else {
      ++clears_lost;
    }
  }
  int64_t t_end = NowNs();
  long sent = flood.Sent() - sent0;
  double elapsed = static_cast<double>(t_end - t_start);
  double sim_cpu = static_cast<double>(CpuNs(sim) - cpu_sim0) / elapsed;
  double broker_cpu = static_cast<double>(CpuNs(broker) - cpu_broker0) / elapsed;
  long sim_rss_after = StatusKib(sim, "VmRSS"), sim_peak = StatusKib(sim, "VmHWM");
  long broker_rss = StatusKib(broker, "VmHWM");
  const long saved = saves ? saves->Count() : -1;
  saves.reset();
  flood.Stop();
  std::string failure = flood.Failure();

  auto s = Summarise(stop_us), c = Summarise(clear_us);
  double s_max = stop_us.empty() ? 0 : *std::max_element(stop_us.begin(), stop_us.end());
  double c_max = clear_us.empty() ? 0 : *std::max_element(clear_us.begin(), clear_us.end());
  double rate = static_cast<double>(sent) / (elapsed / 1e9);
  const std::string saves_seen = saved < 0 ? "" : Format("; %ld saves", saved);
  std::printf("  %-48s p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  lost %d of %d%s%s%s\n",
              what.c_str(), s.p50 / 1e3, s.p99 / 1e3, s_max / 1e3, lost, attempted,
              saves_seen.c_str(), ended_early.empty() ? "" : "; the phase ended ",
              ended_early.c_str());
  std::printf(
      "  %-48s clear p50 %.2f ms p99 %.2f ms (%d not seen); flood %.0f msgs/s; CPU: sim %.0f %%, "
      "broker %.0f %%; RSS: sim %.1f -> %.1f MB (peak %.1f), broker %.1f -> peak %.1f MB%s%s\n",
      "", c.p50 / 1e3, c.p99 / 1e3, clears_lost, rate, 100 * sim_cpu, 100 * broker_cpu,
      static_cast<double>(sim_rss_before) / 1024, static_cast<double>(sim_rss_after) / 1024,
      static_cast<double>(sim_peak) / 1024, static_cast<double>(broker_rss_before) / 1024,
      static_cast<double>(broker_rss) / 1024,
      failure.empty() ? "" : "; flood client: ", failure.c_str());

  if (kind != "none") {
    ReportTarget("e-stop -> host, " + what + ", p99",
                 Format("%.2f ms (p50 %.2f, max %.2f%s)", s.p99 / 1e3, s.p50 / 1e3, s_max / 1e3,
                        saves_seen.c_str()),
                 saved < 0 ? "<= 5 ms" : "<= 5 ms, >= 3 saves",
                 lost == 0 && s.count > 0 && s.p99 <= 5000 && (saved < 0 || saved >= kMinSaves));
    ReportTarget("e-stops lost (not at the host within 10 s), " + what,
                 Format("%d of %d%s", lost, attempted, attempted < stops ? " sent" : ""), "0",
                 lost == 0);
  }
  std::ofstream(out) << "{\"flood\":\"" << kind << "\",\"stops\":" << attempted
                     << ",\"lost\":" << lost << ",\"estop_to_host\":" << Json(s, s_max)
                     << ",\"clear_to_host\":" << Json(c, c_max)
                     << ",\"clears_not_seen\":" << clears_lost << ",\"broker_saves\":" << saved
                     << ",\"flood_per_s\":" << rate << ",\"sim_cpu_share\":" << sim_cpu
                     << ",\"broker_cpu_share\":" << broker_cpu
                     << ",\"sim_rss_kib_before\":" << sim_rss_before
                     << ",\"sim_rss_kib_after\":" << sim_rss_after
                     << ",\"sim_peak_rss_kib\":" << sim_peak
                     << ",\"broker_rss_kib_before\":" << broker_rss_before
                     << ",\"broker_peak_rss_kib\":" << broker_rss << ",\"flood_client_failure\":\""
                     << failure << "\"}\n";
  return 0;
}

}  // namespace
}  // namespace telvane_bench

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: telvane-flood-bench HOST PORT TRACE SIM_PID BROKER_PID "
                 "none|qos1|qos0|long-names|console|console-names|host-view|refused-qos1|"
                 "refused-qos0 OUT.json\n");
    return 2;
  }
  return telvane_bench::Run(argv[1], std::atoi(argv[2]), argv[3], argv[4], argv[5], argv[6],
                            argv[7]);
}
