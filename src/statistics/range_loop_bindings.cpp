/*
 * Wraps range_loop as min_range_loop and max_range_loop, which differ only in the maximum flag.
 * The sequence is read as floats and allow_equal defaults to true.
 */
#include "frame.hpp"
#include "statistics/range_loop.hpp"

using namespace quelvar;

QUELVAR_FUNCTION(min_range_loop,
                 "min_range_loop(s, allow_equal=...)\n--\n\n"
                 "计算每个位置向前连续多少个元素内它是最小值.\n\n"
                 "参数:\n  s: 数值序列 (list, tuple 或 numpy 数组)\n"
                 "  allow_equal: 为 True 时相等的前序元素计入区间 (默认 True)\n\n"
                 "返回: 与 s 等长的 int 列表, 每项在 1 到 位置+1 之间.\n"
                 "示例: min_range_loop([3, 1, 2]) -> [1, 2, 1]",
                 1, {.name = "s"}, {.name = "allow_equal"}) {
    auto s = args.float_seq_arg(0);
    const bool allow_equal = args.bool_arg(1, true);
    // maximum = false selects the minimum scan. Example [3, 1, 2]: 3 gives 1; 1 pops 3 and gives
    // 2; 2 stops at 1 and gives 2 - 1 = 1.
    return make_int_list(statistics::range_loop(s, allow_equal, false));
}

QUELVAR_FUNCTION(max_range_loop,
                 "max_range_loop(s, allow_equal=...)\n--\n\n"
                 "计算每个位置向前连续多少个元素内它是最大值.\n\n"
                 "参数:\n  s: 数值序列 (list, tuple 或 numpy 数组)\n"
                 "  allow_equal: 为 True 时相等的前序元素计入区间 (默认 True)\n\n"
                 "返回: 与 s 等长的 int 列表, 每项在 1 到 位置+1 之间.\n"
                 "示例: max_range_loop([1, 2, 3, 2, 1]) -> [1, 2, 3, 1, 1]",
                 1, {.name = "s"}, {.name = "allow_equal"}) {
    auto s = args.float_seq_arg(0);
    const bool allow_equal = args.bool_arg(1, true);
    // maximum = true selects the maximum scan with the same allow_equal rule.
    return make_int_list(statistics::range_loop(s, allow_equal, true));
}
