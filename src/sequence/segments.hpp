// Segment numbering and the two-pointer range product over array views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/native.hpp"

namespace quelvar::sequence {

// Run numbers (from 1) of equal consecutive values; NaN starts a run of its own.
std::vector<std::int32_t> identify_segments(View1D<double> arr);

struct RangeProduct {
    std::size_t x = 0;
    std::size_t y = 0;
    double value = 0.0;
};
RangeProduct find_max_range_product(View1D<double> arr);

}  // namespace quelvar::sequence
