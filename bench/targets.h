// The aims a run is judged against. Each benchmark that measures one appends a line to the file
// that TELVANE_BENCH_TARGETS names: what, the figure measured, the aim and "met" or "not met",
// separated by tabs. scripts/bench prints them all as one table at its end. Without the
// variable nothing is written. Header-only; call it from one thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace telvane_bench {

inline void ReportTarget(const std::string& what, const std::string& measured,
                         const std::string& aim, bool met) {
  const char* path = std::getenv("TELVANE_BENCH_TARGETS");
  if (!path || !*path) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\t%s\t%s\t%s\n", what.c_str(), measured.c_str(), aim.c_str(),
                 met ? "met" : "NOT MET");
    std::fclose(f);
  }
}

// printf into a std::string, for the measured figure of a target.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace telvane_bench
