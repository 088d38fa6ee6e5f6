#include "trace_reader.h"

#include <gtest/gtest.h>

#include <sstream>

#include "process.h"

namespace testing_support {

std::vector<TraceLine> ReadTrace(const std::string& path) {
  std::vector<TraceLine> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line break after it: still being written
    TraceLine t;
    size_t a = line.find("\"t_ns\":");
    size_t b = line.find(",\"fn\":\"");
    if (line.empty() || line.front() != '{' || line.back() != '}' || a != 1 ||
        b == std::string::npos) {
      ADD_FAILURE() << "malformed trace line: " << line;
      continue;
    }
    t.t_ns = std::stoll(line.substr(a + 7, b - a - 7));
    size_t fn_end = line.find('"', b + 7);
    t.fn = line.substr(b + 7, fn_end - b - 7);
    size_t v = line.find(",\"value\":", fn_end);
    if (v != std::string::npos) t.value = line.substr(v + 9, line.size() - 1 - v - 9);
    out.push_back(t);
  }
  return out;
}

std::map<std::string, std::string> LastHostValues(const std::string& path) {
  std::map<std::string, std::string> last;
  for (const auto& t : ReadTrace(path)) {
    if (!t.value.empty()) last[t.fn] = t.value;
  }
  return last;
}

}  // namespace testing_support
