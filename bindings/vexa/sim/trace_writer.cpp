#include "trace_writer.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vexa_sim {

std::string FormatTraceLine(const vexa::HostCall& call) {
  std::string line = "{\"t_ns\":" + std::to_string(call.t_ns) + ",\"fn\":\"" +
                     std::string(vexa::HostFunctionName(call.fn)) + "\"";
  if (call.fn != vexa::HostFunction::kNewData) {
    line += ",\"value\":";
    if (!std::isfinite(call.value)) {
      line += "null";  // JSON has no NaN or infinity
    } else {
      char buf[32];
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, call.value);
      line.append(buf, ptr);
    }
  }
  line += "}\n";
  return line;
}

std::string TraceWriter::Start(const std::string& path) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) return "cannot open trace file '" + path + "': " + std::strerror(errno);
  std::FILE* file = file_;
  observer_ = vexa::AddCallObserver([file](const vexa::HostCall& call) {
    std::string line = FormatTraceLine(call);
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  });
  return std::string();
}

void TraceWriter::Stop() {
  if (observer_ != 0) vexa::RemoveCallObserver(observer_);
  observer_ = 0;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace vexa_sim
