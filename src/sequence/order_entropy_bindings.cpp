/*
 * Registers the order-entropy kernels as four callable functions: base entropy up to a row, window
 * entropy at a row, and the entropy change at each new running high or low. Each function reads
 * its positional arguments into array views and scalars, calls the matching kernel in
 * quelvar::sequence, and wraps the result as a float or a float64 array. The two change functions
 * share one argument reader and differ only in the kernel pointer passed to it.
 */
#include "frame.hpp"
#include "sequence/order_entropy.hpp"

using namespace quelvar;

namespace {

using ChangeKernel = std::vector<double> (*)(const View1D<double>&, const View1D<std::int64_t>&,
                                             const View1D<double>&, const View1D<double>&, double,
                                             std::optional<std::uint64_t>);

// The high and low twins read the same arguments and differ only in their kernel.
Ref entropy_change(Args& args, ChangeKernel kernel) {
    // Positions follow the registered signatures: exchtime, order, volume, price, window_seconds,
    // then the optional count. The kernel raises ValueError unless all four arrays have the same
    // length.
    const auto exchtime = args.f64_array(0);
    const auto order = args.i64_array(1);
    const auto volume = args.f64_array(2);
    const auto price = args.f64_array(3);
    const double window_seconds = args.float_arg(4);
    std::optional<std::uint64_t> count;
    // An omitted or None count leaves the optional empty, so every new extreme is evaluated. A
    // count of 0 gives an all-NaN result, because the kernel only selects records when the count
    // is at least 1.
    if (args.has(5)) count = args.size_arg(5);
    // The array holds one entry per trade. An entry is NaN unless its trade is an evaluated
    // extreme other than position 0, its window reaches past it, and the cumulative total at the
    // window end is positive.
    return make_float64_array(
        kernel(exchtime.view(), order.view(), volume.view(), price.view(), window_seconds, count));
}

}  // namespace

QUELVAR_FUNCTION(calculate_base_entropy,
                 "calculate_base_entropy(exchtime, order, volume, index)\n--\n\n"
                 "计算从第 0 笔到第 index 笔成交 (含) 按订单编号汇总的成交量分布的香农熵 (自然对数).\n\n"
                 "参数:\n  exchtime: 成交时间 (纳秒), float64 数组, 只用其长度\n"
                 "  order: 订单编号, int64 数组\n  volume: 成交量, float64 数组\n"
                 "  index: 截止位置 (非负整数, 小于数组长度)\n\n"
                 "返回: float. 总量不为正 (或为 NaN) 时为 0.0.\n"
                 "示例: calculate_base_entropy(t, np.array([1, 2]), np.array([5.0, 5.0]), 1)"
                 " -> 0.693147... (ln 2)",
                 4, {.name = "exchtime"}, {.name = "order"}, {.name = "volume"}, {.name = "index"}) {
    // Only the length of exchtime is used here, to bound index; the entropy covers rows 0 through
    // index inclusive.
    const auto exchtime = args.f64_array(0);
    const auto order = args.i64_array(1);
    const auto volume = args.f64_array(2);
    const std::uint64_t index = args.size_arg(3);
    return make_float(sequence::calculate_base_entropy(
        exchtime.view(), order.view(), volume.view(), index));
}

