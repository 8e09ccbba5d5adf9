#pragma once

#include <cstdint>
#include <vector>

namespace quelvar::statistics {

// For every position, the length of the run ending there within which its element is
// the maximum (or the minimum); see range_loop.cpp.
std::vector<std::int32_t> range_loop(const std::vector<double>& s, bool allow_equal, bool maximum);

}  // namespace quelvar::statistics
