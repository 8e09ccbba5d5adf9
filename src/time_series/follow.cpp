#include "time_series/follow.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>

#include "common/convert.hpp"
#include "common/keyed_hash.hpp"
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

// ---------------------------------------------------------------- chains for long windows
//
// When windows hold hundreds of rows, most of a scan compares rows that cannot match. Rows
// are then put into buckets by price, volume (and flag), each bucket's rows in increasing
// order, and a row visits only the rows of its own and the neighbouring buckets inside its
// window. Every candidate still passes the exact test, so results are those of the scan.
//
// Keys are floor(x / W) with W >= 10 x the tolerance and |x| / W <= 2^50: two values closer
// than the tolerance differ by under 0.1 of a bucket, and the rounding of x / W by under
// 0.25, so their keys differ by at most 1.

struct Buckets {
    std::vector<std::uint32_t> of;          // bucket of each row; none for rows matching nothing
    std::vector<std::size_t> start;         // rows of bucket c: rows[start[c] .. start[c + 1])
    std::vector<std::size_t> rows;
    std::vector<double> price, volume;      // of rows[x], side by side, so a walk reads in order
    std::vector<std::int64_t> flag;
    std::vector<std::size_t> near_start;    // buckets within one key step of c (c included)
    std::vector<std::uint32_t> near;
    static constexpr std::uint32_t none = UINT32_MAX;
};

struct KeyScale {
    double inverse_width;
    // |x| / W <= 2^50, so truncation fits and is corrected to the floor without a call.
    std::int64_t key(double x) const noexcept {
        const double q = x * inverse_width;
        const auto t = static_cast<std::int64_t>(q);
        return t - (static_cast<double>(t) > q);
    }
};

KeyScale key_scale(const View1D<double>& x, std::size_t n) {
    double top = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        if (std::isfinite(x[k])) top = std::max(top, std::fabs(x[k]));
    const double width = std::max(10 * tolerance, top * 0x1p-50);
    return {1.0 / width};
}

std::uint64_t bucket_key(std::int64_t kp, std::int64_t kv, std::int64_t flag) {
    // Distinct triples may share a key: a shared bucket only adds candidates.
    return static_cast<std::uint64_t>(kp) * 0x9e3779b97f4a7c15ull ^
           static_cast<std::uint64_t>(kv) * 0xc2b2ae3d27d4eb4full ^
           static_cast<std::uint64_t>(flag) * 0x165667b19e3779f9ull;
}

template <bool Flags>
Buckets make_buckets(const Rows<Flags>& r) {
    const std::size_t n = r.n;
    const KeyScale sp = key_scale(r.p, n), sv = key_scale(r.v, n);
    struct Triple {
        std::int64_t kp, kv, flag;
    };
    std::vector<Triple> triple(n);
    Buckets b;
    b.of.assign(n, Buckets::none);
    FlatMap<std::uint64_t, std::uint32_t> id;
    std::vector<Triple> first;  // the triple of each bucket's first row
    std::vector<std::size_t> count;
    for (std::size_t k = 0; k < n; ++k) {
        if (!r.can_match(k)) continue;
        const Triple t{sp.key(r.p[k]), sv.key(r.v[k]), Flags ? r.f[k] : 0};
        const auto [it, added] =
            id.try_emplace(bucket_key(t.kp, t.kv, t.flag), static_cast<std::uint32_t>(first.size()));
        if (added) {
            first.push_back(t);
            count.push_back(0);
        }
        b.of[k] = it->second;
        ++count[it->second];
    }
    const std::size_t buckets = first.size();
    b.start.assign(buckets + 1, 0);
    for (std::size_t c = 0; c < buckets; ++c) b.start[c + 1] = b.start[c] + count[c];
    const std::size_t m = b.start[buckets];
    b.rows.resize(m);
    b.price.resize(m);
    b.volume.resize(m);
    if (Flags) b.flag.resize(m);
    std::vector<std::size_t> fill(b.start.begin(), b.start.end() - 1);
    for (std::size_t k = 0; k < n; ++k) {
        if (b.of[k] == Buckets::none) continue;
        const std::size_t x = fill[b.of[k]]++;
        b.rows[x] = k;
        b.price[x] = r.p[k];
        b.volume[x] = r.v[k];
        if constexpr (Flags) b.flag[x] = r.f[k];
    }
    b.near_start.assign(1, 0);
    for (std::size_t c = 0; c < buckets; ++c) {
        const std::size_t from = b.near.size();
        for (std::int64_t dp = -1; dp <= 1; ++dp)
            for (std::int64_t dv = -1; dv <= 1; ++dv) {
                const auto it = id.find(bucket_key(first[c].kp + dp, first[c].kv + dv, first[c].flag));
                if (it == id.end()) continue;
                if (std::find(b.near.begin() + static_cast<std::ptrdiff_t>(from), b.near.end(),
                              it->second) == b.near.end())
                    b.near.push_back(it->second);
            }
        b.near_start.push_back(b.near.size());
    }
    return b;
}

