/*
 * Exposes the DTW distance as a module function: it reads two numeric sequences, an optional band
 * radius and an optional time limit in seconds, runs the computation under that limit and returns
 * the cost as a float.
 */
#include "frame.hpp"
#include "time_series/dtw.hpp"

using namespace quelvar;

QUELVAR_FUNCTION(dtw_distance,
                 "dtw_distance(s1, s2, radius=..., timeout_seconds=...)\n--\n\n"
                 "计算两个数值序列的动态时间规整 (DTW) 距离, 局部代价为 |a - b|.\n\n"
                 "参数:\n  s1, s2: 数值序列 (list, tuple 或 numpy 数组)\n"
                 "  radius: Sakoe-Chiba 带宽, 只允许 |i - j| <= radius 的对齐 (默认不限制)\n"
                 "  timeout_seconds: 计算时间上限, 单位秒 (默认不限制); 超时抛出 RuntimeError\n\n"
                 "返回: float, 最优规整路径的总代价; 带外终点或一侧为空时为 inf, 两侧都为空时为 0.0.\n"
                 "示例: dtw_distance([1, 2, 3], [2, 2, 2, 3]) -> 1.0",
                 2, {.name = "s1"}, {.name = "s2"}, {.name = "radius", .none_is_omitted = true}, {.name = "timeout_seconds", .none_is_omitted = true}) {
    const std::vector<double> s1 = args.float_seq_arg(0);
    const std::vector<double> s2 = args.float_seq_arg(1);
    std::optional<std::uint64_t> radius;
    // Left empty when the argument is absent, so every cell of the matrix stays reachable.
    if (args.has(2)) radius = args.size_arg(2);
    std::optional<double> limit;
    if (args.has(3)) limit = args.float_arg(3);
    // The clock starts once the arguments are read, so the working rows count against it.
    const Timeout timeout(limit);
    // Empty sequences are passed through unchanged, so dtw_distance decides what they return.
    return make_float(time_series::dtw_distance(s1, s2, radius, timeout));
}
