#pragma once

// What every bench reports with: medians of its runs and the machine's load.

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vantorel::bench {

// The median; `if_empty` when there are no values.
inline double median(std::vector<double> values, double if_empty = 0.0) {
  if (values.empty()) return if_empty;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The one-minute load average (-1 when unknown).
inline double load_average() {
  double load[3] = {-1, -1, -1};
  return getloadavg(load, 3) >= 1 ? load[0] : -1;
}

}  // namespace vantorel::bench
