/*
 * Exposes the forward time-window statistic to Python. The binding reads all five arguments, turns
 * the statistic name into a WindowStat and wraps both float vectors as contiguous views. It then
 * returns the native results as a float list in which equal values share one object. An empty
 * times list returns an empty list before the name is parsed, so an unknown stat_type goes
 * unreported in that case.
 */
#include <cstdint>
#include <string>

#include "frame.hpp"
#include "pandas_ext/window_stat.hpp"

using namespace quelvar;
using pandas_ext::WindowStat;

namespace {

// The exact name, letter case included; anything else is a fault of the call.
WindowStat parse_stat(std::string_view name) {
    // Matched by a linear scan with exact comparison, so "Sum" or " sum" fall through to the
    // fault.
    static constexpr std::pair<std::string_view, WindowStat> names[] = {
        {"sum", WindowStat::Sum},           {"mean", WindowStat::Mean},
        {"count", WindowStat::Count},       {"last", WindowStat::Last},
        {"max", WindowStat::Max},           {"min", WindowStat::Min},
        {"std", WindowStat::Std},           {"skew", WindowStat::Skew},
        {"median", WindowStat::Median},     {"rank", WindowStat::Rank},
        {"trend_time", WindowStat::TrendTime}, {"trend_oneton", WindowStat::TrendOneton},
    };
    for (const auto& [text, stat] : names)
        if (text == name) return stat;
    fault("不支持的统计类型: " + std::string(name));
}

}  // namespace

QUELVAR_FUNCTION(rolling_window_stat,
                 "rolling_window_stat(times, values, window, stat_type, include_current)\n--\n\n"
                 "对每一行, 计算它 (可选) 及其后时间差不超过 window 的各行上的统计量.\n\n"
                 "参数:\n"
                 "  times: 各行时间 (数值序列, 非递减; 单位与 window 相同, 不做换算)\n"
                 "  values: 各行数值 (数值序列, 长度不小于 times)\n"
                 "  window: 向前窗口长度\n"
                 "  stat_type: \"sum\", \"mean\", \"count\", \"last\", \"max\", \"min\", \"std\",\n"
                 "      \"skew\", \"median\", \"rank\", \"trend_time\" 或 \"trend_oneton\" (区分大小写)\n"
                 "  include_current: 当前行是否计入自己的窗口 (对 rank 和 trend_oneton 无影响)\n\n"
                 "返回: 与 times 等长的 float 列表; 统计量无定义的行为 NaN.\n"
                 "示例: rolling_window_stat([0, 1, 2, 3, 4], [1, 2, 3, 4, 5], 2.0, \"sum\", True)\n"
                 "      -> [6.0, 9.0, 12.0, 9.0, 5.0]",
                 5, {.name = "times"}, {.name = "values"}, {.name = "window"},
                 {.name = "stat_type"}, {.name = "include_current"}) {
    // Both sequences are copied into vectors here; the check that values is at least as long as
    // times happens inside rolling_window_stat.
    const std::vector<double> times = args.float_seq_arg(0);
    const std::vector<double> values = args.float_seq_arg(1);
    const double window = args.float_arg(2);
    const std::string_view name = args.str_arg(3);
    const bool include_current = args.bool_arg(4);
    if (times.empty()) return make_float_list({});
    const WindowStat stat = parse_stat(name);
    // Stride 1 because the vectors are contiguous; the views point into the locals above, which
    // live until the call returns.
    const View1D<double> t{times.data(), times.size(), 1};
    const View1D<double> v{values.data(), values.size(), 1};
    return make_float_list_sharing_equal_items(
        pandas_ext::rolling_window_stat(t, v, window, stat, include_current));
}
