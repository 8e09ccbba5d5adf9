#include "statistics/range_loop.hpp"

#include "frame.hpp"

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

QUELVAR_FUNCTION(min_range_loop,
                 "min_range_loop(s, allow_equal=...)\n--\n\n"
                 "计算每个位置向前连续多少个元素内它是最小值.\n\n"
                 "参数:\n  s: 数值序列 (list, tuple 或 numpy 数组)\n"
                 "  allow_equal: 为 True 时相等的前序元素计入区间 (默认 True)\n\n"
                 "返回: 与 s 等长的 int 列表, 每项在 1 到 位置+1 之间.\n"
                 "示例: min_range_loop([3, 1, 2]) -> [1, 2, 1]",
                 1, {"s"}, {"allow_equal"}) {
    auto s = args.float_seq_arg(0);
    const bool allow_equal = args.bool_arg(1, true);
    return quelvar::make_int_list(quelvar::statistics::range_loop(s, allow_equal, false));
}

QUELVAR_FUNCTION(max_range_loop,
                 "max_range_loop(s, allow_equal=...)\n--\n\n"
                 "计算每个位置向前连续多少个元素内它是最大值.\n\n"
                 "参数:\n  s: 数值序列 (list, tuple 或 numpy 数组)\n"
                 "  allow_equal: 为 True 时相等的前序元素计入区间 (默认 True)\n\n"
                 "返回: 与 s 等长的 int 列表, 每项在 1 到 位置+1 之间.\n"
                 "示例: max_range_loop([1, 2, 3, 2, 1]) -> [1, 2, 3, 1, 1]",
                 1, {"s"}, {"allow_equal"}) {
    auto s = args.float_seq_arg(0);
    const bool allow_equal = args.bool_arg(1, true);
    return quelvar::make_int_list(quelvar::statistics::range_loop(s, allow_equal, true));
}
