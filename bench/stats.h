// Percentiles and rates for the benchmark report. Header-only, single-threaded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace telvane_bench {

struct Percentiles {
  double p50 = 0, p90 = 0, p99 = 0;  // in the unit of the samples
  size_t count = 0;
};

// Nearest-rank percentiles; an empty input gives zeros.
inline Percentiles Summarise(std::vector<double> samples) {
  Percentiles p;
  p.count = samples.size();
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    size_t rank = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(rank, samples.size() - 1)];
  };
  p.p50 = at(0.50);
  p.p90 = at(0.90);
  p.p99 = at(0.99);
  return p;
}

}  // namespace telvane_bench
