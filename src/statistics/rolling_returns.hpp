// Dispersion of log returns sampled at a fixed step over a trailing window, per position.
#pragma once

#include <cstdint>
#include <vector>

#include "common/native.hpp"

namespace quelvar::statistics {

enum class Dispersion {
    Volatility,  // population standard deviation of the returns
    Cv,          // standard deviation over the absolute mean
    Qcv,         // interquartile range over the absolute median
};

// One value per price, NaN where the window is not full or the measure is undefined.
// `interval` 0 throws ValueError; `min_periods` 0 means no minimum.
std::vector<double> rolling_dispersion(const View1D<double>& prices, std::uint64_t lookback,
                                       std::uint64_t interval, std::uint64_t min_periods,
                                       Dispersion measure);

}  // namespace quelvar::statistics
