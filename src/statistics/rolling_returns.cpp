#include "statistics/rolling_returns.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/cpu.hpp"
#include "common/result_buffer.hpp"

namespace quelvar::statistics {

namespace {

constexpr double epsilon = std::numeric_limits<double>::epsilon();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- returns

// Prices on a tick grid repeat their quotients, so a small table keyed by a quotient's bits
// hands back the logarithm computed the first time (the same bits). When a trial shows that
// most quotients are new, the table is dropped for plain calls; a short series never sets
// one up.
class LogTable {
public:
    explicit LogTable(std::size_t quotients) {
        if (quotients < 4 * trial)
            trial_left_ = 0, on_ = false;
        else
            slots_.resize(std::size_t{1} << bits);
    }

    void apply(double* x, std::size_t count) {
        std::size_t i = 0;
        if (trial_left_ > 0) {
            const std::size_t first = std::min(count, trial_left_);
            for (; i < first; ++i) x[i] = lookup(x[i]);
            trial_left_ -= first;
            if (trial_left_ == 0) on_ = misses_ * 2 <= trial;
        }
        if (on_)
            for (; i < count; ++i) x[i] = lookup(x[i]);
        else
            for (; i < count; ++i) x[i] = std::log(x[i]);
    }

private:
    static constexpr std::size_t bits = 12, trial = 8192;
    struct Slot {
        std::uint64_t key = 0;  // +0.0, whose logarithm is -inf
        double value = -std::numeric_limits<double>::infinity();
    };

    double lookup(double q) {
        const auto key = std::bit_cast<std::uint64_t>(q);
        Slot& s = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - bits)];
        if (s.key != key) {
            s = {key, std::log(q)};
            ++misses_;
        }
        return s.value;
    }

    std::vector<Slot> slots_;
    std::size_t trial_left_ = trial, misses_ = 0;
    bool on_ = true;
};

// dst[i] = ln(p[a + d] / p[a]) for a = begin + i, a < end: the quotient first.
void log_returns(const double* p, std::size_t d, std::size_t begin, std::size_t end,
                 double* dst, LogTable& logs) {
    for (std::size_t a = begin; a < end; ++a) dst[a - begin] = p[a + d] / p[a];
    logs.apply(dst, end - begin);
}

// ---------------------------------------------------------------- volatility and CV

using v4 = double __attribute__((vector_size(32)));
using v8 = double __attribute__((vector_size(64)));

// Mean and population variance of consecutive windows, one per lane: window i holds
// r[i], r[i + d], ..., r[i + (m - 1) d]. Each lane sums its own terms in index order, so a
// vector lane gives the bits of the plain loop.
template <class Lane, std::size_t Regs>
inline void moments_block(const double* r, std::size_t d, std::size_t m, double* mean,
                          double* var) {
    constexpr std::size_t width = sizeof(Lane) / sizeof(double);
    const Lane count = Lane{} + static_cast<double>(m);
    Lane s[Regs], q[Regs];
    for (std::size_t i = 0; i < Regs; ++i) s[i] = q[i] = Lane{};
    const double* x = r;
    for (std::size_t j = 0; j < m; ++j, x += d) {
        for (std::size_t i = 0; i < Regs; ++i) {
            Lane v;
            std::memcpy(&v, x + i * width, sizeof v);
            s[i] += v;
        }
    }
    for (std::size_t i = 0; i < Regs; ++i) s[i] /= count;
    x = r;
    for (std::size_t j = 0; j < m; ++j, x += d) {
        for (std::size_t i = 0; i < Regs; ++i) {
            Lane v;
            std::memcpy(&v, x + i * width, sizeof v);
            const Lane e = v - s[i];
            q[i] += e * e;
        }
    }
    for (std::size_t i = 0; i < Regs; ++i) {
        q[i] /= count;
        std::memcpy(mean + i * width, &s[i], sizeof s[i]);
        std::memcpy(var + i * width, &q[i], sizeof q[i]);
    }
}

