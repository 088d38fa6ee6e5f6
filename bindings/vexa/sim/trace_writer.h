// Writes every host call as one line of the trace (trace_format.h), in call order.
//
// The calling thread only appends the call (a few words) to a buffer, so the host's caller (a
// listener answering a command, the tick) never waits for the disk nor formats a line. A
// writer thread of its own sleeps until a deadline and then formats and writes all that
// gathered in one write. The deadline depends on what waits: a call that changes what the
// robot is told (mode, enable, e-stop, alliance) is in the file within kChangePeriod, and the
// tick's own lines (the new-data notice, the match time) within kQuietPeriod. So a simulator
// that only ticks costs the writer one wake-up a second, whatever its rate, and a command
// costs two: the first change after a quiet stretch wakes the writer to bring its deadline
// forward, and the tick's lines, and the changes that follow within the period, wake nobody.
// Sooner only when the buffer passes kUrgentCalls (a flood of commands), which the call that
// passes it wakes the writer for. A period that brought no line at all puts the writer to
// sleep until the next line, whose caller then wakes it once.
//
// Every line is in the file once Stop returns (vexa-sim calls it as it exits, also for SIGINT
// and SIGTERM). A reader that follows the file while vexa-sim runs waits for the lines it
// expects, with a bound.
//
// A failed write (a full disk) is reported once on stderr, with the path; the trace then
// stops, the lines before stay in the file and the simulator runs on.
//
// The file is bounded (a client that flips a setter as fast as it can grows it by megabytes a
// second). Its last tenth is kept for the calls that change what the robot is told: once the
// file passes nine tenths of the limit the tick's lines are left out, and at the limit the
// trace stops at a whole line. Each of the two is said once on stderr.
//
// Threads: Start and Stop from the main thread; the observer runs under the host's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "telvane/mutex.h"
#include "vexa/host.h"

namespace vexa_sim {

class TraceWriter {
 public:
  // Opens `path` as OpenTraceFile (trace_file.h) does and starts the writer, which writes at
  // most `limit_bytes` to it. Returns "" on success, else why the file cannot be opened.
  std::string Start(const std::string& path, uint64_t limit_bytes = kDefaultLimitBytes);
  // Detaches from the host, writes what is left, then closes the file; no line is written
  // after it returns.
  void Stop() EXCLUDES(mu_);
  ~TraceWriter() { Stop(); }

  static constexpr std::chrono::milliseconds kChangePeriod{50};
  static constexpr std::chrono::milliseconds kQuietPeriod{1000};
  static constexpr size_t kUrgentCalls = 4096;  // about 256 KiB of lines
  static constexpr uint64_t kDefaultLimitBytes = uint64_t{1} << 30;

 private:
  void Append(const vexa::HostCall& call) EXCLUDES(mu_);
  void WriteLoop() EXCLUDES(mu_);
  // The lines of `calls`, less the tick's once past nine tenths of the limit. Writer thread.
  void FormatBatch(const std::vector<vexa::HostCall>& calls, std::string* batch);
  // Writes all of `batch`, or the whole lines of it that fit the limit; false, once
  // reported, if the file takes no more.
  bool WriteBatch(const std::string& batch);

  std::string path_;
  int fd_ = -1;  // the writer thread's between Start and Stop
  uint64_t limit_ = kDefaultLimitBytes;
  uint64_t written_ = 0;  // the writer thread's
  int observer_ = 0;
  std::thread writer_;

  telvane::Mutex mu_;
  telvane::CondVar wake_;
  std::vector<vexa::HostCall> pending_ GUARDED_BY(mu_);  // calls not yet written
  // When the writer writes pending_ next; the far future while it sleeps until the next line.
  std::chrono::steady_clock::time_point deadline_ GUARDED_BY(mu_) =
      std::chrono::steady_clock::time_point::max();
  bool urged_ GUARDED_BY(mu_) = false;  // pending_ passed kUrgentCalls and the writer was woken
  bool stopping_ GUARDED_BY(mu_) = false;
  // A write failed or the limit was reached: the calls are no longer formatted, nothing more
  // is written.
  std::atomic<bool> failed_{false};
  // Past nine tenths of the limit: the tick's calls are no longer kept.
  std::atomic<bool> setters_only_{false};
};

}  // namespace vexa_sim
