/*
 * Exposes transfer_entropy to Python. Both series arrive as float sequences copied into vectors, k
 * and c arrive as sizes, and the single double result is returned as a Python float.
 */
#include "frame.hpp"
#include "time_series/transfer_entropy.hpp"

using namespace quelvar;

QUELVAR_FUNCTION(transfer_entropy,
                 "transfer_entropy(x_, y_, k, c)\n--\n\n"
                 "计算源序列 x_ 到 k 步之后的目标序列 y_ 的转移熵. 两个序列各自按秩分为 c 个等频箱\n"
                 "(相等的值按位置先后分箱, 最后一箱包含余下的值), 再对标签对计数求和.\n\n"
                 "参数:\n"
                 "  x_: 源序列 (数值序列)\n"
                 "  y_: 目标序列 (数值序列); k 小于 x_ 的长度时, 长度不得小于 x_\n"
                 "  k: 滞后步数 (非负整数)\n"
                 "  c: 分箱数 (正整数)\n\n"
                 "返回: float; k 不小于 x_ 的长度时为 0.0; 某个源标签从未作为目标标签出现时为 -inf.\n"
                 "示例: transfer_entropy([1, 2, 3, 4], [1, 3, 2, 4], 0, 2) -> -2.0",
                 4, {.name = "x_"}, {.name = "y_"}, {.name = "k"}, {.name = "c"}) {
    const std::vector<double> x = args.float_seq_arg(0);
    const std::vector<double> y = args.float_seq_arg(1);
    const std::uint64_t k = args.size_arg(2);
    // c is not checked here. A c of 0 reaches the kernel, whose rank binning faults on it.
    const std::uint64_t c = args.size_arg(3);
    return make_float(time_series::transfer_entropy(x, y, k, c));
}
