#include "statistics/range_loop.hpp"

#include "common/native.hpp"

namespace quelvar::statistics {

namespace {

// One pass with a stack of positions whose elements are monotonic; every position is
// pushed and popped at most once. A NaN never stops a run (all its comparisons are false).
template <class Stops>
std::vector<std::int32_t> scan(const std::vector<double>& s, Stops stops) {
    std::vector<std::int32_t> out(s.size());
    std::vector<std::uint64_t> stack;
    for (std::size_t i = 0; i < s.size(); ++i) {
        while (!stack.empty() && !stops(s[stack.back()], s[i])) stack.pop_back();
        out[i] = stack.empty() ? static_cast<std::int32_t>(i + 1)
                               : static_cast<std::int32_t>(i - stack.back());
        stack.push_back(i);
    }
    return out;
}

}  // namespace

std::vector<std::int32_t> range_loop(const std::vector<double>& s, bool allow_equal, bool maximum) {
    if (s.size() > static_cast<std::size_t>(INT32_MAX))
        throw_value_error("序列长度超过 2147483647, 无法用 32 位整数表示区间长度");
    if (maximum) {
        if (allow_equal) return scan(s, [](double top, double x) { return top > x; });
        return scan(s, [](double top, double x) { return top >= x; });
    }
    if (allow_equal) return scan(s, [](double top, double x) { return top < x; });
    return scan(s, [](double top, double x) { return top <= x; });
}

}  // namespace quelvar::statistics
