#include "time_series/follow.hpp"

#include <immintrin.h>

#include <cmath>
#include <memory>
#include <string>
#include <type_traits>

#include "common/convert.hpp"
#include "common/cpu.hpp"

namespace quelvar::time_series {

namespace {

constexpr double tolerance = 1e-10;

template <class T>
void require_rows(const View1D<T>& column, const char* name, std::size_t n) {
    if (column.size < n)
        throw_value_error(std::string(name) + " 数组长度 " + std::to_string(column.size) +
                          " 小于 times 数组长度 " + std::to_string(n));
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

    // The same, 64 rows per step over contiguous columns: a Step gives the step's window-end
    // and match bits without branches, and on_bits(k0, bits) takes the matches of the step at
    // k0 (bit b for row k0 + b). Its comparisons are those of the scalar test, bit for bit.
    template <class Step, class Bits, class Fn>
    void walk_steps(std::size_t i, Bits&& on_bits, Fn&& fn) const {
        const Step step(*this, i);
        std::size_t k0 = i + 1;
        for (; k0 + 64 <= n; k0 += 64) {
            auto [match, end] = step.masks(k0);
            if (end != 0) match &= (end & (0 - end)) - 1;  // rows before the first end
            on_bits(k0, match);
            if (end != 0) return;
        }
        walk(i, k0, fn);  // the last rows, where a full step would read past row n
    }
};

template <class Fn>
void for_each_bit(std::size_t k0, std::uint64_t bits, Fn&& fn) {
    for (; bits != 0; bits &= bits - 1) fn(k0 + static_cast<unsigned>(__builtin_ctzll(bits)));
}

struct StepMasks {
    std::uint64_t match, end;
};

template <bool Flags>
struct Avx2Step {
    const double *s, *p, *v;
    const std::int64_t* f;
    __m256d tol, sign, wv, si, pi, vi;
    __m256i fi;

    __attribute__((target("avx2"))) Avx2Step(const Rows<Flags>& r, std::size_t i)
        : s(r.s), p(r.p.data), v(r.v.data), f(r.f.data), tol(_mm256_set1_pd(tolerance)),
          sign(_mm256_set1_pd(-0.0)), wv(_mm256_set1_pd(r.w)), si(_mm256_set1_pd(s[i])),
          pi(_mm256_set1_pd(p[i])), vi(_mm256_set1_pd(v[i])),
          fi(_mm256_set1_epi64x(Flags ? f[i] : 0)) {}

    __attribute__((target("avx2"))) StepMasks masks(std::size_t k0) const {
        std::uint64_t match = 0, end = 0;
#pragma GCC unroll 16
        for (unsigned b = 0; b < 64; b += 4) {
            const std::size_t k = k0 + b;
            __m256d dp = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_loadu_pd(p + k), pi));
            __m256d dv = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_loadu_pd(v + k), vi));
            __m256d m = _mm256_and_pd(_mm256_cmp_pd(dp, tol, _CMP_LT_OQ),
                                      _mm256_cmp_pd(dv, tol, _CMP_LT_OQ));
            if constexpr (Flags) {
                __m256i fk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + k));
                m = _mm256_and_pd(m, _mm256_castsi256_pd(_mm256_cmpeq_epi64(fk, fi)));
            }
            __m256d e = _mm256_cmp_pd(_mm256_sub_pd(_mm256_loadu_pd(s + k), si), wv, _CMP_GT_OQ);
            match |= static_cast<std::uint64_t>(_mm256_movemask_pd(m)) << b;
            end |= static_cast<std::uint64_t>(_mm256_movemask_pd(e)) << b;
        }
        return {match, end};
    }

    static void mark(std::int32_t* groups, std::uint64_t bits, std::int32_t c) {
        for_each_bit(0, bits, [&](std::size_t k) { groups[k] = c; });
    }
};

// Every row k of row i's window that matches row i, in increasing k: fn(k) one by one, or
// with a Step on_bits for 64 rows at a time.
template <class Step, class R, class Bits, class Fn>
void each_match(const R& rows, std::size_t i, Bits&& on_bits, Fn&& fn) {
    if constexpr (std::is_void_v<Step>)
        rows.walk(i, i + 1, fn);
    else
        rows.template walk_steps<Step>(i, on_bits, fn);
}

template <class Step, class R>
void sum_rows(const R& rows, double* out) {
    for (std::size_t i = 0; i < rows.n; ++i) {
        double sum = rows.v[i];
        auto add = [&](std::size_t k) { sum = sum + rows.v[k]; };
        if (rows.can_match(i))
            each_match<Step>(
                rows, i, [&](std::size_t k0, std::uint64_t bits) { for_each_bit(k0, bits, add); },
                add);
        out[i] = sum;
    }
}

