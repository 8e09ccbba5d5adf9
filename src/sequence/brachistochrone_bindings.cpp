/*
 * Exposes the cycloid fit to Python: reads the endpoint coordinates, borrows x_series as a float64
 * view, builds a Timeout from the optional limit and returns the y values as a new float64 array.
 */
#include "frame.hpp"
#include "sequence/brachistochrone.hpp"

using namespace quelvar;

QUELVAR_FUNCTION(brachistochrone_curve,
                 "brachistochrone_curve(x1, y1, x2, y2, x_series, timeout_seconds=...)\n--\n\n"
                 "拟合经过两点的摆线 (最速降线), 返回它在给定 x 位置上的 y 值.\n\n"
                 "参数:\n"
                 "  x1, y1, x2, y2: 两个端点的坐标, x 较小者为起点\n"
                 "  x_series: 要求值的 x 位置 (一维 float64 numpy 数组)\n"
                 "  timeout_seconds: 计算时间上限, 单位秒 (默认不限制); 超时抛出 RuntimeError\n\n"
                 "返回: 与 x_series 等长的 float64 数组; 超出两端点 x 范围或求不出曲线参数的位置为 NaN.\n"
                 "      终点高于起点时曲线在起点之上, 否则在起点之下.\n"
                 "示例: brachistochrone_curve(0.0, 0.0, 1.0, -1.0, np.array([0.5, 2.0]))\n"
                 "      -> array([-0.72316461, nan])",
                 5, {.name = "x1"}, {.name = "y1"}, {.name = "x2"}, {.name = "y2"},
                 {.name = "x_series"}, {.name = "timeout_seconds", .none_is_omitted = true}) {
    const double x1 = args.float_arg(0);
    const double y1 = args.float_arg(1);
    const double x2 = args.float_arg(2);
    const double y2 = args.float_arg(3);
    // Declared outside the block so the result outlives the borrow on x_series, which ends with
    // the block.
    Ref result;
    {
        // A failure of the limit, or an exceeded limit, releases the borrow on the way out.
        const auto x_series = args.f64_array(4);
        std::optional<double> limit;
        // A None timeout_seconds counts as omitted, leaving limit empty, which the docstring
        // describes as no limit.
        if (args.has(5)) limit = args.float_arg(5);
        const Timeout timeout(limit);
        result = make_float64_array(sequence::brachistochrone_curve(
            x1, y1, x2, y2, x_series.view(), timeout));
    }
    return result;
}
