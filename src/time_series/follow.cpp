#include "time_series/follow.hpp"

#include <immintrin.h>

#include <algorithm>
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
// window. Every candidate passes the exact test (or holds the very same price and volume),
// so results are those of the scan.
//
// Keys are floor(x / W) with W >= 10 x the tolerance and |x| / W <= 2^50: two values closer
// than the tolerance differ by under 0.1 of a bucket, and the rounding of x / W by under
// 0.25, so their keys differ by at most 1.

struct KeyScale {
    double inverse_width;
    // |x| / W <= 2^50, so truncation fits and is corrected to the floor without a call.
    std::int64_t key(double x) const noexcept {
        const double q = x * inverse_width;
        const auto t = static_cast<std::int64_t>(q);
        return t - (static_cast<double>(t) > q);
    }
};

KeyScale key_scale(const double* x, std::size_t n) {
    double top = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        if (std::isfinite(x[k])) top = std::max(top, std::fabs(x[k]));
    const double width = std::max(10 * tolerance, top * 0x1p-50);
    return {1.0 / width};
}

struct Key {
    std::int64_t kp, kv, flag;  // flag 0 without flags
    bool operator==(const Key&) const = default;
};

constexpr std::uint32_t no_bucket = UINT32_MAX;

// A bucket: its key and its last row so far, 32 bytes, so one cache line holds it.
struct Bucket {
    Key key;
    std::uint32_t last;
    // Every row holds the previous row's price and volume, so every two rows match (the flag
    // is in the key).
    bool same;
};

// Bucket numbers by key: open addressing with linear probing, at most half full. A slot holds
// a bucket number and 32 other bits of the key's hash, so the table stays small enough for
// the cache and a probe reads a bucket's key only when those bits agree.
class KeyTable {
public:
    explicit KeyTable(const std::vector<Bucket>& buckets) : buckets_(buckets) {}

    std::uint32_t find(const Key& key) const { return slots_[place(key)].bucket; }

    // The bucket of `key`, or no_bucket after taking its slot for bucket `fresh`, which the
    // caller then appends to the buckets before the next call.
    std::uint32_t insert(const Key& key, std::uint32_t fresh) {
        if (2 * (std::size_t{fresh} + 1) > slots_.size()) grow();
        Slot& s = slots_[place(key)];
        if (s.bucket != no_bucket) return s.bucket;
        s = {fresh, tag(hash(key))};
        return no_bucket;
    }

private:
    struct Slot {
        std::uint32_t bucket, tag;
    };
    const std::vector<Bucket>& buckets_;
    std::vector<Slot> slots_ = std::vector<Slot>(1024, Slot{no_bucket, 0});
    unsigned shift_ = 64 - 10;

    // Keys on a grid differ in their low bits: the slot is the top of a multiplicative hash.
    static std::uint64_t hash(const Key& key) {
        std::uint64_t h = (static_cast<std::uint64_t>(key.kp) * 0x9e3779b97f4a7c15ull ^
                           static_cast<std::uint64_t>(key.kv)) * 0xc2b2ae3d27d4eb4full;
        return (h ^ static_cast<std::uint64_t>(key.flag)) * 0x165667b19e3779f9ull;
    }
    static std::uint32_t tag(std::uint64_t h) { return static_cast<std::uint32_t>(h); }

    // The slot of `key`, or the empty slot where it would go.
    std::size_t place(const Key& key) const {
        const std::uint64_t h = hash(key);
        const std::uint32_t t = tag(h);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t x = static_cast<std::size_t>(h >> shift_);; x = (x + 1) & mask) {
            const Slot s = slots_[x];
            if (s.bucket == no_bucket || (s.tag == t && buckets_[s.bucket].key == key)) return x;
        }
    }

    void grow() {
        std::vector<Slot> old(2 * slots_.size(), Slot{no_bucket, 0});
        old.swap(slots_);
        --shift_;
        for (const Slot& s : old)
            if (s.bucket != no_bucket) slots_[place(buckets_[s.bucket].key)] = s;
    }
};

// Each row linked to the next row of its bucket (n after the last one), in increasing order.
struct Chains {
    // Bucket of each row (none for rows matching nothing) and the link; every row writes both.
    std::unique_ptr<std::uint32_t[]> of, next;
    std::vector<std::uint32_t> first;  // first row of each bucket
    std::vector<std::uint8_t> same;    // of each bucket
    std::vector<std::uint32_t> near_start, near;  // the other buckets within one key step

    bool alone(std::uint32_t c) const { return near_start[c] == near_start[c + 1]; }
};