// In place: vectors cross no call boundary by value, whose layout depends on the target.
inline void lane_sqrt(double& x) { x = std::sqrt(x); }
__attribute__((target("avx"))) inline void lane_sqrt(v4& x) { x = _mm256_sqrt_pd(x); }
__attribute__((target("avx512f"))) inline void lane_sqrt(v8& x) {
    x = _mm512_maskz_sqrt_pd(0xFF, x);
}

// The measure from the moments: √var where var > 0, else 0.0; for CV that over |mean|, or
// NaN where EPSILON > |mean| (tested first, so a NaN mean passes).
template <class Lane>
inline void finish(const double* mean, const double* var, std::size_t count, bool cv,
                   double* out) {
    constexpr std::size_t width = sizeof(Lane) / sizeof(double);
    const Lane zero{};
    std::size_t i = 0;
    for (; i + width <= count; i += width) {
        Lane mu, v;
        std::memcpy(&mu, mean + i, sizeof mu);
        std::memcpy(&v, var + i, sizeof v);
        Lane r = v;
        lane_sqrt(r);
        r = v > zero ? r : zero;
        if (cv) {
            const Lane a = mu < zero ? -mu : mu;
            r = zero + epsilon > a ? zero + nan : (v > zero ? r / a : zero);
        }
        std::memcpy(out + i, &r, sizeof r);
    }
    if constexpr (width > 1) finish<double>(mean + i, var + i, count - i, cv, out + i);
}

// Eight registers keep enough independent additions in flight to hide their latency.
template <class Lane>
inline void volatility_or_cv_block(const double* r, std::size_t d, std::size_t m,
                                   std::size_t count, bool cv, double* out) {
    constexpr std::size_t regs = 8, block = regs * sizeof(Lane) / sizeof(double);
    constexpr std::size_t chunk = 32 * block;
    double mean[chunk], var[chunk];
    for (std::size_t w = 0; w < count; w += chunk) {
        const std::size_t c = std::min(chunk, count - w);
        std::size_t i = 0;
        for (; i + block <= c; i += block)
            moments_block<Lane, regs>(r + w + i, d, m, mean + i, var + i);
        for (; i < c; ++i) moments_block<double, 1>(r + w + i, d, m, mean + i, var + i);
        finish<Lane>(mean, var, c, cv, out + w);
    }
}

// The windows of `count` consecutive positions from r (the first return of the first one).
using BlockKernel = void (*)(const double*, std::size_t, std::size_t, std::size_t, bool,
                             double*);

__attribute__((target("avx512f"), flatten)) void volatility_or_cv_avx512(
    const double* r, std::size_t d, std::size_t m, std::size_t count, bool cv, double* out) {
    volatility_or_cv_block<v8>(r, d, m, count, cv, out);
}

__attribute__((target("avx"), flatten)) void volatility_or_cv_avx(
    const double* r, std::size_t d, std::size_t m, std::size_t count, bool cv, double* out) {
    volatility_or_cv_block<v4>(r, d, m, count, cv, out);
}

void volatility_or_cv_plain(const double* r, std::size_t d, std::size_t m, std::size_t count,
                            bool cv, double* out) {
    volatility_or_cv_block<double>(r, d, m, count, cv, out);
}

BlockKernel volatility_or_cv_kernel() {
    if (!cpu::has_avx()) return volatility_or_cv_plain;
    if (cpu::has_avx512f()) return volatility_or_cv_avx512;
    return volatility_or_cv_avx;
}

// Returns are made chunk by chunk into one buffer that stays in cache; the returns that the
// next chunk's windows share with this one move to its front.
void volatility_or_cv(const double* p, std::size_t n, std::size_t span, std::size_t d,
                      std::size_t m, bool cv, double* out) {
    const BlockKernel kernel = volatility_or_cv_kernel();
    const std::size_t windows = n - span, overlap = (m - 1) * d;
    const std::size_t chunk = std::max<std::size_t>(std::size_t{1} << 14, overlap);
    std::vector<double> r(std::min(chunk, windows) + overlap);
    LogTable logs(windows + overlap);
    std::size_t kept = 0;
    for (std::size_t w = 0; w < windows; w += chunk) {
        const std::size_t count = std::min(chunk, windows - w);
        log_returns(p, d, w + kept, w + count + overlap, r.data() + kept, logs);
        kernel(r.data(), d, m, count, cv, out + span + w);
        std::memmove(r.data(), r.data() + count, overlap * sizeof(double));
        kept = overlap;
    }
}

