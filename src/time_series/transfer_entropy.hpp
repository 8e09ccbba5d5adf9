// Transfer entropy from a source series to a target series k steps later, over
// equal-count rank bins.
#pragma once

#include <cstdint>
#include <vector>

namespace quelvar::time_series {

// Both series are binned into c rank bins over all of their own values; the measure is
// summed over the label pairs (x[t - k], y[t]) for t = k .. len(x) - 1. Faults on a NaN
// in a series of two or more values, on c = 0, and on a y shorter than x when k < len(x).
double transfer_entropy(const std::vector<double>& x, const std::vector<double>& y,
                        std::uint64_t k, std::uint64_t c);

}  // namespace quelvar::time_series
