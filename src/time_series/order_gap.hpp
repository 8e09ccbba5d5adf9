// Mean time distance from each large order to its nearest smaller orders.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/native.hpp"

namespace quelvar::time_series {

enum class OrderType { Small, Mid, Full };        // candidates: <= small, between, < large
enum class FlagFilter { Any, Same, Different };  // candidate flags relative to the large one

struct OrderGapOptions {
    double large_quantile = 0.0;
    double small_quantile = 0.0;
    std::int64_t near_number = 0;
    bool exclude_same_time = false;
    OrderType order_type = OrderType::Small;
    std::optional<View1D<std::int64_t>> flags;  // none: every flag is 0
    FlagFilter flag_filter = FlagFilter::Any;
};

// One value per row of `volumes`: NaN except for large orders that found candidates.
// Timestamps in nanoseconds, gaps in seconds. Throws ValueError on unequal lengths and on
// quantiles that index below the smallest volume.
std::vector<double> large_order_time_gaps(View1D<double> volumes, View1D<double> exchtimes,
                                          const OrderGapOptions& options);

}  // namespace quelvar::time_series