template <class Step, class R>
void group_rows(const R& rows, std::int32_t* groups) {
    std::uint32_t counter = 0;  // wraps like the 32-bit numbers it hands out
    // Bit b: row j + b was numbered by the first step of a recent scan. The loop jumps over
    // such rows without reading back what it has just stored.
    std::uint64_t marked = 0;
    for (std::size_t j = 0; j < rows.n;) {
        if (marked & 1) {
            const unsigned skip = ~marked == 0 ? 64 : static_cast<unsigned>(__builtin_ctzll(~marked));
            j += skip;
            marked = skip < 64 ? marked >> skip : 0;
            continue;
        }
        // A numbered row starts no scan; a row that cannot match even itself finds nothing.
        if (groups[j] != 0 || !rows.can_match(j)) {
            ++j;
            marked >>= 1;
            continue;
        }
        const auto c = static_cast<std::int32_t>(++counter);
        groups[j] = c;
        std::uint64_t first = 0;
        each_match<Step>(
            rows, j,
            [&](std::size_t k0, std::uint64_t bits) {
                if constexpr (!std::is_void_v<Step>) Step::mark(groups + k0, bits, c);
                if (k0 == j + 1) first = bits;
            },
            [&](std::size_t k) { groups[k] = c; });
        ++j;
        marked = (marked >> 1) | first;
    }
}

// Whole loops are compiled for the vector unit so that the steps inline into them.
template <bool Flags>
__attribute__((target("avx2"), flatten)) void sum_rows_avx2(const Rows<Flags>& rows, double* out) {
    sum_rows<Avx2Step<Flags>>(rows, out);
}
template <bool Flags>
__attribute__((target("avx2"), flatten)) void group_rows_avx2(const Rows<Flags>& rows,
                                                               std::int32_t* groups) {
    group_rows<Avx2Step<Flags>>(rows, groups);
}

// Checks the columns, converts the seconds and gives run() the rows, with the flag test when
// there are flags. The vector steps read the columns in order, so strided ones are gathered.
template <class Run>
auto with_rows(const View1D<double>& times, const View1D<double>& prices,
               const View1D<double>& volumes, const View1D<std::int64_t>* flags, double window,
               Run&& run) {
    const std::size_t n = times.size;
    require_rows(prices, "prices", n);
    require_rows(volumes, "volumes", n);
    if (flags) require_rows(*flags, "flags", n);
    const Seconds sec = to_seconds(times);
    std::vector<double> p_copy, v_copy;
    std::vector<std::int64_t> f_copy;
    const View1D<double> p = contiguous_prefix(prices, n, p_copy);
    const View1D<double> v = contiguous_prefix(volumes, n, v_copy);
    if (flags) return run(Rows<true>{sec.data(), p, v, contiguous_prefix(*flags, n, f_copy), n, window});
    return run(Rows<false>{sec.data(), p, v, {}, n, window});
}

// The walk of row i stops at its first strictly higher later price, if that row is in the
// window. Those rows come from a stack of rows still waiting for one (prices non-increasing
// upwards, +inf at the bottom, which nothing exceeds). A row stays a peak unless its first
// higher row is inside its window, which for ordered seconds is that row's own difference
// being within it. NaN prices never exceed and are never exceeded, so they stay off the
// stack. `p` is a pointer or a strided view.
template <class Prices>
void peaks_ordered(const double* s, const Prices& p, std::size_t n, double w, std::uint8_t* peak) {
    struct Waiting {
        double price;
        std::size_t row;
    };
    auto stack = std::make_unique_for_overwrite<Waiting[]>(n + 1);  // touched as it grows
    std::size_t depth = 1;
    stack[0] = {INFINITY, 0};
    double top = INFINITY;
    for (std::size_t k = 0; k < n; ++k) {
        const double pk = p[k];
        if (std::isnan(pk)) continue;
        while (pk > top) {
            const std::size_t i = stack[--depth].row;
            peak[i] = s[k] - s[i] > w;
            top = stack[depth - 1].price;
        }
        stack[depth++] = {pk, k};
        top = pk;
    }
}

template <class Prices>
void peaks_walk(const double* s, const Prices& p, std::size_t n, double w, std::uint8_t* peak) {
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = i + 1; k < n && !(s[k] - s[i] > w); ++k) {
            if (p[k] > p[i]) {
                peak[i] = 0;
                break;
            }
        }
    }
}

}  // namespace

std::vector<std::uint8_t> local_peaks_within_window(View1D<double> times, View1D<double> prices,
                                                    double window) {
    const std::size_t n = times.size;
    require_rows(prices, "prices", n);
    const Seconds seconds = to_seconds(times);
    std::vector<std::uint8_t> peak(n, 1);
    auto run = [&](const auto& p) {
        if (seconds.ordered)
            peaks_ordered(seconds.data(), p, n, window, peak.data());
        else
            peaks_walk(seconds.data(), p, n, window, peak.data());
    };
    if (prices.contiguous())
        run(prices.data);
    else
        run(prices);
    return peak;
}

std::vector<double> follow_volume_sums(View1D<double> times, View1D<double> prices,
                                       View1D<double> volumes, const View1D<std::int64_t>* flags,
                                       double window) {
    return with_rows(times, prices, volumes, flags, window, [](const auto& rows) {
        std::vector<double> out(rows.n);
        if (cpu::has_avx2())
            sum_rows_avx2(rows, out.data());
        else
            sum_rows<void>(rows, out.data());
        return out;
    });
}

std::vector<std::int32_t> follow_groups(View1D<double> times, View1D<double> prices,
                                        View1D<double> volumes, const View1D<std::int64_t>* flags,
                                        double window) {
    return with_rows(times, prices, volumes, flags, window, [](const auto& rows) {
        std::vector<std::int32_t> out(rows.n, 0);
        if (cpu::has_avx2())
            group_rows_avx2(rows, out.data());
        else
            group_rows<void>(rows, out.data());
        return out;
    });
}

}  // namespace quelvar::time_series
