#include "pandas_ext/window_stat.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "common/cpu.hpp"
#include "common/window.hpp"

namespace quelvar::pandas_ext {
namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

struct Series {
    const double* t;
    const double* v;
    std::size_t n;
    double w;
};

// How a statistic's window moves when the current row is left out of it.
struct Rules {
    std::size_t skip = 0;           // the window's first row is i + skip
    bool clear_when_fresh = false;  // a scan that starts afresh starts from an empty state
    bool leave_after_scan = false;  // the row that became current leaves after the new rows came
};

// One forward pass. `st` takes rows, lets them leave and evaluates: only a row that was
// taken (below the previous end) can leave.
template <class Stat>
void forward_scan(const Series& s, const Rules& rules, Stat& st, double* out) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.n; ++i) {
        const std::size_t first = i + rules.skip;
        const bool fresh = end <= first;
        const bool leaving = first > 0 && first - 1 < end;
        if (rules.clear_when_fresh && fresh)
            st.clear();
        else if (leaving && !rules.leave_after_scan)
            st.leave(first - 1);
        auto take = [&](std::size_t j) { st.take(j); };
        if constexpr (Stat::sum_first) {
            const double reach = s.t[i] + s.w;
            end = extend_window(end, first, s.n, [&](std::size_t j) { return reach >= s.t[j]; },
                                take);
        } else {
            const double ti = s.t[i];
            end = extend_window(end, first, s.n,
                                [&](std::size_t j) { return s.w >= s.t[j] - ti; }, take);
        }
        if (leaving && rules.leave_after_scan && !fresh) st.leave(first - 1);
        out[i] = st.value(i, first, end);
    }
}

// Running sums of v, v², v³ (up to `Powers`) and, with `Times`, of t, t², t·v. They are
// updated, never recomputed, so they keep the rounding of every step and a NaN for good.
template <int Powers, bool Times>
struct Sums {
    static constexpr bool sum_first = false;
    const Series& s;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, t1 = 0.0, t2 = 0.0, tv = 0.0;

    explicit Sums(const Series& series) : s(series) {}
    void take(std::size_t j) { add(j, 1.0); }
    void leave(std::size_t j) { add(j, -1.0); }
    void clear() { s1 = s2 = s3 = t1 = t2 = tv = 0.0; }

private:
    // sign * x is exact, so adding it is the subtraction itself.
    void add(std::size_t j, double sign) {
        const double v = s.v[j];
        s1 += sign * v;
        if constexpr (Powers >= 2) s2 += sign * (v * v);
        if constexpr (Powers >= 3) s3 += sign * ((v * v) * v);
        if constexpr (Times) {
            const double t = s.t[j];
            t1 += sign * t;
            t2 += sign * (t * t);
            tv += sign * (t * v);
        }
    }
};

struct Stateless {
    static constexpr bool sum_first = false;
    void take(std::size_t) {}
    void leave(std::size_t) {}
    void clear() {}
};

struct Sum : Sums<1, false> {
    bool with_current;
    Sum(const Series& series, bool include) : Sums(series), with_current(include) {}
    double value(std::size_t i, std::size_t first, std::size_t end) const {
        if (end <= first) return nan_v;
        return with_current ? s1 : s1 - s.v[i];
    }
};

struct Mean : Sums<1, false> {
    bool with_current;
    Mean(const Series& series, bool include) : Sums(series), with_current(include) {}
    double value(std::size_t i, std::size_t first, std::size_t end) const {
        if (end <= first) return nan_v;
        const double c = static_cast<double>(end - first);
        if (with_current) return s1 / c;
        return end - first == 1 ? nan_v : (s1 - s.v[i]) / (c - 1.0);
    }
};

struct Count : Stateless {
    bool with_current;
    explicit Count(bool include) : with_current(include) {}
    double value(std::size_t, std::size_t first, std::size_t end) const {
        if (end <= first) return nan_v;
        const double c = static_cast<double>(end - first);
        return with_current ? c : c - 1.0;
    }
};

