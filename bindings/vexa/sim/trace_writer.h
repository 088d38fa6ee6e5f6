// Writes every host call as one line of the trace (trace_format.h), in call order.
//
// The calling thread only appends the line to a buffer and wakes nobody, so the host's caller
// (a listener answering a command, the tick) never waits for the disk or for another thread.
// A writer thread of its own sleeps until a deadline, kBatchPeriod after its last write, and
// then writes all that gathered in one write: a simulator that ticks 50 times a second costs
// it 1000 / kBatchPeriod wake-ups a second, whatever the calls. Sooner only when the buffer
// passes kUrgentBytes (a flood of commands), which the call that passes it wakes the writer
// for. A period that brought no line at all puts the writer to sleep until the next line,
// whose caller then wakes it once: a simulator that ticks once a second does not pay for a
// writer that looks twenty times a second.
//
// So a line is in the file within about kBatchPeriod of its call, and every line is in it
// once Stop returns (vexa-sim calls it as it exits, also for SIGINT and SIGTERM). A reader
// that follows the file while vexa-sim runs waits for the lines it expects, with a bound.
//
// A failed write (a full disk) is reported once on stderr, with the path; the trace then
// stops, the lines before stay in the file and the simulator runs on.
//
// Threads: Start and Stop from the main thread; the observer runs under the host's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "telvane/mutex.h"
#include "vexa/host.h"

namespace vexa_sim {

class TraceWriter {
 public:
  // Opens `path` as OpenTraceFile (trace_file.h) does and starts the writer. Returns "" on
  // success, else why the file cannot be opened.
  std::string Start(const std::string& path);
  // Detaches from the host, writes what is left, then closes the file; no line is written
  // after it returns.
  void Stop() EXCLUDES(mu_);
  ~TraceWriter() { Stop(); }

  static constexpr std::chrono::milliseconds kBatchPeriod{50};
  static constexpr size_t kUrgentBytes = 256 * 1024;

 private:
  void Append(const vexa::HostCall& call) EXCLUDES(mu_);
  void WriteLoop() EXCLUDES(mu_);
  // Writes all of `batch`; false, once reported, if the file takes no more.
  bool WriteBatch(const std::string& batch);

  std::string path_;
  int fd_ = -1;  // the writer thread's between Start and Stop
  int observer_ = 0;
  std::thread writer_;

  telvane::Mutex mu_;
  telvane::CondVar wake_;
  std::string pending_ GUARDED_BY(mu_);  // formatted lines not yet written
  // The writer sleeps until the next line, not until a deadline: that line's caller wakes it.
  bool idle_ GUARDED_BY(mu_) = false;
  bool urged_ GUARDED_BY(mu_) = false;  // pending_ passed kUrgentBytes and the writer was woken
  bool stopping_ GUARDED_BY(mu_) = false;
  // A write failed: the calls are no longer formatted, nothing more is written.
  std::atomic<bool> failed_{false};
};

}  // namespace vexa_sim
