#include "time_series/follow.hpp"

#include <immintrin.h>

#include <cmath>
#include <memory>
#include <string>
#include <type_traits>

namespace quelvar::time_series {

namespace {

constexpr double tolerance = 1e-10;

template <class T>
void require_rows(const View1D<T>& column, const char* name, std::size_t n) {
    if (column.size < n)
        throw_value_error(std::string(name) + " 数组长度 " + std::to_string(column.size) +
                          " 小于 times 数组长度 " + std::to_string(n));
}

// The seconds of every row, converted once. `ordered` (finite and non-decreasing) means that
// s[k] - s[i] grows with k, since rounding is monotonic: a window is then every row up to the
// last one whose own difference is within it.
struct Seconds {
    std::unique_ptr<double[]> s;
    bool ordered;
};

// Vector division is exact too; the order test then looks at neighbours in one more pass.
__attribute__((target("avx2"))) bool to_seconds_avx2(const double* t, double* s, std::size_t n) {
    const __m256d scale = _mm256_set1_pd(1e9);
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) _mm256_storeu_pd(s + k, _mm256_div_pd(_mm256_loadu_pd(t + k), scale));
    for (; k < n; ++k) s[k] = t[k] / 1e9;
    __m256d ordered = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (k = 1; k + 4 <= n; k += 4)  // NaN fails here
        ordered = _mm256_and_pd(ordered, _mm256_cmp_pd(_mm256_loadu_pd(s + k),
                                                       _mm256_loadu_pd(s + k - 1), _CMP_GE_OQ));
    bool ok = _mm256_movemask_pd(ordered) == 0xF;
    for (; k < n; ++k) ok &= s[k] >= s[k - 1];
    return ok;
}

Seconds to_seconds(const View1D<double>& times) {
    const std::size_t n = times.size;
    auto s = std::make_unique_for_overwrite<double[]>(n);
    static const bool avx2 = __builtin_cpu_supports("avx2");
    bool ordered = true;
    if (avx2 && times.contiguous()) {
        ordered = to_seconds_avx2(times.data, s.get(), n);
    } else {
        double previous = -INFINITY;
        for (std::size_t k = 0; k < n; ++k) {
            s[k] = times[k] / 1e9;
            ordered &= s[k] >= previous;  // NaN fails here
            previous = s[k];
        }
    }
    ordered &= n == 0 || (s[0] > -INFINITY && s[n - 1] < INFINITY);
    return {std::move(s), ordered};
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

template <bool Flags>
struct Avx512Step {
    const double *s, *p, *v;
    const std::int64_t* f;
    __m512d tol, wv, si, pi, vi;
    __m512i fi;

    __attribute__((target("avx512f"))) Avx512Step(const Rows<Flags>& r, std::size_t i)
        : s(r.s), p(r.p.data), v(r.v.data), f(r.f.data), tol(_mm512_set1_pd(tolerance)),
          wv(_mm512_set1_pd(r.w)), si(_mm512_set1_pd(s[i])), pi(_mm512_set1_pd(p[i])),
          vi(_mm512_set1_pd(v[i])), fi(_mm512_set1_epi64(Flags ? f[i] : 0)) {}

    __attribute__((target("avx512f"))) StepMasks masks(std::size_t k0) const {
        std::uint64_t match = 0, end = 0;
#pragma GCC unroll 8
        for (unsigned b = 0; b < 64; b += 8) {
            const std::size_t k = k0 + b;
            __m512d dp = _mm512_abs_pd(_mm512_sub_pd(_mm512_loadu_pd(p + k), pi));
            __m512d dv = _mm512_abs_pd(_mm512_sub_pd(_mm512_loadu_pd(v + k), vi));
            __mmask8 m = _mm512_cmp_pd_mask(dp, tol, _CMP_LT_OQ);
            m = _mm512_mask_cmp_pd_mask(m, dv, tol, _CMP_LT_OQ);
            if constexpr (Flags) m = _mm512_mask_cmpeq_epi64_mask(m, _mm512_loadu_si512(f + k), fi);
            __mmask8 e =
                _mm512_cmp_pd_mask(_mm512_sub_pd(_mm512_loadu_pd(s + k), si), wv, _CMP_GT_OQ);
            match |= static_cast<std::uint64_t>(m) << b;
            end |= static_cast<std::uint64_t>(e) << b;
        }
        return {match, end};
    }

    // Masked stores: no branch per match.
    __attribute__((target("avx512f"))) static void mark(std::int32_t* groups, std::uint64_t bits,
                                                       std::int32_t c) {
        const __m512i cv = _mm512_set1_epi32(c);
        for (unsigned b = 0; b < 64; b += 16)
            _mm512_mask_storeu_epi32(groups + b, static_cast<__mmask16>(bits >> b), cv);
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
__attribute__((target("avx512f"), flatten)) void sum_rows_avx512(const Rows<Flags>& rows,
                                                                  double* out) {
    sum_rows<Avx512Step<Flags>>(rows, out);
}
template <bool Flags>
__attribute__((target("avx2"), flatten)) void group_rows_avx2(const Rows<Flags>& rows,
                                                               std::int32_t* groups) {
    group_rows<Avx2Step<Flags>>(rows, groups);
}
template <bool Flags>
__attribute__((target("avx512f"), flatten)) void group_rows_avx512(const Rows<Flags>& rows,
                                                                    std::int32_t* groups) {
    group_rows<Avx512Step<Flags>>(rows, groups);
}

enum class Isa { scalar, avx2, avx512 };

template <bool Flags>
Isa vector_unit(const Rows<Flags>& rows) {
    static const Isa best = __builtin_cpu_supports("avx512f") ? Isa::avx512
                            : __builtin_cpu_supports("avx2")  ? Isa::avx2
                                                              : Isa::scalar;
    const bool contiguous =
        rows.p.contiguous() && rows.v.contiguous() && (!Flags || rows.f.contiguous());
    return contiguous ? best : Isa::scalar;
}

// Checks the columns, converts the seconds and gives run() the rows, with the flag test when
// there are flags.
template <class Run>
auto with_rows(const View1D<double>& times, const View1D<double>& prices,
               const View1D<double>& volumes, const View1D<std::int64_t>* flags, double window,
               Run&& run) {
    const std::size_t n = times.size;
    require_rows(prices, "prices", n);
    require_rows(volumes, "volumes", n);
    if (flags) require_rows(*flags, "flags", n);
    const Seconds sec = to_seconds(times);
    if (flags) return run(Rows<true>{sec.s.get(), prices, volumes, *flags, n, window});
    return run(Rows<false>{sec.s.get(), prices, volumes, {}, n, window});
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
            peaks_ordered(seconds.s.get(), p, n, window, peak.data());
        else
            peaks_walk(seconds.s.get(), p, n, window, peak.data());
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
        switch (vector_unit(rows)) {
            case Isa::avx512: sum_rows_avx512(rows, out.data()); break;
            case Isa::avx2: sum_rows_avx2(rows, out.data()); break;
            case Isa::scalar: sum_rows<void>(rows, out.data()); break;
        }
        return out;
    });
}

std::vector<std::int32_t> follow_groups(View1D<double> times, View1D<double> prices,
                                        View1D<double> volumes, const View1D<std::int64_t>* flags,
                                        double window) {
    return with_rows(times, prices, volumes, flags, window, [](const auto& rows) {
        std::vector<std::int32_t> out(rows.n, 0);
        switch (vector_unit(rows)) {
            case Isa::avx512: group_rows_avx512(rows, out.data()); break;
            case Isa::avx2: group_rows_avx2(rows, out.data()); break;
            case Isa::scalar: group_rows<void>(rows, out.data()); break;
        }
        return out;
    });
}

}  // namespace quelvar::time_series
