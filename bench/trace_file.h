// Reads vexa-sim's JSON-lines trace: {"t_ns":…,"fn":"VEXA_…","value":…}. Single-threaded.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace telvane_bench {

struct HostCall {
  int64_t t_ns = 0;
  std::string fn;     // without the "VEXA_SetDriverStation" prefix: "Enabled", "MatchTime"…
  std::string value;  // as written; empty for the notice
};

// The complete lines from byte `offset` on; `offset` moves past what was read.
inline std::vector<HostCall> ReadTraceFrom(const std::string& path, std::streamoff& offset) {
  std::vector<HostCall> out;
  std::ifstream in(path);
  in.seekg(offset);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // still being written
    offset += static_cast<std::streamoff>(line.size() + 1);
    size_t fn = line.find("\"fn\":\"");
    if (line.rfind("{\"t_ns\":", 0) != 0 || fn == std::string::npos) continue;
    HostCall c;
    c.t_ns = std::stoll(line.substr(8, fn - 9));
    size_t fn_end = line.find('"', fn + 6);
    c.fn = line.substr(fn + 6, fn_end - fn - 6);
    const std::string prefix = "VEXA_SetDriverStation";
    if (c.fn.rfind(prefix, 0) == 0) c.fn = c.fn.substr(prefix.size());
    size_t v = line.find("\"value\":", fn_end);
    if (v != std::string::npos) c.value = line.substr(v + 8, line.size() - 1 - v - 8);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace telvane_bench
