// The cycloid through two points: a pattern-search fit of its radius and end angle, then
// its y value at each x position by bisection on the curve parameter.
#pragma once

#include <vector>

#include "common/native.hpp"
#include "common/time_limit.hpp"

namespace quelvar::sequence {

// The fitted curve's y at every x position, NaN where a position lies outside the two
// points' x range or no curve parameter is found for it. `timeout` must already be
// started; an exceeded limit throws its RuntimeError and no result is returned.
std::vector<double> brachistochrone_curve(double x1, double y1, double x2, double y2,
                                          const View1D<double>& x_series,
                                          const Timeout& timeout);

}  // namespace quelvar::sequence