struct Last : Stateless {
    const double* v;
    explicit Last(const double* values) : v(values) {}
    double value(std::size_t, std::size_t first, std::size_t end) const {
        return end > first ? v[end - 1] : nan_v;
    }
};

template <class Replaces>
struct Extreme {
    static constexpr bool sum_first = false;
    const double* v;
    WindowExtreme<double, Replaces> queue;
    Extreme(const double* values, std::size_t n) : v(values), queue(values, n) {}
    void take(std::size_t j) { queue.push(j); }
    void leave(std::size_t) {}
    void clear() {}
    double value(std::size_t, std::size_t first, std::size_t) {
        return queue.drop_before(first) ? v[queue.front()] : nan_v;
    }
};

struct Std : Sums<2, false> {
    using Sums::Sums;
    double value(std::size_t, std::size_t first, std::size_t end) const {
        if (end - first <= 1) return nan_v;
        const double c = static_cast<double>(end - first);
        const double var = (s2 - (s1 / c) * s1) / (c - 1.0);
        return var > 0 ? std::sqrt(var) : nan_v;
    }
};

struct Skew : Sums<3, false> {
    static constexpr bool sum_first = true;  // its in-window test is t[i] + window >= t[j]
    using Sums::Sums;
    double value(std::size_t, std::size_t first, std::size_t end) const {
        if (end - first <= 2) return nan_v;
        const double c = static_cast<double>(end - first);
        const double m = s1 / c;
        const double var = ((s2 - (m + m) * s1) + (m * m) * c) / c;
        if (!(var > 0)) return nan_v;
        const double sd = std::sqrt(var);
        return ((((m * m) * 3.0) * s1 + (s3 - (m * 3.0) * s2)) - ((m * m) * c) * m) / c /
               ((sd * sd) * sd);
    }
};

struct TrendTime : Sums<2, true> {
    using Sums::Sums;
    double value(std::size_t, std::size_t first, std::size_t end) const {
        if (end - first <= 1) return nan_v;
        const double c = static_cast<double>(end - first);
        const double sxx = t2 - (t1 * t1) / c;
        const double syy = s2 - (s1 * s1) / c;
        if (!(sxx > 0 && syy > 0)) return nan_v;
        const double sxy = tv - (s1 * t1) / c;
        return sxy / (std::sqrt(syy) * std::sqrt(sxx));
    }
};

// Values in ascending order, room for every row. Any comparison with NaN counts as equal,
// so a NaN settles wherever the search ends.
class SortedValues {
public:
    explicit SortedValues(std::size_t capacity)
        : a_(std::make_unique_for_overwrite<double[]>(capacity)) {}

    struct Found {
        std::size_t pos;
        bool equal;
    };
    Found search(double x) const {
        if (size_ == 0) return {0, false};
        std::size_t base = 0, size = size_;
        while (size > 1) {
            const std::size_t half = size / 2;
            const std::size_t mid = base + half;
            base = a_[mid] > x ? base : mid;
            size -= half;
        }
        const double b = a_[base];
        if (!(b < x) && !(b > x)) return {base, true};
        return {b < x ? base + 1 : base, false};
    }
    void insert(double x) {
        const std::size_t p = search(x).pos;
        std::memmove(&a_[p + 1], &a_[p], (size_ - p) * sizeof(double));
        a_[p] = x;
        ++size_;
    }
    // Removes an entry equal to x where the search for x ends, if there is one there.
    void remove(double x) {
        const Found f = search(x);
        if (!f.equal) return;
        std::memmove(&a_[f.pos], &a_[f.pos + 1], (size_ - f.pos - 1) * sizeof(double));
        --size_;
    }
    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    double operator[](std::size_t k) const { return a_[k]; }

private:
    std::unique_ptr<double[]> a_;
    std::size_t size_ = 0;
};

struct Ordered {
    static constexpr bool sum_first = false;
    const double* v;
    SortedValues list;
    Ordered(const double* values, std::size_t n) : v(values), list(n) {}
    void take(std::size_t j) { list.insert(v[j]); }
    void leave(std::size_t j) { list.remove(v[j]); }
    void clear() { list.clear(); }
};

