// Trend of a series against its positions 1..n: the Pearson correlation, and a one-pass
// closed form with a vector kernel.
#pragma once

#include "common/native.hpp"

namespace quelvar::time_series {

// Pearson correlation of y with 1..n; 0.0 when n < 2 or y is constant.
double trend(const View1D<double>& y);

// (Sxy - (n+1)/2 * n * mean) / (sqrt((n^2 - 1) / 12) * sqrt(Syy)) from the running sums
// of y, y^2 and i*y; sqrt(n) times the correlation in exact arithmetic.
double trend_fast(const View1D<double>& y);

}  // namespace quelvar::time_series
