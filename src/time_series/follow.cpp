#include "time_series/follow.hpp"

#include <immintrin.h>

#include <cmath>
#include <memory>
#include <string>

namespace quelvar::time_series {

namespace {

constexpr double tolerance = 1e-10;

template <class T>
void require_rows(const View1D<T>& column, const char* name, std::size_t n) {
    if (column.size < n)
        throw_value_error(std::string(name) + " 数组长度 " + std::to_string(column.size) +
                          " 小于 times 数组长度 " + std::to_string(n));
}

std::unique_ptr<double[]> to_seconds(const View1D<double>& times) {
    auto s = std::make_unique_for_overwrite<double[]>(times.size);
    for (std::size_t k = 0; k < times.size; ++k) s[k] = times[k] / 1e9;
    return s;
}

// Finite and non-decreasing: then s[k] - s[i] grows with k (rounding is monotonic), and a
// window is every row up to the last one whose own difference is within it.
bool ordered(const double* s, std::size_t n) {
    if (n == 0) return true;
    bool ok = std::isfinite(s[0]) && std::isfinite(s[n - 1]);
    for (std::size_t k = 1; k < n; ++k) ok &= s[k] >= s[k - 1];  // NaN fails here too
    return ok;
}

// A tick series with its seconds and window, and the follow-match test: price, volume, then
// flag. A non-finite price or volume matches nothing, since its differences are NaN or
// infinite.
template <bool Flags>
struct Rows {
    const double* s;
    View1D<double> p, v;
    View1D<std::int64_t> f;
    std::size_t n;
    double w;

    bool can_match(std::size_t i) const { return std::isfinite(p[i]) && std::isfinite(v[i]); }
    bool matches(std::size_t k, std::size_t i) const {
        return std::fabs(p[k] - p[i]) < tolerance && std::fabs(v[k] - v[i]) < tolerance &&
               (!Flags || f[k] == f[i]);
    }

    // Calls fn(k) for every row k of row i's window from row k on that matches row i, in
    // increasing k. A NaN difference never ends the window.
    template <class Fn>
    void walk(std::size_t i, std::size_t k, Fn&& fn) const {
        for (; k < n && !(s[k] - s[i] > w); ++k)
            if (matches(k, i)) fn(k);
    }

    // The same over contiguous columns, 64 rows per step: the window end and the matches of a
    // step are found as bit masks without branches, so the only unpredictable branches left
    // are one per match. The comparisons are those of the scalar test, bit for bit.
    template <class Fn>
    __attribute__((target("avx2"))) void walk_avx2(std::size_t i, Fn&& fn) const {
        const double* pp = p.data;
        const double* vp = v.data;
        const std::int64_t* fp = f.data;
        const __m256d tol = _mm256_set1_pd(tolerance);
        const __m256d sign = _mm256_set1_pd(-0.0);
        const __m256d wv = _mm256_set1_pd(w);
        const __m256d si = _mm256_set1_pd(s[i]);
        const __m256d pi = _mm256_set1_pd(pp[i]);
        const __m256d vi = _mm256_set1_pd(vp[i]);
        const __m256i fi = _mm256_set1_epi64x(Flags ? fp[i] : 0);
        std::size_t k0 = i + 1;
        for (; k0 + 64 <= n; k0 += 64) {
            std::uint64_t match = 0, end = 0;
#pragma GCC unroll 16
            for (unsigned b = 0; b < 64; b += 4) {
                const std::size_t k = k0 + b;
                __m256d dp = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_loadu_pd(pp + k), pi));
                __m256d dv = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_loadu_pd(vp + k), vi));
                __m256d m = _mm256_and_pd(_mm256_cmp_pd(dp, tol, _CMP_LT_OQ),
                                          _mm256_cmp_pd(dv, tol, _CMP_LT_OQ));
                if constexpr (Flags) {
                    __m256i fk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fp + k));
                    m = _mm256_and_pd(m, _mm256_castsi256_pd(_mm256_cmpeq_epi64(fk, fi)));
                }
                __m256d e = _mm256_cmp_pd(_mm256_sub_pd(_mm256_loadu_pd(s + k), si), wv,
                                          _CMP_GT_OQ);
                match |= static_cast<std::uint64_t>(_mm256_movemask_pd(m)) << b;
                end |= static_cast<std::uint64_t>(_mm256_movemask_pd(e)) << b;
            }
            if (end != 0) match &= (end & (0 - end)) - 1;  // rows before the first end
            for (; match != 0; match &= match - 1)
                fn(k0 + static_cast<unsigned>(__builtin_ctzll(match)));
            if (end != 0) return;
        }
        walk(i, k0, fn);  // the last rows, where a full step would read past row n
    }

    template <bool Avx2, class Fn>
    void each_match(std::size_t i, Fn&& fn) const {
        if constexpr (Avx2)
            walk_avx2(i, fn);
        else
            walk(i, i + 1, fn);
    }
};

template <bool Avx2, class R>
void sum_rows(const R& rows, double* out) {
    for (std::size_t i = 0; i < rows.n; ++i) {
        double sum = rows.v[i];
        if (rows.can_match(i))
            rows.template each_match<Avx2>(i, [&](std::size_t k) { sum = sum + rows.v[k]; });
        out[i] = sum;
    }
}