struct Median : Ordered {
    using Ordered::Ordered;
    double value(std::size_t, std::size_t, std::size_t) const {
        const std::size_t c = list.size();
        if (c == 0) return nan_v;
        if (c % 2 == 1) return list[c / 2];
        return (list[c / 2 - 1] + list[c / 2]) * 0.5;
    }
};

// The last entry of the run that `inside` accepts, walking from `from` by `dir` (+1 or -1)
// within [0, size). The walk the rule writes stops at the first entry refused; when the
// entries accepted form one unbroken run, galloping then halving finds the same entry in
// O(log run) steps.
template <class Inside>
std::size_t run_end(const SortedValues& list, std::size_t from, std::ptrdiff_t dir, bool run,
                    Inside inside) {
    const auto size = static_cast<std::ptrdiff_t>(list.size());
    auto at = [&](std::ptrdiff_t k) { return list[static_cast<std::size_t>(k)]; };
    auto k = static_cast<std::ptrdiff_t>(from);
    if (!run) {
        while (k + dir >= 0 && k + dir < size && inside(at(k + dir))) k += dir;
        return static_cast<std::size_t>(k);
    }
    std::ptrdiff_t step = 1, out = k;  // `k` accepted (or the start), `out` past the run
    for (;;) {
        out = std::clamp<std::ptrdiff_t>(k + step * dir, -1, size);
        if (out < 0 || out >= size || !inside(at(out))) break;
        k = out;
        step *= 2;
    }
    while ((out - k) * dir > 1) {
        const std::ptrdiff_t mid = k + (out - k) / 2;
        if (inside(at(mid)))
            k = mid;
        else
            out = mid;
    }
    return static_cast<std::size_t>(k);
}

struct Rank : Ordered {
    // Without NaN the list is ascending and |entry - x| grows away from x on either side (an
    // infinite x has no ties at all), so the ties of x form one run around it.
    bool ties_in_one_run;
    Rank(const double* values, std::size_t n, bool no_nan)
        : Ordered(values, n), ties_in_one_run(no_nan) {}

    double value(std::size_t i, std::size_t first, std::size_t end) const {
        if (end - first <= 1) return nan_v;
        const double c1 = static_cast<double>(end - first - 1);
        const double x = v[i];
        const SortedValues::Found f = list.search(x);
        if (!f.equal) {
            // Without the value there may be no entry at pos; it is not read then.
            const bool above = f.pos < list.size() && x > list[f.pos];
            return static_cast<double>(f.pos + (above ? 1 : 0)) / c1;
        }
        auto tie = [x](double y) { return std::fabs(y - x) < 1e-10; };
        const std::size_t lo = run_end(list, f.pos, -1, ties_in_one_run, tie);
        const std::size_t hi = run_end(list, f.pos, +1, ties_in_one_run, tie);
        return (static_cast<double>(lo + hi) * 0.5) / c1;
    }
};

// For long windows without NaN: the list's entries are then a plain multiset, ascending, so
// counts per distinct value give every entry and position the list would, in O(log U) per
// step instead of shifting c entries. Distinct means by ==, which merges -0.0 and 0.0.
struct DistinctValues {
    std::vector<double> values;      // ascending
    std::vector<std::uint32_t> key;  // per row, its value's index in `values`

    DistinctValues(const double* v, std::size_t n) : values(v, v + n), key(n) {
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        for (std::size_t j = 0; j < n; ++j)
            key[j] = static_cast<std::uint32_t>(
                std::lower_bound(values.begin(), values.end(), v[j]) - values.begin());
    }
};

// How many entries of each distinct value a window holds (a Fenwick tree).
class DistinctCounts {
public:
    explicit DistinctCounts(std::size_t size) : tree_(size + 1, 0), top_(std::bit_floor(size)) {}