// Calls fn(k, v[k]) for the rows k of row i's window that match it: in increasing k within each
// neighbouring bucket; `lists` counts the buckets that gave any. cursor[c] is the first row
// of bucket c after the last row visited, which only moves forward as i grows.
template <bool Flags, class Fn>
unsigned each_chained_match(const Rows<Flags>& r, const Buckets& b, std::size_t i,
                            std::size_t end, std::vector<std::size_t>& cursor, Fn&& fn) {
    unsigned lists = 0;
    const std::uint32_t own = b.of[i];
    const double pi = r.p[i], vi = r.v[i];
    const std::int64_t fi = Flags ? r.f[i] : 0;
    for (std::size_t q = b.near_start[own]; q < b.near_start[own + 1]; ++q) {
        const std::uint32_t c = b.near[q];
        std::size_t& at = cursor[c];
        const std::size_t stop = b.start[c + 1];
        while (at < stop && b.rows[at] <= i) ++at;
        bool any = false;
        for (std::size_t x = at; x < stop && b.rows[x] < end; ++x) {
            // The scan's test, on the bucket's copies of the same values.
            if (std::fabs(b.price[x] - pi) < tolerance && std::fabs(b.volume[x] - vi) < tolerance &&
                (!Flags || b.flag[x] == fi)) {
                fn(b.rows[x], b.volume[x]);
                any = true;
            }
        }
        lists += any;
    }
    return lists;
}

// The first row past row i's window, for ordered seconds: it never moves back as i grows.
template <bool Flags>
std::size_t advance_end(const Rows<Flags>& r, std::size_t i, std::size_t end) {
    if (end <= i) end = i + 1;
    while (end < r.n && !(r.s[end] - r.s[i] > r.w)) ++end;
    return end;
}

template <bool Flags>
void sum_rows_chained(const Rows<Flags>& r, double* out) {
    const Buckets b = make_buckets(r);
    std::vector<std::size_t> cursor(b.start.begin(), b.start.end() - 1);
    std::vector<std::pair<std::size_t, double>> found;
    std::size_t end = 0;
    for (std::size_t i = 0; i < r.n; ++i) {
        end = advance_end(r, i, end);
        double sum = r.v[i];
        if (b.of[i] != Buckets::none) {
            found.clear();
            const unsigned lists = each_chained_match(
                r, b, i, end, cursor, [&](std::size_t k, double vk) { found.emplace_back(k, vk); });
            if (lists > 1) std::sort(found.begin(), found.end());  // the scan's order of addition
            for (const auto& [k, vk] : found) sum = sum + vk;
        }
        out[i] = sum;
    }
}

template <bool Flags>
void group_rows_chained(const Rows<Flags>& r, std::int32_t* groups) {
    const Buckets b = make_buckets(r);
    std::vector<std::size_t> cursor(b.start.begin(), b.start.end() - 1);
    std::uint32_t counter = 0;  // wraps like the 32-bit numbers it hands out
    std::size_t end = 0;
    for (std::size_t j = 0; j < r.n; ++j) {
        end = advance_end(r, j, end);
        if (groups[j] != 0 || b.of[j] == Buckets::none) continue;
        const auto c = static_cast<std::int32_t>(++counter);
        groups[j] = c;
        each_chained_match(r, b, j, end, cursor, [&](std::size_t k, double) { groups[k] = c; });
    }
}

// Rows per window past which following chains beats scanning every row of the window
// (measured on tick days); the group scan skips numbered rows, so it holds out longer.
constexpr double chain_sums_from = 192.0;
constexpr double chain_groups_from = 1000.0;

template <bool Flags>
bool long_windows(const Rows<Flags>& r, bool ordered, double rows_per_window) {
    if (!ordered || r.n == 0) return false;
    double rows = 0.0;
    std::size_t end = 0;
    for (std::size_t i = 0; i < r.n; ++i) {
        end = advance_end(r, i, end);
        rows += static_cast<double>(end - i - 1);
    }
    return rows / static_cast<double>(r.n) > rows_per_window;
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
    if (flags)
        return run(Rows<true>{sec.data(), p, v, contiguous_prefix(*flags, n, f_copy), n, window},
                   sec.ordered);
    return run(Rows<false>{sec.data(), p, v, {}, n, window}, sec.ordered);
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
    return with_rows(times, prices, volumes, flags, window, [](const auto& rows, bool ordered) {
        std::vector<double> out(rows.n);
        if (long_windows(rows, ordered, chain_sums_from))
            sum_rows_chained(rows, out.data());
        else if (cpu::has_avx512f())
            sum_rows_avx512(rows, out.data());
        else if (cpu::has_avx2())
            sum_rows_avx2(rows, out.data());
        else
            sum_rows<void>(rows, out.data());
        return out;
    });
}

std::vector<std::int32_t> follow_groups(View1D<double> times, View1D<double> prices,
                                        View1D<double> volumes, const View1D<std::int64_t>* flags,
                                        double window) {
    return with_rows(times, prices, volumes, flags, window, [](const auto& rows, bool ordered) {
        std::vector<std::int32_t> out(rows.n, 0);
        if (long_windows(rows, ordered, chain_groups_from))
            group_rows_chained(rows, out.data());
        else if (cpu::has_avx512f())
            group_rows_avx512(rows, out.data());
        else if (cpu::has_avx2())
            group_rows_avx2(rows, out.data());
        else
            group_rows<void>(rows, out.data());
        return out;
    });
}

}  // namespace quelvar::time_series
