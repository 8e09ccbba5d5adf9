/*
 * Exposes the three least-squares routines to Python. Each converts x and y as float64 arrays,
 * calls the matching statistics routine, and returns its vector as a float64 array. The converted
 * arguments live only inside an inner block, and the result vector is moved out after that block
 * ends. Shape checks and NaN handling happen in the routines, not here.
 */
#include "frame.hpp"
#include "statistics/least_squares.hpp"

using namespace quelvar;

QUELVAR_FUNCTION(ols,
                 "ols(x, y, calculate_r2=...)\n--\n\n"
                 "带截距的普通最小二乘回归 (正规方程, 不选主元的 LU 分解求解).\n\n"
                 "参数:\n  x: 二维 float64 numpy 数组, n 行 p 列, 每行一个观测\n"
                 "  y: 一维 float64 numpy 数组, 长度 n\n"
                 "  calculate_r2: 为 True (默认) 时在系数后附加 R²\n\n"
                 "返回: float64 数组 [截距, 系数1, ..., 系数p] (及 R²); 奇异时含 NaN 或 inf.\n"
                 "示例: ols(np.array([[1.0], [2.0], [3.0]]), np.array([2.0, 4.0, 6.0]))"
                 " -> array([0., 2., 1.])",
                 2, {.name = "x"}, {.name = "y"},
                 {.name = "calculate_r2", .none_is_omitted = true}) {
    std::vector<double> result;
    {
        const auto x = args.f64_matrix(0);
        const auto y = args.f64_array(1);
        // Omitted or None means true, so the result has p + 2 values; false gives the p + 1
        // coefficients alone.
        const bool calculate_r2 = args.bool_arg(2, true);
        // A y whose length differs from x's row count ends in a fault inside the fit.
        result = statistics::ols(x.view(), y.view(), calculate_r2);
    }
    return make_float64_array(std::move(result));
}

QUELVAR_FUNCTION(ols_predict,
                 "ols_predict(x, y, x_pred)\n--\n\n"
                 "用 x, y 拟合带截距的最小二乘模型, 并对 x_pred 的每一行给出预测值.\n\n"
                 "参数:\n  x: 二维 float64 numpy 数组, n 行 p 列\n"
                 "  y: 一维 float64 numpy 数组, 长度 n\n"
                 "  x_pred: 二维 float64 numpy 数组, r 行 p 列\n\n"
                 "返回: r 个预测值的 float64 数组.\n"
                 "示例: ols_predict(np.array([[1.0], [2.0], [3.0]]), np.array([2.0, 4.0, 6.0]),"
                 " np.array([[4.0], [5.0]])) -> array([ 8., 10.])",
                 3, {.name = "x"}, {.name = "y"}, {.name = "x_pred"}) {
    std::vector<double> result;
    {
        const auto x = args.f64_matrix(0);
        const auto y = args.f64_array(1);
        const auto x_pred = args.f64_matrix(2);
        // The column check on x_pred runs only after the model has been fitted.
        result = statistics::ols_predict(x.view(), y.view(), x_pred.view());
    }
    return make_float64_array(std::move(result));
}

QUELVAR_FUNCTION(ols_residuals,
                 "ols_residuals(x, y)\n--\n\n"
                 "去掉含 NaN 的观测后做带截距的最小二乘拟合, 返回与输入行对齐的残差.\n\n"
                 "参数:\n  x: 二维 float64 numpy 数组, n 行 p 列\n"
                 "  y: 一维 float64 numpy 数组, 长度不小于 n (多余部分忽略)\n\n"
                 "返回: n 个值的 float64 数组; 含 NaN 的行为 NaN.\n"
                 "示例: ols_residuals(np.array([[1.0], [2.0], [np.nan], [4.0]]),"
                 " np.array([1.0, 2.0, 3.0, np.nan])) -> array([ 0.,  0., nan, nan])",
                 2, {.name = "x"}, {.name = "y"}) {
    std::vector<double> result;
    {
        const auto x = args.f64_matrix(0);
        const auto y = args.f64_array(1);
        // Unlike ols, a y longer than x's rows is allowed here; a shorter one is a ValueError.
        result = statistics::ols_residuals(x.view(), y.view());
    }
    return make_float64_array(std::move(result));
}
