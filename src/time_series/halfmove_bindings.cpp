/*
 * Exposes the two half-move kernels to Python through one shared argument reader. half_move takes
 * times and prices as float64 arrays, a window in seconds and a direction word, hands them to
 * whichever kernel its caller passes, and turns the returned vector into a float list. The two
 * entry points differ only in that kernel pointer.
 */
#include "frame.hpp"
#include "time_series/halfmove.hpp"

using namespace quelvar;

namespace {

using HalfMoveKernel = std::vector<double> (*)(View1D<double>, View1D<double>, double,
                                               time_series::Direction);

// Byte for byte, length included: "pos\0" and "Pos" are neither "pos" nor "neg".
time_series::Direction parse_direction(std::string_view text) {
    if (text == "pos") return time_series::Direction::Up;
    if (text == "neg") return time_series::Direction::Down;
    // Every other text, including the default "ignore", selects Either, so a misspelled direction
    // is not rejected and simply means both directions.
    return time_series::Direction::Either;
}

// Arguments are read by position 0 to 3. The length check between times and prices belongs to the
// kernel, which raises ValueError when prices is the shorter one.
Ref half_move(Args& args, HalfMoveKernel kernel) {
    const auto times = args.f64_array(0);
    const auto prices = args.f64_array(1);
    // A missing time_window becomes 5.0 seconds, the same default the docstrings give.
    const double window = args.float_arg(2, 5.0);
    const auto direction = parse_direction(args.str_arg(3, "ignore"));
    return make_float_list(kernel(times.view(), prices.view(), window, direction));
}

}  // namespace

QUELVAR_FUNCTION(find_half_extreme_time,
                 "find_half_extreme_time(times, prices, time_window=..., direction=...)\n--\n\n"
                 "对每笔成交, 计算价格在其后的时间窗口内走完最大相对涨幅或跌幅一半所需的秒数.\n\n"
                 "参数:\n"
                 "  times: 成交时间戳 (纳秒, float64 数组)\n"
                 "  prices: 成交价格 (float64 数组, 长度不小于 times)\n"
                 "  time_window: 窗口长度, 单位秒 (默认 5.0)\n"
                 "  direction: \"pos\" 只看上涨, \"neg\" 只看下跌, 其他取幅度较大者 (默认 \"ignore\")\n\n"
                 "返回: 与 times 等长的 float 列表; 窗口内价格不变时为 time_window, 指定方向上没有变动时为 NaN.\n"
                 "示例: find_half_extreme_time(np.array([0., 1e9, 2e9, 3e9]),\n"
                 "      np.array([100., 102., 104., 101.]), 5.0) -> [1.0, 1.0, 1.0, 5.0]",
                 2, {.name = "times"}, {.name = "prices"}, {.name = "time_window"}, {.name = "direction"}) {
    // The kernel's name converts to a pointer matching HalfMoveKernel, so no wrapper function is
    // needed.
    return half_move(args, time_series::half_extreme_times);
}

QUELVAR_FUNCTION(find_half_energy_time,
                 "find_half_energy_time(times, prices, time_window=..., direction=...)\n--\n\n"
                 "对每笔成交, 以窗口结束后第一笔成交相对它的价格变动为能量, 计算价格在窗口内首次走完一半所需的秒数.\n\n"
                 "参数:\n"
                 "  times: 成交时间戳 (纳秒, float64 数组)\n"
                 "  prices: 成交价格 (float64 数组, 长度不小于 times)\n"
                 "  time_window: 窗口长度, 单位秒 (默认 5.0)\n"
                 "  direction: \"pos\" 只看上涨, \"neg\" 只看下跌, 其他不限方向 (默认 \"ignore\")\n\n"
                 "返回: 与 times 等长的 float 列表; 没有窗口结束后的成交或能量为 0 时为 0.0,\n"
                 "      方向不符时为 NaN, 窗口内未达到一半时为 time_window.\n"
                 "示例: find_half_energy_time(np.array([0., 1e9, 2e9, 3e9]),\n"
                 "      np.array([100., 102., 104., 101.]), 2.0) -> [1.0, 1.0, 0.0, 0.0]",
                 2, {.name = "times"}, {.name = "prices"}, {.name = "time_window"}, {.name = "direction"}) {
    return half_move(args, time_series::half_energy_times);
}