// ---------------------------------------------------------------- QCV

// Returns sort ascending with NaN after every number (a total order, so the sorted window
// is unique up to the arrangement of equal elements) as signed keys: a number's bits with
// all but the sign flipped when it is negative, NaN the largest key. Equal keys are the same
// value, which makes every sorted arrangement the one a stable sort gives; -0.0 would come
// before +0.0, but a return is never -0.0 (the logarithm of a positive quotient is +0.0 at 1).
using Key = std::int64_t;
constexpr Key nan_key = std::numeric_limits<Key>::max();
constexpr Key magnitude = nan_key;

inline Key sort_key(double x) noexcept {
    if (std::isnan(x)) return nan_key;
    const auto k = std::bit_cast<Key>(x);
    return k < 0 ? k ^ magnitude : k;
}

inline double key_value(Key k) noexcept {
    return k == nan_key ? nan : std::bit_cast<double>(k < 0 ? k ^ magnitude : k);
}

double qcv_of_sorted(const Key* s, std::size_t m) {
    const double median = m % 2 ? key_value(s[m / 2])
                                : (key_value(s[m / 2 - 1]) + key_value(s[m / 2])) * 0.5;
    const double med = std::fabs(median);
    if (epsilon > med) return nan;
    const std::size_t q1 = m / 4, q3 = 3 * m / 4;
    const double iqr = m % 4 ? key_value(s[q3]) - key_value(s[q1])
                             : (key_value(s[q3 - 1]) + key_value(s[q3])) * 0.5 -
                                   (key_value(s[q1 - 1]) + key_value(s[q1])) * 0.5;
    return iqr >= 0.0 ? iqr / med : nan;
}

// Where one copy of `gone` is in the sorted s[0..m) and where `added` goes once it is
// removed: every element is compared (in vector lanes), which costs less than two searches
// whose path cannot be predicted, as long as windows are short. The copy of `gone` taken
// is the one nearest to `added`, so that only the elements between the two values move.
struct Places {
    std::size_t gone, added;
};

template <bool rising>
inline Places places_by_count(const Key* s, std::size_t m, Key gone, Key added) {
    std::size_t g = 0, a = 0;
    for (std::size_t i = 0; i < m; ++i) {
        g += rising ? s[i] <= gone : s[i] < gone;
        a += rising ? s[i] < added : s[i] <= added;
    }
    return rising ? Places{g - 1, a - 1} : Places{g, a};
}

template <bool rising>
inline Places places_by_search(const Key* s, std::size_t m, Key gone, Key added) {
    if (rising) {
        const auto g = static_cast<std::size_t>(std::upper_bound(s, s + m, gone) - s) - 1;
        return {g, static_cast<std::size_t>(std::lower_bound(s + g + 1, s + m, added) - s) - 1};
    }
    const auto g = static_cast<std::size_t>(std::lower_bound(s, s + m, gone) - s);
    return {g, static_cast<std::size_t>(std::upper_bound(s, s + g, added) - s)};
}

// Replaces one copy of `gone` by `added` in the sorted s[0..m).
template <bool by_count>
inline void replace_sorted(Key* s, std::size_t m, Key gone, Key added) {
    if (gone < added) {
        const Places p = by_count ? places_by_count<true>(s, m, gone, added)
                                  : places_by_search<true>(s, m, gone, added);
        std::memmove(s + p.gone, s + p.gone + 1, (p.added - p.gone) * sizeof(Key));
        s[p.added] = added;
    } else if (added < gone) {
        const Places p = by_count ? places_by_count<false>(s, m, gone, added)
                                  : places_by_search<false>(s, m, gone, added);
        std::memmove(s + p.added + 1, s + p.added, (p.gone - p.added) * sizeof(Key));
        s[p.added] = added;
    }
}