    void add(std::size_t k, std::int32_t d) {
        for (++k; k < tree_.size(); k += k & (~k + 1)) tree_[k] += d;
    }
    // Entries whose key is below k.
    std::size_t below(std::size_t k) const {
        std::int64_t sum = 0;
        for (; k > 0; k &= k - 1) sum += tree_[k];
        return static_cast<std::size_t>(sum);
    }
    // The key of the entry at position r (from 0) in ascending order.
    std::size_t at(std::size_t r) const {
        std::size_t pos = 0;
        auto rest = static_cast<std::int64_t>(r);
        for (std::size_t step = top_; step > 0; step >>= 1)
            if (pos + step < tree_.size() && tree_[pos + step] <= rest) {
                pos += step;
                rest -= tree_[pos];
            }
        return pos;
    }

private:
    std::vector<std::int32_t> tree_;
    std::size_t top_;
};

// Rows enter at the back and leave from the front, so the rows held are one range.
struct Counted {
    static constexpr bool sum_first = false;
    const double* v;
    const DistinctValues d;
    DistinctCounts counts;
    std::size_t from = 0, to = 0;  // rows held

    Counted(const double* values, std::size_t n)
        : v(values), d(values, n), counts(d.values.size()) {}
    void take(std::size_t j) {
        if (from == to) from = j;
        to = j + 1;
        counts.add(d.key[j], 1);
    }
    void leave(std::size_t j) {
        counts.add(d.key[j], -1);
        from = j + 1;
    }
    void clear() {
        while (from < to) leave(from);
    }
    double entry(std::size_t r) const { return d.values[counts.at(r)]; }
};

struct CountedMedian : Counted {
    using Counted::Counted;
    double value(std::size_t, std::size_t, std::size_t) const {
        const std::size_t c = to - from;
        if (c == 0) return nan_v;
        if (c % 2 == 1) return entry(c / 2);
        return (entry(c / 2 - 1) + entry(c / 2)) * 0.5;
    }
};

struct CountedRank : Counted {
    // Per distinct value, the first and last distinct value within the tie distance: the
    // ties of a finite value are one run of the ascending values.
    std::vector<std::uint32_t> tie_lo, tie_hi;

    CountedRank(const double* values, std::size_t n)
        : Counted(values, n), tie_lo(d.values.size()), tie_hi(d.values.size()) {
        const auto& u = d.values;
        for (std::size_t k = 0; k < u.size(); ++k) {
            const double x = u[k];
            auto tie = [x](double y) { return std::fabs(y - x) < 1e-10; };
            tie_lo[k] = static_cast<std::uint32_t>(
                std::partition_point(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(k),
                                     [&](double y) { return !tie(y); }) - u.begin());
            tie_hi[k] = static_cast<std::uint32_t>(
                std::partition_point(u.begin() + static_cast<std::ptrdiff_t>(k) + 1, u.end(), tie) -
                u.begin() - 1);
        }
    }

    double value(std::size_t i, std::size_t first, std::size_t end) const {
        if (end - first <= 1) return nan_v;
        const double c1 = static_cast<double>(end - first - 1);
        const std::size_t k = d.key[i];
        const std::size_t below = counts.below(k);
        const std::size_t last = counts.below(k + 1);  // one past the entries equal to v[i]
        if (last == below) return static_cast<double>(below) / c1;
        if (!(std::fabs(v[i]) <= DBL_MAX))  // |inf - inf| is NaN: an infinity has no ties
            return (static_cast<double>(2 * (last - 1)) * 0.5) / c1;
        const std::size_t lo = counts.below(tie_lo[k]);
        const std::size_t hi = counts.below(tie_hi[k] + std::size_t{1}) - 1;
        return (static_cast<double>(lo + hi) * 0.5) / c1;
    }
};

bool has_zero(const Series& s, bool negative) {
    return std::any_of(s.v, s.v + s.n,
                       [=](double x) { return x == 0.0 && std::signbit(x) == negative; });
}

