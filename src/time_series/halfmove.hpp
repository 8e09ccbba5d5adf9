// Half-move times: for every trade, the seconds the price needs to cover half of a move.
#pragma once

#include <vector>

#include "common/native.hpp"

namespace quelvar::time_series {

enum class Direction { Up, Down, Either };  // "pos", "neg", anything else

// Both take timestamps in nanoseconds and a window in seconds, and return one value per
// row of `times`; `prices` must hold at least as many elements (ValueError otherwise).
// The rows are computed in parallel on the half-move pool.
std::vector<double> half_extreme_times(View1D<double> times, View1D<double> prices,
                                       double window, Direction direction);
std::vector<double> half_energy_times(View1D<double> times, View1D<double> prices,
                                      double window, Direction direction);

}  // namespace quelvar::time_series
