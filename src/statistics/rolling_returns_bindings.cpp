/*
 * Exposes three Python functions that give, for each price, a dispersion of log returns sampled
 * over a trailing window. Each one only chooses the measure and the default for min_periods, then
 * hands off to `rolling`. That helper converts the price array and the size arguments, calls
 * statistics::rolling_dispersion, and wraps the returned vector as a float64 array with one value
 * per input price.
 */
#include "frame.hpp"
#include "statistics/rolling_returns.hpp"

using namespace quelvar;

namespace {

// `default_min_periods` is what the caller gets when argument 3 is left out. It is 2 for
// volatility and CV and 3 for QCV.
Ref rolling(Args& args, statistics::Dispersion measure, std::uint64_t default_min_periods) {
    Ref result;
    {
        const auto prices = args.f64_array(0);
        const std::uint64_t lookback = args.size_arg(1);
        const std::uint64_t interval = args.size_arg(2);
        // Because min_periods is registered with none_is_omitted, passing None takes this default
        // as well. An explicit 0 is passed on to mean no minimum.
        const std::uint64_t min_periods = args.size_arg(3, default_min_periods);
        // An interval of 0 is not checked here. rolling_dispersion itself raises ValueError for
        // it.
        result = make_float64_array(statistics::rolling_dispersion(
            prices.view(), lookback, interval, min_periods, measure));
    }
    return result;
}

}  // namespace

// Trace of the docstring example with prices [1, 2, 8], lookback 3 and interval 1. Positions 0 and
// 1 have no full window, so they are NaN. At position 2 the returns are ln 2 ≈ 0.693 and ln 4 ≈
// 1.386, with mean ≈ 1.040. Each return deviates from the mean by ≈ 0.347, so the population
// standard deviation is ≈ 0.34657.
QUELVAR_FUNCTION(rolling_volatility,
                 "rolling_volatility(prices, lookback, interval, min_periods=...)\n--\n\n"
                 "滚动波动率: 每个位置取最近 lookback 个价格, 从最早的一个起每隔 interval 个取样,\n"
                 "计算相邻样本的对数收益率 ln(后/前) 的总体标准差.\n\n"
                 "参数:\n"
                 "  prices: 价格 (一维 float64 numpy 数组)\n"
                 "  lookback: 窗口长度 (含当前位置)\n"
                 "  interval: 取样间隔, 必须大于 0\n"
                 "  min_periods: 最少样本数 (默认 2; None 同默认; 0 表示不限)\n\n"
                 "返回: 与 prices 等长的 float64 数组; 窗口未满或样本不足处为 NaN,\n"
                 "      方差不为正 (含 NaN) 时为 0.0.\n"
                 "示例: rolling_volatility(np.array([1.0, 2.0, 8.0]), 3, 1)\n"
                 "      -> array([nan, nan, 0.34657359])",
                 3, {.name = "prices"}, {.name = "lookback"}, {.name = "interval"},
                 {.name = "min_periods", .none_is_omitted = true}) {
    return rolling(args, statistics::Dispersion::Volatility, 2);
}

// With the same example, the standard deviation 0.5·ln 2 divided by the mean 1.5·ln 2 gives 1/3.
QUELVAR_FUNCTION(rolling_cv,
                 "rolling_cv(values, lookback, interval, min_periods=...)\n--\n\n"
                 "滚动变异系数: 取样与 rolling_volatility 相同, 结果为对数收益率的总体标准差除以其均值的绝对值.\n\n"
                 "参数:\n"
                 "  values: 价格 (一维 float64 numpy 数组)\n"
                 "  lookback: 窗口长度 (含当前位置)\n"
                 "  interval: 取样间隔, 必须大于 0\n"
                 "  min_periods: 最少样本数 (默认 2; None 同默认; 0 表示不限)\n\n"
                 "返回: 与 values 等长的 float64 数组; 窗口未满, 样本不足或均值绝对值小于机器精度处为 NaN,\n"
                 "      方差不为正 (含 NaN) 时为 0.0.\n"
                 "示例: rolling_cv(np.array([1.0, 2.0, 8.0]), 3, 1)\n"
                 "      -> array([nan, nan, 0.33333333])",
                 3, {.name = "values"}, {.name = "lookback"}, {.name = "interval"},
                 {.name = "min_periods", .none_is_omitted = true}) {
    return rolling(args, statistics::Dispersion::Cv, 2);
}

// This measure uses medians and quartiles of the returns instead of moments, and its default
// minimum is 3 rather than 2.
QUELVAR_FUNCTION(rolling_qcv,
                 "rolling_qcv(values, lookback, interval, min_periods=...)\n--\n\n"
                 "滚动四分位变异系数: 取样与 rolling_volatility 相同, 结果为对数收益率的四分位距除以其中位数的绝对值.\n\n"
                 "参数:\n"
                 "  values: 价格 (一维 float64 numpy 数组)\n"
                 "  lookback: 窗口长度 (含当前位置)\n"
                 "  interval: 取样间隔, 必须大于 0\n"
                 "  min_periods: 最少样本数 (默认 3; None 同默认; 0 表示不限)\n\n"
                 "返回: 与 values 等长的 float64 数组; 窗口未满, 样本不足, 只有一个样本,\n"
                 "      中位数绝对值小于机器精度或四分位距为负或 NaN 处为 NaN. NaN 收益率排在所有数之后.\n"
                 "示例: rolling_qcv(np.array([1.0, 2.0, 8.0]), 3, 1)\n"
                 "      -> array([nan, nan, 0.66666667])",
                 3, {.name = "values"}, {.name = "lookback"}, {.name = "interval"},
                 {.name = "min_periods", .none_is_omitted = true}) {
    return rolling(args, statistics::Dispersion::Qcv, 3);
}
