// Forward time-window statistics: for every row, one statistic over the row (or not) and the
// later rows whose time lies at most `window` after its own.
#pragma once

#include <vector>

#include "common/native.hpp"

namespace quelvar::pandas_ext {

enum class WindowStat {
    Sum, Mean, Count, Last, Max, Min, Std, Skew, Median, Rank, TrendTime, TrendOneton
};

// One value per row of `times`, NaN where the statistic is undefined. `values` must hold at
// least as many elements (ValueError otherwise); extra ones are never read.
std::vector<double> rolling_window_stat(const View1D<double>& times, const View1D<double>& values,
                                        double window, WindowStat stat, bool include_current);

}  // namespace quelvar::pandas_ext
