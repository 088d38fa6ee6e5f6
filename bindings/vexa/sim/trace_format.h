// The trace's line format, written and read in one place: one JSON object per host call,
//   {"t_ns":<CLOCK_MONOTONIC ns>,"fn":"VEXA_SetDriverStationEnabled","value":1}
// in call order. The new-data notice has no "value"; the match time is the double as received
// (null if it was not finite). Pure functions; ReadTraceFrom reads the file and nothing else.
#pragma once

#include <cstdint>
#include <ios>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/host.h"

namespace vexa_sim {

// The line for `call`, with its line break.
std::string FormatTraceLine(const vexa::HostCall& call);
// The same line appended to `*out`, so that a buffer of lines grows without a string per call.
void AppendTraceLine(const vexa::HostCall& call, std::string* out);

struct TraceRecord {
  int64_t t_ns = 0;
  std::string fn;     // the host function's name, "VEXA_SetDriverStationEnabled"
  std::string value;  // as written; empty for the notice
};

// One line without its break, or nothing if it is not in the format above.
std::optional<TraceRecord> ParseTraceLine(std::string_view line);

// The complete lines of the file at `path` from byte `offset` on; `offset` moves past them. A
// last line without its break is still being written and is left for the next call. Lines
// not in the format are skipped and counted in `*malformed` when it is given.
std::vector<TraceRecord> ReadTraceFrom(const std::string& path, std::streamoff& offset,
                                       size_t* malformed = nullptr);

}  // namespace vexa_sim
