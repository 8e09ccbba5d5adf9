/*
 * Exposes large_order_time_gaps to Python. The entry point reads its nine positional arguments
 * into an OrderGapOptions and turns the order_type and flag_filter words into enums, using a
 * default for any unknown word. It attaches the optional flags array only when the caller gave
 * one, and returns the kernel's vector as a float list.
 */
#include <optional>

#include "frame.hpp"
#include "time_series/order_gap.hpp"

using namespace quelvar;

namespace {

// Texts compare byte for byte, length included; anything else is the default.
time_series::OrderType parse_order_type(std::string_view text) {
    if (text == "mid") return time_series::OrderType::Mid;
    if (text == "full") return time_series::OrderType::Full;
    // Any other text, including "small", gives Small, so a typo falls back to small-order
    // candidates.
    return time_series::OrderType::Small;
}

time_series::FlagFilter parse_flag_filter(std::string_view text) {
    if (text == "same") return time_series::FlagFilter::Same;
    if (text == "diff") return time_series::FlagFilter::Different;
    // The default "ignore" and any unknown text give Any, which means flags are not compared.
    return time_series::FlagFilter::Any;
}

}  // namespace

QUELVAR_FUNCTION(calculate_large_order_nearby_small_order_time_gap,
                 "calculate_large_order_nearby_small_order_time_gap(volumes, exchtimes, "
                 "large_quantile, small_quantile, near_number, exclude_same_time=..., "
                 "order_type=..., flags=..., flag_filter=...)\n--\n\n"
                 "按成交量分位数划分大单与候选单, 计算每个大单与其前后最近的候选单之间的平均时间间隔 (秒).\n\n"
                 "参数:\n"
                 "  volumes: 成交量 (float64 数组)\n"
                 "  exchtimes: 成交时间戳 (纳秒, float64 数组, 与 volumes 等长)\n"
                 "  large_quantile: 大单分位数, 成交量不低于该分位数的为大单\n"
                 "  small_quantile: 小单分位数\n"
                 "  near_number: 每侧最多取的候选单数, 也是参与平均的最小间隔个数\n"
                 "  exclude_same_time: 为 True 时跳过与大单同一时刻的候选单 (默认 False)\n"
                 "  order_type: \"small\" 小单, \"mid\" 介于两分位数之间, \"full\" 所有非大单 (默认 \"small\")\n"
                 "  flags: 成交标志 (int64 数组, 可省略, 省略时视为全 0)\n"
                 "  flag_filter: \"same\" 只取同标志, \"diff\" 只取不同标志, 其他不限 (默认 \"ignore\")\n\n"
                 "返回: 与 volumes 等长的 float 列表, 非大单或找不到候选单的位置为 NaN.\n"
                 "示例: calculate_large_order_nearby_small_order_time_gap(\n"
                 "      np.array([1., 100., 2., 3., 100., 1., 2.]),\n"
                 "      np.array([0., 1., 2., 3., 4., 6., 7.]) * 1e9, 0.8, 0.5, 2)\n"
                 "      -> [nan, 1.0, nan, nan, 2.0, nan, nan]",
                 5, {.name = "volumes"}, {.name = "exchtimes"}, {.name = "large_quantile"}, {.name = "small_quantile"},
                 {.name = "near_number"}, {.name = "exclude_same_time"}, {.name = "order_type"}, {.name = "flags", .none_is_omitted = true},
                 {.name = "flag_filter"}) {
    const auto volumes = args.f64_array(0);
    const auto exchtimes = args.f64_array(1);
    time_series::OrderGapOptions options;
    options.large_quantile = args.float_arg(2);
    options.small_quantile = args.float_arg(3);
    // Passed through as given. In mean_gap, 0 leaves every large row NaN, and a negative value
    // averages every gap found within a one-candidate walk on each side.
    options.near_number = args.int64_arg(4);
    options.exclude_same_time = args.bool_arg(5, false);
    options.order_type = parse_order_type(args.str_arg(6, "small"));
    std::optional<ArrayArg<std::int64_t>> flags;
    // The array is kept in this local so that the view placed in options below refers to an object
    // still alive while the kernel runs. Without flags, options.flags stays empty and every flag
    // counts as 0.
    if (args.has(7)) flags.emplace(args.i64_array(7));
    options.flag_filter = parse_flag_filter(args.str_arg(8, "ignore"));
    if (flags) options.flags = flags->view();
    return make_float_list(
        time_series::large_order_time_gaps(volumes.view(), exchtimes.view(), options));
}
