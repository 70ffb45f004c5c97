/*
 * Turns a set of timings into summary figures in microseconds and formats them for printing.
 * Summarize sorts its own copy once and reads the figures by position, so the caller's order is
 * kept. No samples give all zeros.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {
namespace {

double Micros(std::chrono::nanoseconds value) { return static_cast<double>(value.count()) / 1e3; }

// Nearest-rank percentile of sorted samples.
std::chrono::nanoseconds Rank(const std::vector<std::chrono::nanoseconds>& sorted, double p) {
  // For p = 0.99, 20 samples give ceil(19.8) = 20, the largest, and 200 give rank 198, index 197.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  // Ranks count from 1; sorted must not be empty, which Summarize ensures by returning early.
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

Summary Summarize(std::vector<std::chrono::nanoseconds> samples) {
  Summary summary;
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  summary.count = samples.size();
  summary.min_us = Micros(samples.front());
  std::size_t middle = samples.size() / 2;
  summary.median_us = samples.size() % 2 == 1
                          ? Micros(samples[middle])
                          : (Micros(samples[middle - 1]) + Micros(samples[middle])) / 2;
  summary.p99_us = Micros(Rank(samples, 0.99));
  summary.max_us = Micros(samples.back());
  return summary;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // An even count averages the two middle values: 1, 2, 4, 9 gives 3.
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string FormatMicros(double micros) {
  char text[32];
  if (micros < 10'000) {
    std::snprintf(text, sizeof text, "%.1f us", micros);
  } else {
    std::snprintf(text, sizeof text, "%.2f ms", micros / 1e3);
  }
  return text;
}

}  // namespace bench
