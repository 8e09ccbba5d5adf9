/*
 * Exposes the forward-window tick scans as native functions: each entry point borrows its array
 * arguments, runs a time_series kernel on their views and turns the returned vector into a list.
 * The kernels that take volumes go through run_follow, whose with_flags switch decides whether a
 * flags array sits at argument 3, which moves the window to argument 4. Group vectors become lists
 * through make_group_list, which makes one integer object per group number and lets the rows share
 * it.
 */
#include <algorithm>
#include <cstdint>

#include "frame.hpp"
#include "time_series/follow.hpp"

using namespace quelvar;

namespace {

// Group numbers run densely from 0 to their count, and most numbers mark a few rows: one
// object per number, made in a tight pass, then shared by the rows that carry it.
Ref make_group_list(const std::vector<std::int32_t>& groups) {
    // On an empty vector both iterators are end; the emptiness test on the next line runs before
    // either is read.
    const auto [lowest, highest] = std::minmax_element(groups.begin(), groups.end());
    // A negative number would index outside the shared table, so such vectors are converted item
    // by item.
    if (groups.empty() || *lowest < 0) return make_int_list(groups);  // wrapped numbers
    std::vector<Ref> numbers;
    // Number 0 gets an object too, since it marks rows in no group: for groups [1, 1, 2], highest
    // is 2, three objects (0, 1, 2) are made, and the rows take objects 1, 1 and 2.
    numbers.reserve(static_cast<std::size_t>(*highest) + 1);
    for (std::int64_t g = 0; g <= *highest; ++g) numbers.push_back(make_int(g));
    return make_list(groups,
                         [&](std::int32_t g) { return numbers[static_cast<std::size_t>(g)]; });
}

// Reads times, prices, volumes, then flags when the function has them, then time_window
// (0.1 when omitted), and runs the kernel under the borrows, which end before the result
// list is built.
template <class Kernel>
auto run_follow(Args& args, bool with_flags, Kernel kernel) {
    auto times = args.f64_array(0);
    auto prices = args.f64_array(1);
    auto volumes = args.f64_array(2);
    if (with_flags) {
        // The flags borrow is taken before the window is read, so the argument order is times,
        // prices, volumes, flags, window.
        auto flags = args.i64_array(3);
        const double window = args.float_arg(4, 0.1);
        // The pointer refers to flags, a local that lives until this return, so it stays valid
        // through the kernel call.
        return kernel(times.view(), prices.view(), volumes.view(), &flags.view(), window);
    }
    const double window = args.float_arg(3, 0.1);
    // A null flags pointer makes the kernel compare only price and volume.
    return kernel(times.view(), prices.view(), volumes.view(), nullptr, window);
}

}  // namespace

QUELVAR_FUNCTION(find_local_peaks_within_window,
                 "find_local_peaks_within_window(times, prices, window)\n--\n\n"
                 "标记每笔成交之后时间窗口内是否没有更高的价格.\n\n"
                 "参数:\n  times: 成交时间戳 (纳秒, float64 数组)\n"
                 "  prices: 成交价格 (float64 数组, 长度不小于 times)\n"
                 "  window: 向后看的时间窗口 (秒)\n\n"
                 "返回: 与 times 等长的 bool 列表; 窗口内没有严格更高价格时为 True.\n"
                 "示例: find_local_peaks_within_window(np.array([0., 5e7]), np.array([10., 11.]), 0.1)"
                 " -> [False, True]",
                 3, {.name = "times"}, {.name = "prices"}, {.name = "window"}) {
    // The vector is declared outside the block so it survives the borrows, which are released at
    // the closing brace.
    std::vector<std::uint8_t> peaks;
    {
        auto times = args.f64_array(0);
        auto prices = args.f64_array(1);
        // Unlike the follow functions, the window here has no default.
        const double window = args.float_arg(2);
        peaks = time_series::local_peaks_within_window(times.view(), prices.view(), window);
    }
    return make_bool_list(peaks);
}