// The mean number of rows per window, from the window ends alone.
double mean_window_rows(const Series& s, std::size_t skip) {
    std::size_t end = 0, rows = 0;
    for (std::size_t i = 0; i < s.n; ++i) {
        const double ti = s.t[i];
        end = extend_window(end, i + skip, s.n, [&](std::size_t j) { return s.w >= s.t[j] - ti; },
                            [](std::size_t) {});
        rows += end - (i + skip);
    }
    return static_cast<double>(rows) / static_cast<double>(s.n);
}

// Shifting c entries per step costs more than sorting the values once from about here on.
constexpr double counted_from_rows = 128.0;

// "trend_oneton" forms its sums afresh for every row, in row order, over the rows from i on.
double oneton_value(double s1, double s2, double sk, std::size_t count) {
    if (count <= 1) return nan_v;
    const double c = static_cast<double>(count);
    const double d = (c * c - 1.0) / 12.0;
    if (!(d > 0)) return nan_v;
    const double m = s1 / c;
    const double ss = s2 - (m * c) * m;
    if (!(ss > 0)) return nan_v;
    return (sk + (((c + 1.0) * -0.5) * c) * m) / (std::sqrt(ss) * std::sqrt(d));
}

void oneton_row(const Series& s, std::size_t i, double* out) {
    const double ti = s.t[i];
    double s1 = 0.0, s2 = 0.0, sk = 0.0, k = 0.0;
    std::size_t j = i;
    for (; j < s.n && s.w >= s.t[j] - ti; ++j) {
        const double v = s.v[j];
        k += 1.0;
        s1 += v;
        s2 += v * v;
        sk += k * v;
    }
    out[i] = oneton_value(s1, s2, sk, j - i);
}

// Finite, non-decreasing times: then t[j] - t[i] grows with j and shrinks with i (rounding is
// monotone), so the rows that pass from i on are a prefix whose end never moves back.
bool ordered_times(const Series& s) {
    for (std::size_t k = 0; k < s.n; ++k)
        if (!(std::fabs(s.t[k]) <= DBL_MAX) || (k > 0 && !(s.t[k - 1] <= s.t[k]))) return false;
    return true;
}

// Eight rows side by side, one per lane, each lane adding its own window's terms in row
// order: lane r reads v[i + r + k] at step k, so one unaligned load feeds all lanes. A lane
// past its window adds +0.0, which leaves its sums as they are: sums that start at +0.0 are
// never -0.0. Blocks whose loads would pass row n - 1 go row by row.
__attribute__((target("avx"))) void oneton_ordered_avx(const Series& s, double* out) {
    constexpr std::size_t vectors = 2, lanes = 4 * vectors;
    std::size_t end = 0;
    std::size_t ends[lanes];
    std::size_t i = 0;
    for (; i + lanes <= s.n; i += lanes) {
        for (std::size_t r = 0; r < lanes; ++r) {
            const double ti = s.t[i + r];
            end = std::max(end, i + r);
            while (end < s.n && s.w >= s.t[end] - ti) ++end;
            ends[r] = end;
        }
        const std::size_t steps = ends[lanes - 1] - i;  // ends never move back
        if (i + lanes - 1 + steps > s.n) break;
        double counts[lanes];
        for (std::size_t r = 0; r < lanes; ++r) counts[r] = static_cast<double>(ends[r] - i - r);
        __m256d c[vectors], s1[vectors], s2[vectors], sk[vectors];
        for (std::size_t q = 0; q < vectors; ++q) {
            c[q] = _mm256_loadu_pd(counts + 4 * q);
            s1[q] = s2[q] = sk[q] = _mm256_setzero_pd();
        }
        const __m256d one = _mm256_set1_pd(1.0);
        __m256d step = _mm256_setzero_pd();  // k, and kk = k + 1, counted exactly in doubles
        for (std::size_t k = 0; k < steps; ++k) {
            const __m256d kk = _mm256_add_pd(step, one);
            for (std::size_t q = 0; q < vectors; ++q) {
                const __m256d x = _mm256_and_pd(_mm256_loadu_pd(s.v + i + k + 4 * q),
                                                _mm256_cmp_pd(step, c[q], _CMP_LT_OQ));
                s1[q] = _mm256_add_pd(s1[q], x);
                s2[q] = _mm256_add_pd(s2[q], _mm256_mul_pd(x, x));
                sk[q] = _mm256_add_pd(sk[q], _mm256_mul_pd(kk, x));
            }
            step = kk;
        }
        double sum1[lanes], sum2[lanes], sumk[lanes];
        for (std::size_t q = 0; q < vectors; ++q) {
            _mm256_storeu_pd(sum1 + 4 * q, s1[q]);
            _mm256_storeu_pd(sum2 + 4 * q, s2[q]);
            _mm256_storeu_pd(sumk + 4 * q, sk[q]);
        }
        for (std::size_t r = 0; r < lanes; ++r)
            out[i + r] = oneton_value(sum1[r], sum2[r], sumk[r], ends[r] - i - r);
    }
    for (; i < s.n; ++i) oneton_row(s, i, out);
}

