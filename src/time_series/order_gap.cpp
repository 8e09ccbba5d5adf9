#include "time_series/order_gap.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace quelvar::time_series {
namespace {

// Plain less-than with NaN placed after every number, so that sorting is well defined.
inline bool nan_last_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// Float64 to int64 with saturation; NaN gives 0.
std::int64_t saturating_int64(double x) {
    constexpr double two63 = 9223372036854775808.0;
    if (std::isnan(x)) return 0;
    if (x >= two63) return std::numeric_limits<std::int64_t>::max();
    if (x <= -two63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// The volume of rank `index` in ascending order. Only the value is used, and values that
// compare equal (0.0 and -0.0) classify every row alike, so selecting the rank is the same
// as reading it from a stable sort.
double volume_at_rank(std::vector<double>& volumes, std::int64_t index) {
    const auto nth = volumes.begin() + index;
    std::nth_element(volumes.begin(), nth, volumes.end(), nan_last_less);
    return *nth;
}

enum class FlagFilter { Any, Same, Different };

}  // namespace

std::vector<double> large_order_time_gaps(View1D<double> volumes, View1D<double> exchtimes,
                                          const OrderGapOptions& o) {
    const std::size_t n = volumes.size;
    if (n == 0) return {};
    if (exchtimes.size != n) throw_value_error("volumes和exchtimes的长度必须一致");
    if (o.flags && o.flags->size != n)
        throw_value_error("flags的长度必须与volumes和exchtimes一致");

    const auto last = static_cast<std::int64_t>(n - 1);
    const double rows = static_cast<double>(n);
    const std::int64_t large_index =
        std::min(saturating_int64(std::ceil(rows * o.large_quantile)), last);
    const std::int64_t small_index =
        std::min(saturating_int64(std::floor(rows * o.small_quantile)), last);
    if (large_index < 0)
        throw_value_error("large_quantile过小: ceil(n * large_quantile)不能小于0");
    if (small_index < 0) throw_value_error("small_quantile不能为负数");

    std::vector<std::int64_t> flag(n, 0);
    if (o.flags)
        for (std::size_t k = 0; k < n; ++k) flag[k] = (*o.flags)[k];
    std::vector<double> s(n);
    for (std::size_t k = 0; k < n; ++k) s[k] = exchtimes[k] / 1e9;

    std::vector<double> ranked(n);
    for (std::size_t k = 0; k < n; ++k) ranked[k] = volumes[k];
    const double large = volume_at_rank(ranked, large_index);
    const double small = volume_at_rank(ranked, small_index);
    ranked = {};

    const bool mid = o.order_type == "mid";
    const bool full = o.order_type == "full";
    std::vector<std::uint8_t> is_large(n), is_candidate(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double v = volumes[k];
        is_large[k] = v >= large;
        is_candidate[k] = mid ? (small < v && v < large) : full ? v < large : v <= small;
    }
    const FlagFilter filter = o.flag_filter == "same"   ? FlagFilter::Same
                              : o.flag_filter == "diff" ? FlagFilter::Different
                                                        : FlagFilter::Any;

    // Each side collects up to `walk` gaps; the mean takes the `average` smallest. The
    // count reads near_number as unsigned: a negative one never limits it, 0 empties it.
    const std::uint64_t walk = o.near_number >= 2 ? static_cast<std::uint64_t>(o.near_number) : 1;
    const auto average = static_cast<std::uint64_t>(o.near_number);

    std::vector<double> result(n, std::numeric_limits<double>::quiet_NaN());
    std::vector<double> gaps;  // grows only with what the walks find, never with near_number
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_large[i]) continue;
        const std::int64_t fi = flag[i];
        auto admit = [&](std::size_t j, double d) {
            if (!is_candidate[j]) return false;
            if (filter == FlagFilter::Same && flag[j] != fi) return false;
            if (filter == FlagFilter::Different && flag[j] == fi) return false;
            if (o.exclude_same_time && d == 0.0) return false;  // a NaN gap is kept
            gaps.push_back(std::fabs(d));
            return true;
        };
        gaps.clear();
        std::uint64_t found = 0;
        for (std::size_t j = i; j-- > 0 && found < walk;) found += admit(j, s[i] - s[j]);
        found = 0;
        for (std::size_t j = i + 1; j < n && found < walk; ++j) found += admit(j, s[j] - s[i]);
        if (gaps.empty()) continue;

        // NaN gaps (from NaN timestamps) sort last: they count as the farthest.
        std::sort(gaps.begin(), gaps.end(), nan_last_less);
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(gaps.size(), average));
        if (m == 0) continue;
        double sum = 0.0;
        for (std::size_t q = 0; q < m; ++q) sum += gaps[q];
        result[i] = sum / static_cast<double>(m);
    }
    return result;
}

}  // namespace quelvar::time_series