QUELVAR_FUNCTION(find_follow_volume_sum_same_price,
                 "find_follow_volume_sum_same_price(times, prices, volumes, time_window=...)\n--\n\n"
                 "计算每笔成交与其后时间窗口内同价同量成交的成交量之和.\n\n"
                 "参数:\n  times: 成交时间戳 (纳秒, float64 数组)\n"
                 "  prices, volumes: 价格与成交量 (float64 数组, 长度不小于 times)\n"
                 "  time_window: 时间窗口 (秒, 默认 0.1)\n\n"
                 "返回: 与 times 等长的 float 列表 (自身成交量加上跟随成交的成交量).\n"
                 "示例: find_follow_volume_sum_same_price(np.array([0., 5e7]), np.array([10., 10.]),"
                 " np.array([5., 5.])) -> [10.0, 5.0]",
                 3, {.name = "times"}, {.name = "prices"}, {.name = "volumes"}, {.name = "time_window"}) {
    // With times [0, 5e7] ns and a 0.1 s window, row 1 falls in row 0's window at the same price
    // and volume, so row 0 sums 5 + 5 = 10; row 1 has no later rows and keeps its own 5.
    return make_float_list_sharing_equal_items(run_follow(args, false, time_series::follow_volume_sums));
}

QUELVAR_FUNCTION(find_follow_volume_sum_same_price_and_flag,
                 "find_follow_volume_sum_same_price_and_flag(times, prices, volumes, flags, "
                 "time_window=...)\n--\n\n"
                 "计算每笔成交与其后时间窗口内同价, 同量, 同标志成交的成交量之和.\n\n"
                 "参数:\n  times: 成交时间戳 (纳秒, float64 数组)\n"
                 "  prices, volumes: 价格与成交量 (float64 数组, 长度不小于 times)\n"
                 "  flags: 成交标志 (int64 数组, 长度不小于 times)\n"
                 "  time_window: 时间窗口 (秒, 默认 0.1)\n\n"
                 "返回: 与 times 等长的 float 列表.\n"
                 "示例: find_follow_volume_sum_same_price_and_flag(np.array([0., 5e7]),"
                 " np.array([10., 10.]), np.array([5., 5.]), np.array([66, 83])) -> [5.0, 5.0]",
                 4, {.name = "times"}, {.name = "prices"}, {.name = "volumes"}, {.name = "flags"}, {.name = "time_window"}) {
    // In the docstring example the two flags differ, so neither row follows the other and each
    // keeps only its own volume, 5.
    return make_float_list_sharing_equal_items(run_follow(args, true, time_series::follow_volume_sums));
}

QUELVAR_FUNCTION(mark_follow_groups,
                 "mark_follow_groups(times, prices, volumes, time_window=...)\n--\n\n"
                 "为时间窗口内重复同价同量的成交编组号.\n\n"
                 "参数:\n  times: 成交时间戳 (纳秒, float64 数组)\n"
                 "  prices, volumes: 价格与成交量 (float64 数组, 长度不小于 times)\n"
                 "  time_window: 时间窗口 (秒, 默认 0.1)\n\n"
                 "返回: 与 times 等长的 int 列表; 组号从 1 开始, 0 表示不属于任何组.\n"
                 "示例: mark_follow_groups(np.array([0., 5e7, 8e7]), np.array([10., 10., 10.]),"
                 " np.array([5., 5., 6.])) -> [1, 1, 2]",
                 3, {.name = "times"}, {.name = "prices"}, {.name = "volumes"}, {.name = "time_window"}) {
    // Groups start at 1 and 0 marks no group; in the example the first two rows share price 10 and
    // volume 5 within 0.1 s and form group 1, while the third row's volume 6 starts group 2.
    return make_group_list(run_follow(args, false, time_series::follow_groups));
}

QUELVAR_FUNCTION(mark_follow_groups_with_flag,
                 "mark_follow_groups_with_flag(times, prices, volumes, flags, time_window=...)"
                 "\n--\n\n"
                 "为时间窗口内重复同价, 同量, 同标志的成交编组号.\n\n"
                 "参数:\n  times: 成交时间戳 (纳秒, float64 数组)\n"
                 "  prices, volumes: 价格与成交量 (float64 数组, 长度不小于 times)\n"
                 "  flags: 成交标志 (int64 数组, 长度不小于 times)\n"
                 "  time_window: 时间窗口 (秒, 默认 0.1)\n\n"
                 "返回: 与 times 等长的 int 列表; 组号从 1 开始, 0 表示不属于任何组.\n"
                 "示例: mark_follow_groups_with_flag(np.array([0., 5e7]), np.array([10., 10.]),"
                 " np.array([5., 5.]), np.array([66, 83])) -> [1, 2]",
                 4, {.name = "times"}, {.name = "prices"}, {.name = "volumes"}, {.name = "flags"}, {.name = "time_window"}) {
    // Differing flags split otherwise equal rows, so the example gives each row its own group.
    return make_group_list(run_follow(args, true, time_series::follow_groups));
}
