#include "time_series/order_gap.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "common/convert.hpp"

namespace quelvar::time_series {
namespace {

// Plain less-than with NaN placed after every number, so that sorting is well defined.
inline bool nan_last_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// The volume of rank `index` in ascending order. Only the value is used, and values that
// compare equal (0.0 and -0.0) classify every row alike, so selecting the rank is the same
// as reading it from a stable sort.
double volume_at_rank(std::vector<double>& volumes, std::int64_t index) {
    const auto nth = volumes.begin() + index;
    std::nth_element(volumes.begin(), nth, volumes.end(), nan_last_less);
    return *nth;
}

struct Thresholds {
    double large, small;
};

// The volumes at the ranks the two quantiles name.
Thresholds volume_thresholds(const View1D<double>& volumes, double large_quantile,
                             double small_quantile) {
    const std::size_t n = volumes.size;
    const auto last = static_cast<std::int64_t>(n - 1);
    const double rows = static_cast<double>(n);
    const std::int64_t large_index =
        std::min(saturating_int64(std::ceil(rows * large_quantile)), last);
    const std::int64_t small_index =
        std::min(saturating_int64(std::floor(rows * small_quantile)), last);
    if (large_index < 0)
        throw_value_error("large_quantile过小: ceil(n * large_quantile)不能小于0");
    if (small_index < 0) throw_value_error("small_quantile不能为负数");
    std::vector<double> ranked(n);
    for (std::size_t k = 0; k < n; ++k) ranked[k] = volumes[k];
    const double large = volume_at_rank(ranked, large_index);
    return {large, volume_at_rank(ranked, small_index)};
}

struct Classes {
    std::vector<std::uint8_t> is_large, is_candidate;
};

Classes classify(const View1D<double>& volumes, Thresholds t, OrderType type) {
    const std::size_t n = volumes.size;
    Classes c{std::vector<std::uint8_t>(n), std::vector<std::uint8_t>(n)};
    for (std::size_t k = 0; k < n; ++k) {
        const double v = volumes[k];
        c.is_large[k] = v >= t.large;
        c.is_candidate[k] = type == OrderType::Mid    ? (t.small < v && v < t.large)
                            : type == OrderType::Full ? v < t.large
                                                      : v <= t.small;
    }
    return c;
}

// The walk of one large row: up to `walk` admitted candidates on each side, then the mean of
// the `average` smallest gaps, or NaN. `gaps` is scratch reused across rows.
double mean_gap(std::size_t i, const double* s, const std::vector<std::int64_t>& flag,
                const Classes& c, const OrderGapOptions& o, std::vector<double>& gaps) {
    const std::size_t n = c.is_large.size();
    // The count reads near_number as unsigned: a negative one never limits it, 0 empties it.
    const std::uint64_t walk = o.near_number >= 2 ? static_cast<std::uint64_t>(o.near_number) : 1;
    const auto average = static_cast<std::uint64_t>(o.near_number);
    const std::int64_t fi = flag[i];
    auto admit = [&](std::size_t j, double d) {
        if (!c.is_candidate[j]) return false;
        if (o.flag_filter == FlagFilter::Same && flag[j] != fi) return false;
        if (o.flag_filter == FlagFilter::Different && flag[j] == fi) return false;
        if (o.exclude_same_time && d == 0.0) return false;  // a NaN gap is kept
        gaps.push_back(std::fabs(d));
        return true;
    };
    gaps.clear();
    std::uint64_t found = 0;
    for (std::size_t j = i; j-- > 0 && found < walk;) found += admit(j, s[i] - s[j]);
    found = 0;
    for (std::size_t j = i + 1; j < n && found < walk; ++j) found += admit(j, s[j] - s[i]);
    if (gaps.empty()) return std::numeric_limits<double>::quiet_NaN();

    // NaN gaps (from NaN timestamps) sort last: they count as the farthest.
    std::sort(gaps.begin(), gaps.end(), nan_last_less);
    const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(gaps.size(), average));
    if (m == 0) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (std::size_t q = 0; q < m; ++q) sum += gaps[q];
    return sum / static_cast<double>(m);
}

}  // namespace

std::vector<double> large_order_time_gaps(View1D<double> volumes, View1D<double> exchtimes,
                                          const OrderGapOptions& o) {
    const std::size_t n = volumes.size;
    if (n == 0) return {};
    if (exchtimes.size != n) throw_value_error("volumes和exchtimes的长度必须一致");
    if (o.flags && o.flags->size != n)
        throw_value_error("flags的长度必须与volumes和exchtimes一致");

    const Classes classes =
        classify(volumes, volume_thresholds(volumes, o.large_quantile, o.small_quantile),
                 o.order_type);
    std::vector<std::int64_t> flag(n, 0);
    if (o.flags)
        for (std::size_t k = 0; k < n; ++k) flag[k] = (*o.flags)[k];
    const Seconds seconds = to_seconds(exchtimes);

    std::vector<double> result(n, std::numeric_limits<double>::quiet_NaN());
    std::vector<double> gaps;  // grows only with what the walks find, never with near_number
    for (std::size_t i = 0; i < n; ++i)
        if (classes.is_large[i]) result[i] = mean_gap(i, seconds.data(), flag, classes, o, gaps);
    return result;
}

}  // namespace quelvar::time_series