void trend_oneton(const Series& s, double* out) {
    if (cpu::has_avx() && ordered_times(s)) return oneton_ordered_avx(s, out);
    for (std::size_t i = 0; i < s.n; ++i) oneton_row(s, i, out);
}

}  // namespace

std::vector<double> rolling_window_stat(const View1D<double>& times, const View1D<double>& values,
                                        double window, WindowStat stat, bool include_current) {
    const std::size_t n = times.size;
    if (values.size < n)
        throw_value_error("values 的长度 " + std::to_string(values.size) + " 小于 times 的长度 " +
                          std::to_string(n));
    std::vector<double> out(n, nan_v);
    if (n == 0) return out;
    std::vector<double> t_copy, v_copy;
    const Series s{contiguous_prefix(times, n, t_copy).data,
                   contiguous_prefix(values, n, v_copy).data, n, window};
    const bool skip = !include_current;
    const Rules moving;  // statistics whose window starts at i whatever include_current says
    const Rules shifted{skip ? std::size_t{1} : std::size_t{0}, false, false};
    const Rules clearing{shifted.skip, skip, false};
    // Where counts per distinct value may stand in for the sorted list: their keys and
    // counts are 32-bit, and the windows long enough to pay for sorting the values.
    auto long_windows = [&](std::size_t skip_rows) {
        return n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
               mean_window_rows(s, skip_rows) >= counted_from_rows;
    };
    auto nan_free = [&] {
        return std::none_of(s.v, s.v + n, [](double x) { return std::isnan(x); });
    };
    double* o = out.data();
    auto scan = [&](auto&& st, const Rules& rules) { forward_scan(s, rules, st, o); };
    switch (stat) {
        case WindowStat::Sum: scan(Sum(s, include_current), moving); break;
        case WindowStat::Mean: scan(Mean(s, include_current), moving); break;
        case WindowStat::Count: scan(Count(include_current), moving); break;
        case WindowStat::Last: scan(Last(s.v), shifted); break;
        case WindowStat::Max: scan(Extreme<NotBelow>(s.v, n), shifted); break;
        case WindowStat::Min: scan(Extreme<NotAbove>(s.v, n), shifted); break;
        case WindowStat::Std: scan(Std(s), shifted); break;
        case WindowStat::Skew: scan(Skew(s), clearing); break;
        case WindowStat::TrendTime: scan(TrendTime(s), clearing); break;
        case WindowStat::Median: {
            const Rules rules{shifted.skip, skip, skip};
            // Among equal entries the list's order decides the sign of a zero median.
            if (long_windows(rules.skip) && nan_free() &&
                !(has_zero(s, false) && has_zero(s, true)))
                scan(CountedMedian(s.v, n), rules);
            else
                scan(Median(s.v, n), rules);
            break;
        }
        case WindowStat::Rank: {
            const bool no_nan = nan_free();
            if (no_nan && long_windows(0))
                scan(CountedRank(s.v, n), moving);
            else
                scan(Rank(s.v, n, no_nan), moving);
            break;
        }
        case WindowStat::TrendOneton: trend_oneton(s, o); break;
    }
    return out;
}

}  // namespace quelvar::pandas_ext
