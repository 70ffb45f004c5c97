// Order statistics over a set of timings, as the benchmarks print them. Pure functions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace bench {

struct Summary {
  std::size_t count = 0;
  double min_us = 0;
  double median_us = 0;
  double p99_us = 0;  // nearest rank
  double max_us = 0;
};

Summary Summarize(std::vector<std::chrono::nanoseconds> samples);

// The median of plain numbers (0 for none).
double Median(std::vector<double> values);

// "1234.5 us" below 10 ms, "12.34 ms" above.
std::string FormatMicros(double micros);

}  // namespace bench