// Windows from w = d on, in order: window w updates the sorted window of its residue class
// (the classes' windows lie one after another in `sorted`), so the returns are read in order.
template <bool by_count>
inline void qcv_follow(const Key* r, std::size_t d, std::size_t m, std::size_t windows,
                       Key* sorted, double* out) {
    std::size_t c = 0;
    for (std::size_t w = d; w < windows; ++w) {
        Key* s = sorted + c * m;
        replace_sorted<by_count>(s, m, r[w - d], r[w - d + m * d]);
        out[w] = qcv_of_sorted(s, m);
        c = c + 1 == d ? 0 : c + 1;
    }
}

__attribute__((target("avx2"), flatten)) void qcv_follow_avx2(const Key* r, std::size_t d,
                                                               std::size_t m, std::size_t windows,
                                                               Key* sorted, double* out) {
    qcv_follow<true>(r, d, m, windows, sorted, out);
}

void qcv_follow_plain(const Key* r, std::size_t d, std::size_t m, std::size_t windows,
                      Key* sorted, double* out) {
    qcv_follow<false>(r, d, m, windows, sorted, out);
}

// Window w holds the returns w, w + d, ..., w + (m - 1) d; windows w and w + d differ by one
// return out and one in, so each residue class of w keeps one sorted window up to date.
void qcv(const double* p, std::size_t n, std::size_t span, std::size_t d, std::size_t m,
         double* out) {
    const std::size_t windows = n - span;
    std::vector<Key> r(windows + (m - 1) * d);
    {
        LogTable logs(r.size());
        constexpr std::size_t block = 4096;
        double x[block];
        for (std::size_t a = 0; a < r.size(); a += block) {
            const std::size_t c = std::min(block, r.size() - a);
            log_returns(p, d, a, a + c, x, logs);
            for (std::size_t i = 0; i < c; ++i) r[a + i] = sort_key(x[i]);
        }
    }
    // m d <= span, so the classes' windows take no more room than one window of prices.
    const std::size_t classes = std::min(d, windows);
    std::vector<Key> sorted(classes * m);
    for (std::size_t c = 0; c < classes; ++c) {
        Key* s = sorted.data() + c * m;
        for (std::size_t j = 0; j < m; ++j) s[j] = r[c + j * d];
        std::sort(s, s + m);
        out[span + c] = qcv_of_sorted(s, m);
    }
    constexpr std::size_t longest_counted = 256;
    const auto follow =
        cpu::has_avx2() && m <= longest_counted ? qcv_follow_avx2 : qcv_follow_plain;
    follow(r.data(), d, m, windows, sorted.data(), out + span);
}

}  // namespace

std::vector<double> rolling_dispersion(const View1D<double>& prices, std::uint64_t lookback,
                                       std::uint64_t interval, std::uint64_t min_periods,
                                       Dispersion measure) {
    if (interval == 0) throw_value_error("interval 必须大于 0");
    const std::size_t n = prices.size;
    auto out = result_buffer<double>(n);
    out.assign(n, nan);
    // The window of position k starts at k - span; lookback 0 wraps to a span no position
    // reaches. Every full window has the same number of samples.
    const std::uint64_t span = lookback - 1;
    if (span >= n) return out;
    const std::uint64_t samples = span / interval + 1;
    if (samples < std::max<std::uint64_t>(min_periods, 1)) return out;
    // m d <= span < n: no index below overflows, and an interval past the window leaves
    // one sample.
    const std::size_t m = samples - 1;
    if (m == 0) {
        if (measure != Dispersion::Qcv)
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(span), out.end(), 0.0);
        return out;
    }
    std::vector<double> gathered;
    const double* p = contiguous_prefix(prices, n, gathered).data;
    if (measure == Dispersion::Qcv)
        qcv(p, n, span, interval, m, out.data());
    else
        volatility_or_cv(p, n, span, interval, m, measure == Dispersion::Cv, out.data());
    return out;
}

}  // namespace quelvar::statistics