template <bool Avx2, class R>
void group_rows(const R& rows, std::int32_t* groups) {
    std::uint32_t counter = 0;  // wraps like the 32-bit numbers it hands out
    for (std::size_t j = 0; j < rows.n; ++j) {
        // A numbered row starts no scan; a row that cannot match even itself finds nothing.
        if (groups[j] != 0 || !rows.can_match(j)) continue;
        const auto c = static_cast<std::int32_t>(++counter);
        groups[j] = c;
        rows.template each_match<Avx2>(j, [&](std::size_t k) { groups[k] = c; });
    }
}

// Whole loops are compiled for AVX2 so that the vector walk inlines into them.
template <class R>
__attribute__((target("avx2"), flatten)) void sum_rows_avx2(const R& rows, double* out) {
    sum_rows<true>(rows, out);
}

template <class R>
__attribute__((target("avx2"), flatten)) void group_rows_avx2(const R& rows, std::int32_t* groups) {
    group_rows<true>(rows, groups);
}

template <bool Flags>
bool vector_walk(const Rows<Flags>& rows) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && rows.p.contiguous() && rows.v.contiguous() && (!Flags || rows.f.contiguous());
}

template <bool Flags>
std::vector<double> sums(const double* s, const View1D<double>& p, const View1D<double>& v,
                         const View1D<std::int64_t>& f, std::size_t n, double w) {
    const Rows<Flags> rows{s, p, v, f, n, w};
    std::vector<double> out(n);
    if (vector_walk(rows))
        sum_rows_avx2(rows, out.data());
    else
        sum_rows<false>(rows, out.data());
    return out;
}

template <bool Flags>
std::vector<std::int32_t> groups(const double* s, const View1D<double>& p,
                                 const View1D<double>& v, const View1D<std::int64_t>& f,
                                 std::size_t n, double w) {
    const Rows<Flags> rows{s, p, v, f, n, w};
    std::vector<std::int32_t> out(n, 0);
    if (vector_walk(rows))
        group_rows_avx2(rows, out.data());
    else
        group_rows<false>(rows, out.data());
    return out;
}

void require_columns(std::size_t n, const View1D<double>& prices, const View1D<double>& volumes,
                     const View1D<std::int64_t>* flags) {
    require_rows(prices, "prices", n);
    require_rows(volumes, "volumes", n);
    if (flags) require_rows(*flags, "flags", n);
}

}  // namespace

std::vector<std::uint8_t> local_peaks_within_window(View1D<double> times, View1D<double> prices,
                                                    double window) {
    const std::size_t n = times.size;
    require_rows(prices, "prices", n);
    const auto seconds = to_seconds(times);
    const double* s = seconds.get();
    std::vector<std::uint8_t> peak(n, 1);
    if (ordered(s, n)) {
        // The walk of row i stops at its first strictly higher later price, if that row is
        // in the window. Those rows come from a stack of rows still waiting for one (prices
        // non-increasing upwards, +inf at the bottom, which nothing exceeds). A row stays a
        // peak unless its first higher row is inside its window, which for ordered seconds
        // is that row's own difference being within it. NaN prices never exceed and are
        // never exceeded, so they stay off the stack.
        struct Waiting {
            double price;
            std::size_t row;
        };
        auto stack = std::make_unique_for_overwrite<Waiting[]>(n + 1);  // touched as it grows
        std::size_t depth = 1;
        stack[0] = {INFINITY, 0};
        double top = INFINITY;
        for (std::size_t k = 0; k < n; ++k) {
            const double pk = prices[k];
            if (std::isnan(pk)) continue;
            while (pk > top) {
                const std::size_t i = stack[--depth].row;
                peak[i] = s[k] - s[i] > window;
                top = stack[depth - 1].price;
            }
            stack[depth++] = {pk, k};
            top = pk;
        }
        return peak;
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = i + 1; k < n && !(s[k] - s[i] > window); ++k) {
            if (prices[k] > prices[i]) {
                peak[i] = 0;
                break;
            }
        }
    }
    return peak;
}

std::vector<double> follow_volume_sums(View1D<double> times, View1D<double> prices,
                                       View1D<double> volumes, const View1D<std::int64_t>* flags,
                                       double window) {
    const std::size_t n = times.size;
    require_columns(n, prices, volumes, flags);
    const auto s = to_seconds(times);
    if (flags) return sums<true>(s.get(), prices, volumes, *flags, n, window);
    return sums<false>(s.get(), prices, volumes, {}, n, window);
}

std::vector<std::int32_t> follow_groups(View1D<double> times, View1D<double> prices,
                                        View1D<double> volumes, const View1D<std::int64_t>* flags,
                                        double window) {
    const std::size_t n = times.size;
    require_columns(n, prices, volumes, flags);
    const auto s = to_seconds(times);
    if (flags) return groups<true>(s.get(), prices, volumes, *flags, n, window);
    return groups<false>(s.get(), prices, volumes, {}, n, window);
}

}  // namespace quelvar::time_series
