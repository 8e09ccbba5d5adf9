/*
 * Exposes the column-wise correlation to Python: two matrices plus optional axis and drop_na,
 * checked here before the work is handed to the statistics routine.
 */
#include "frame.hpp"
#include "statistics/corrwith.hpp"

using namespace quelvar;

QUELVAR_FUNCTION(dataframe_corrwith,
                 "dataframe_corrwith(df1, df2, axis=..., drop_na=...)\n--\n\n"
                 "逐列计算两个矩阵对应列的皮尔逊相关系数, 各列在默认线程池上并行计算.\n\n"
                 "参数:\n  df1, df2: 二维 float64 numpy 数组, 行数必须相同; 只比较前 min(列数) 列\n"
                 "  axis: 只支持 0 (默认)\n"
                 "  drop_na: 为 True (默认) 时略去任一值为 NaN 的行; 为 False 时这样的列结果为 NaN\n\n"
                 "返回: 每列一个相关系数的 float64 数组; 有效行少于 2 或某列为常数时为 NaN.\n"
                 "示例: dataframe_corrwith(np.array([[1.0, 1.0], [2.0, 5.0], [3.0, 2.0]]),"
                 " np.array([[2.0, 1.0], [4.0, 5.0], [6.0, 2.0]])) -> array([1., 1.])",
                 2, {.name = "df1"}, {.name = "df2"}, {.name = "axis", .none_is_omitted = true},
                 {.name = "drop_na", .none_is_omitted = true}) {
    std::vector<double> result;
    {
        const auto df1 = args.f64_matrix(0);
        const auto df2 = args.f64_matrix(1);
        // Omitted or None gives 0; the check below runs only after both matrices have converted.
        const std::int32_t axis = args.int32_arg(2, 0);
        const bool drop_na = args.bool_arg(3, true);
        // Any axis but 0 is rejected before any column is correlated.
        if (axis != 0) throw_value_error("当前仅支持按列计算相关系数(axis=0)");
        // Row-count mismatch and column truncation to the smaller width are handled inside the
        // routine.
        result = statistics::dataframe_corrwith(df1.view(), df2.view(), drop_na);
    }
    return make_float64_array(std::move(result));
}
