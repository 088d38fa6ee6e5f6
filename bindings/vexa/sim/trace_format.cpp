/*
 * Converts host calls to trace lines and back. Writing appends to a caller's buffer; reading takes
 * whole lines from a byte offset, parses each and passes over those that do not fit. The parser
 * relies on the exact spelling and field order that the writer produces, so a change to one needs
 * the same change in the other.
 */
#include "trace_format.h"

#include <charconv>
#include <cmath>
#include <fstream>

namespace vexa_sim {

void AppendTraceLine(const vexa::HostCall& call, std::string* out) {
  char buf[32];
  auto [t_end, t_ec] = std::to_chars(buf, buf + sizeof buf, call.t_ns);
  out->append("{\"t_ns\":").append(buf, t_end).append(",\"fn\":\"");
  out->append(vexa::HostFunctionName(call.fn)).push_back('"');
  if (call.fn != vexa::HostFunction::kNewData) {
    out->append(",\"value\":");
    if (!std::isfinite(call.value)) {
      out->append("null");  // JSON has no NaN or infinity
    } else {
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, call.value);
      out->append(buf, ptr);
    }
  }
  out->append("}\n");
}

std::string FormatTraceLine(const vexa::HostCall& call) {
  std::string line;
  AppendTraceLine(call, &line);
  return line;
}

std::optional<TraceRecord> ParseTraceLine(std::string_view line) {
  constexpr std::string_view kTime = "{\"t_ns\":";
  constexpr std::string_view kFn = ",\"fn\":\"";
  constexpr std::string_view kValue = ",\"value\":";
  if (line.substr(0, kTime.size()) != kTime || line.empty() || line.back() != '}') {
    return std::nullopt;
  }
  size_t fn = line.find(kFn);
  if (fn == std::string_view::npos) return std::nullopt;
  TraceRecord r;
  // The number must fill the whole space up to the "fn" field: "12x" stops early and is refused,
  // as is a number too large for t_ns.
  auto [end, ec] = std::from_chars(line.data() + kTime.size(), line.data() + fn, r.t_ns);
  if (ec != std::errc() || end != line.data() + fn) return std::nullopt;
  size_t fn_end = line.find('"', fn + kFn.size());
  if (fn_end == std::string_view::npos) return std::nullopt;
  r.fn = std::string(line.substr(fn + kFn.size(), fn_end - fn - kFn.size()));
  // What lies between the name's closing quote and the last brace. In
  // {"t_ns":5,"fn":"A","value":1} the size is 29 and fn_end 17, which leaves the 10 characters
  // ,"value":1. The line ends in a brace, so fn_end is at most size - 2 and the length cannot
  // wrap.
  std::string_view rest = line.substr(fn_end + 1, line.size() - fn_end - 2);
  if (rest.substr(0, kValue.size()) == kValue) {
    // Kept as text and not checked as a number, so "null" passes through.
    r.value = std::string(rest.substr(kValue.size()));
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  return r;
}

std::vector<TraceRecord> ReadTraceFrom(const std::string& path, std::streamoff& offset,
                                       size_t* malformed) {
  std::vector<TraceRecord> out;
  std::ifstream in(path, std::ios::binary);
  // If the file cannot be opened, the loop reads nothing and offset stays as it was.
  in.seekg(offset);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line break after it: still being written
    // The 1 is the line break that getline removed. Malformed lines move the offset too, so a
    // later call does not count them again.
    offset += static_cast<std::streamoff>(line.size() + 1);
    if (auto r = ParseTraceLine(line)) {
      out.push_back(std::move(*r));
    } else if (malformed != nullptr) {
      ++*malformed;
    }
  }
  return out;
}

}  // namespace vexa_sim