template <bool Flags>
Chains make_chains(const Rows<Flags>& r) {
    const std::size_t n = r.n;
    const double *p = r.p.data, *v = r.v.data;
    const KeyScale sp = key_scale(p, n), sv = key_scale(v, n);
    Chains ch;
    ch.of = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    ch.next = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    std::vector<Bucket> buckets;
    KeyTable table(buckets);
    for (std::size_t k = 0; k < n; ++k) {
        if (!r.can_match(k)) {
            ch.of[k] = no_bucket;
            continue;
        }
        const Key key{sp.key(p[k]), sv.key(v[k]), Flags ? r.f.data[k] : 0};
        const auto fresh = static_cast<std::uint32_t>(buckets.size());
        const std::uint32_t c = table.insert(key, fresh);
        const auto row = static_cast<std::uint32_t>(k);
        if (c == no_bucket) {
            buckets.push_back({key, row, true});
            ch.first.push_back(row);
            ch.of[k] = fresh;
        } else {
            Bucket& b = buckets[c];
            ch.next[b.last] = row;
            b.same &= p[k] == p[b.last] && v[k] == v[b.last];
            b.last = row;
            ch.of[k] = c;
        }
    }
    ch.near_start.assign(1, 0);
    ch.same.reserve(buckets.size());
    for (const Bucket& b : buckets) {
        ch.next[b.last] = static_cast<std::uint32_t>(n);
        ch.same.push_back(b.same);
        for (std::int64_t dp = -1; dp <= 1; ++dp)
            for (std::int64_t dv = -1; dv <= 1; ++dv) {
                if (dp == 0 && dv == 0) continue;
                const std::uint32_t d = table.find({b.key.kp + dp, b.key.kv + dv, b.key.flag});
                if (d != no_bucket) ch.near.push_back(d);
            }
        ch.near_start.push_back(static_cast<std::uint32_t>(ch.near.size()));
    }
    return ch;
}

// Calls fn(k) for the rows k of row i's window that match it: in increasing k within its own
// bucket and within each neighbouring one; returns how many buckets gave any. head[c] is the
// first row of bucket c after row i.
template <bool Flags, class Fn>
unsigned each_chained_match(const Rows<Flags>& r, const Chains& ch,
                            const std::vector<std::uint32_t>& head, std::size_t i,
                            std::size_t end, Fn&& fn) {
    const std::uint32_t c = ch.of[i];
    const std::uint32_t* next = ch.next.get();
    if (ch.alone(c) && ch.same[c]) {
        std::size_t k = next[i];
        if (k >= end) return 0;
        for (; k < end; k = next[k]) fn(k);
        return 1;
    }
    const double *p = r.p.data, *v = r.v.data;
    const std::int64_t* f = r.f.data;
    const double pi = p[i], vi = v[i];
    auto walk = [&](std::size_t k) -> unsigned {
        unsigned any = 0;
        for (; k < end; k = next[k])
            if (std::fabs(p[k] - pi) < tolerance && std::fabs(v[k] - vi) < tolerance &&
                (!Flags || f[k] == f[i])) {
                fn(k);
                any = 1;
            }
        return any;
    };
    unsigned lists = walk(next[i]);
    for (std::size_t q = ch.near_start[c]; q < ch.near_start[c + 1]; ++q)
        lists += walk(head[ch.near[q]]);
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
    const Chains ch = make_chains(r);
    std::vector<std::uint32_t> head(ch.first);
    std::vector<std::pair<std::size_t, double>> found;
    const double* v = r.v.data;
    std::size_t end = 0;
    for (std::size_t i = 0; i < r.n; ++i) {
        end = advance_end(r, i, end);
        double sum = v[i];
        const std::uint32_t c = ch.of[i];
        if (c != no_bucket) {
            head[c] = ch.next[i];
            if (ch.alone(c)) {
                each_chained_match(r, ch, head, i, end, [&](std::size_t k) { sum = sum + v[k]; });
            } else {
                found.clear();
                const unsigned lists = each_chained_match(
                    r, ch, head, i, end, [&](std::size_t k) { found.emplace_back(k, v[k]); });
                // The scan's order of addition.
                if (lists > 1) std::sort(found.begin(), found.end());
                for (const auto& [k, vk] : found) sum = sum + vk;
            }
        }
        out[i] = sum;
    }
}

template <bool Flags>
void group_rows_chained(const Rows<Flags>& r, std::int32_t* groups) {
    const Chains ch = make_chains(r);
    std::vector<std::uint32_t> head(ch.first);
    std::uint32_t counter = 0;  // wraps like the 32-bit numbers it hands out
    std::size_t end = 0;
    for (std::size_t j = 0; j < r.n; ++j) {
        end = advance_end(r, j, end);
        const std::uint32_t b = ch.of[j];
        if (b == no_bucket) continue;
        head[b] = ch.next[j];
        if (groups[j] != 0) continue;
        const auto c = static_cast<std::int32_t>(++counter);
        groups[j] = c;
        each_chained_match(r, ch, head, j, end, [&](std::size_t k) { groups[k] = c; });
    }
}

// Rows per window past which following chains beats scanning every row of the window
// (measured on tick days); the group scan skips numbered rows, so it holds out longer.
constexpr double chain_sums_from = 80.0;
constexpr double chain_groups_from = 256.0;

// Whether windows hold more than `rows_per_window` rows on average, judged from evenly spaced
// rows. Their window ends come by bisection, as for ordered seconds s[k] - s[i] grows with k.
template <bool Flags>
bool long_windows(const Rows<Flags>& r, bool ordered, double rows_per_window) {
    if (!ordered || r.n == 0 || r.n >= no_bucket) return false;  // rows are 32-bit in chains
    const std::size_t step = std::max<std::size_t>(1, r.n / 4096);
    const double *s = r.s, *last = r.s + r.n;
    double rows = 0.0, samples = 0.0;
    for (std::size_t i = 0; i < r.n; i += step) {
        const double si = s[i];
        const double* end =
            std::partition_point(s + i + 1, last, [&](double sk) { return !(sk - si > r.w); });
        rows += static_cast<double>(end - (s + i + 1));
        samples += 1.0;
    }
    return rows / samples > rows_per_window;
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
