// Dynamic time warping distance with |a - b| as the local cost.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/time_limit.hpp"

namespace quelvar::time_series {

// The cost of the cheapest warping path between s1 and s2. With a radius, only cells with
// |i - j| <= radius are reachable; every other cell is +inf. `timeout` must already be
// started: it is checked before and after the rows, at every row and periodically inside.
double dtw_distance(std::span<const double> s1, std::span<const double> s2,
                    std::optional<std::uint64_t> radius, const Timeout& timeout);

}  // namespace quelvar::time_series
