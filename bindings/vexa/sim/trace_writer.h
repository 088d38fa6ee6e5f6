// Writes every host call as one JSON line, flushed as it happens, so that a test or benchmark
// reading the file sees each call at once:
//   {"t_ns":<CLOCK_MONOTONIC ns>,"fn":"VEXA_SetDriverStationEnabled","value":1}
// The new-data notice has no "value"; the match time is the double as received.
//
// Threads: Start and Stop from the main thread; the observer runs under the host's lock.
#pragma once

#include <cstdio>
#include <string>

#include "vexa/host.h"

namespace vexa_sim {

std::string FormatTraceLine(const vexa::HostCall& call);

class TraceWriter {
 public:
  // Returns "" on success, else why the file cannot be opened.
  std::string Start(const std::string& path);
  // Detaches from the host, then closes the file; no line is written after it returns.
  void Stop();
  ~TraceWriter() { Stop(); }

 private:
  std::FILE* file_ = nullptr;
  int observer_ = 0;
};

}  // namespace vexa_sim