QUELVAR_FUNCTION(calculate_window_entropy,
                 "calculate_window_entropy(exchtime, order, volume, index, window_seconds)\n--\n\n"
                 "计算第 index 笔成交的基础分布向后延伸一个整秒时间窗口后的成交量分布熵.\n"
                 "时间按整秒截断, 窗口包含其后所有秒数不超过 该笔秒数 + window_seconds (截断为整数)"
                 " 的连续成交, 遇到第一笔超出者即停止. 分布从第 0 笔累计.\n\n"
                 "参数:\n  exchtime: 成交时间 (纳秒), float64 数组\n  order: 订单编号, int64 数组\n"
                 "  volume: 成交量, float64 数组\n  index: 位置 (非负整数, 小于数组长度)\n"
                 "  window_seconds: 窗口长度 (秒)\n\n"
                 "返回: float.\n"
                 "示例: 秒数 [1, 2, 3, 4], 成交量 [10, 20, 30, 40], 订单各不相同, index=1,"
                 " window_seconds=3.0 -> 1.279854...",
                 5, {.name = "exchtime"}, {.name = "order"}, {.name = "volume"}, {.name = "index"}, {.name = "window_seconds"}) {
    const auto exchtime = args.f64_array(0);
    const auto order = args.i64_array(1);
    const auto volume = args.f64_array(2);
    const std::uint64_t index = args.size_arg(3);
    // Truncated toward zero to whole seconds, as the timestamps are. Example: with seconds [1, 2,
    // 3, 4], index 1 and window 3.0, the limit is 5, so the window runs to row 3. The distinct
    // volumes 10, 20, 30, 40 then give -(0.1 ln 0.1 + ... + 0.4 ln 0.4) ≈ 1.2799.
    const double window_seconds = args.float_arg(4);
    return make_float(sequence::calculate_window_entropy(
        exchtime.view(), order.view(), volume.view(), index, window_seconds));
}

QUELVAR_FUNCTION(calculate_shannon_entropy_change,
                 "calculate_shannon_entropy_change(exchtime, order, volume, price, window_seconds,"
                 " top_k=...)\n--\n\n"
                 "在价格创出新高 (严格高于此前最高价) 的每笔成交处, 计算窗口分布熵减去基础分布熵.\n\n"
                 "参数:\n  exchtime: 成交时间 (纳秒), float64 数组\n  order: 订单编号, int64 数组\n"
                 "  volume: 成交量, float64 数组\n  price: 成交价格, float64 数组\n"
                 "  window_seconds: 窗口长度 (秒)\n"
                 "  top_k: 只计算价格最高的 top_k 个新高 (即最近的 top_k 个); None 表示全部\n\n"
                 "返回: 长度与 exchtime 相同的 float64 数组, 非新高位置及位置 0 为 NaN.\n"
                 "示例: 秒数 [1, 2, 3, 4], 价格 [100, 102, 101, 103], window_seconds=3.0"
                 " -> [nan, 0.643340..., nan, nan]",
                 5, {.name = "exchtime"}, {.name = "order"}, {.name = "volume"}, {.name = "price"}, {.name = "window_seconds"},
                 {.name = "top_k", .none_is_omitted = true}) {
    // In the docstring example the new highs are rows 0, 1 and 3. Row 0 is skipped, and row 1's
    // window ends at row 3. Row 3's window ends at row 3 itself, so that entry stays NaN.
    return entropy_change(args, sequence::entropy_change_at_high);
}

QUELVAR_FUNCTION(calculate_shannon_entropy_change_at_low,
                 "calculate_shannon_entropy_change_at_low(exchtime, order, volume, price,"
                 " window_seconds, bottom_k=...)\n--\n\n"
                 "在价格创出新低 (严格低于此前最低价) 的每笔成交处, 计算窗口分布熵减去基础分布熵.\n\n"
                 "参数:\n  exchtime: 成交时间 (纳秒), float64 数组\n  order: 订单编号, int64 数组\n"
                 "  volume: 成交量, float64 数组\n  price: 成交价格, float64 数组\n"
                 "  window_seconds: 窗口长度 (秒)\n"
                 "  bottom_k: 只计算价格最低的 bottom_k 个新低 (即最近的 bottom_k 个); None 表示全部\n\n"
                 "返回: 长度与 exchtime 相同的 float64 数组, 非新低位置及位置 0 为 NaN.\n"
                 "示例: 秒数 [1, 2, 3, 4], 价格 [103, 101, 102, 100], window_seconds=3.0"
                 " -> [nan, 0.643340..., nan, nan]",
                 5, {.name = "exchtime"}, {.name = "order"}, {.name = "volume"}, {.name = "price"}, {.name = "window_seconds"},
                 {.name = "bottom_k", .none_is_omitted = true}) {
    // Mirrors the high version with the comparison reversed: a strictly lower price starts a
    // record, and a count keeps the lowest lows.
    return entropy_change(args, sequence::entropy_change_at_low);
}
