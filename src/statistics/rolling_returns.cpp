#include "statistics/rolling_returns.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/cpu.hpp"

namespace quelvar::statistics {

namespace {

constexpr double epsilon = std::numeric_limits<double>::epsilon();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using v4 = double __attribute__((vector_size(32)));

// Window w (the one ending at position w + span) holds the m returns r[w], r[w + d], ...,
// r[w + (m - 1) d]; each return is computed once and read by every window that holds it.
struct Returns {
    std::vector<double> r;
    std::size_t d = 0;
    std::size_t m = 0;
};

// Mean and population variance of the windows w .. w + lanes - 1 of r, where r points at
// the first return of window w. Lanes are consecutive windows; each sums its own terms in
// index order, so a vector lane gives the bits of the plain loop.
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

template <class Lane, std::size_t Regs>
inline void moments(const Returns& R, std::size_t w, std::size_t count, double* mean,
                    double* var) {
    constexpr std::size_t block = Regs * sizeof(Lane) / sizeof(double);
    const double* r = R.r.data() + w;
    std::size_t i = 0;
    for (; i + block <= count; i += block)
        moments_block<Lane, Regs>(r + i, R.d, R.m, mean + i, var + i);
    for (; i < count; ++i) moments_block<double, 1>(r + i, R.d, R.m, mean + i, var + i);
}

// Eight registers of four lanes keep enough independent additions in flight to hide their
// latency.
__attribute__((target("avx"), flatten)) void moments_avx(const Returns& R, std::size_t w,
                                                          std::size_t count, double* mean,
                                                          double* var) {
    moments<v4, 8>(R, w, count, mean, var);
}

void moments_plain(const Returns& R, std::size_t w, std::size_t count, double* mean,
                   double* var) {
    moments<double, 8>(R, w, count, mean, var);
}

void volatility_or_cv(const Returns& R, std::size_t span, bool cv, double* out,
                      std::size_t windows) {
    const auto kernel = cpu::has_avx() ? moments_avx : moments_plain;
    constexpr std::size_t chunk = 256;
    double mean[chunk], var[chunk];
    for (std::size_t w = 0; w < windows; w += chunk) {
        const std::size_t count = std::min(chunk, windows - w);
        kernel(R, w, count, mean, var);
        double* dst = out + w + span;
        for (std::size_t i = 0; i < count; ++i) {
            const double sd = var[i] > 0.0 ? std::sqrt(var[i]) : 0.0;
            if (!cv) {
                dst[i] = sd;
            } else {
                const double a = std::fabs(mean[i]);
                // The mean is tested first; a NaN mean passes.
                dst[i] = epsilon > a ? nan : (var[i] > 0.0 ? sd / a : 0.0);
            }
        }
    }
}

// Ascending with NaN after every number: a total order, so a sorted window is unique up to
// the arrangement of equal elements. Equal elements are the same value (returns are never
// -0.0, the logarithm of a positive quotient being +0.0 at 1), which makes every sorted
// arrangement the one a stable sort gives.
inline bool before(double a, double b) noexcept {
    return a < b || (std::isnan(b) && !std::isnan(a));
}

double qcv_of_sorted(const double* s, std::size_t m) {
    const double median = m % 2 ? s[m / 2] : (s[m / 2 - 1] + s[m / 2]) * 0.5;
    const double med = std::fabs(median);
    if (epsilon > med) return nan;
    const std::size_t q1 = m / 4, q3 = 3 * m / 4;
    const double iqr = m % 4 ? s[q3] - s[q1]
                             : (s[q3 - 1] + s[q3]) * 0.5 - (s[q1 - 1] + s[q1]) * 0.5;
    return iqr >= 0.0 ? iqr / med : nan;
}

// Replaces one copy of `gone` by `added` in the sorted s[0..m), moving only the elements
// that lie between the two values.
void replace_sorted(double* s, std::size_t m, double gone, double added) {
    if (before(gone, added)) {
        double* from = std::upper_bound(s, s + m, gone, before) - 1;
        double* to = std::lower_bound(from + 1, s + m, added, before);
        std::memmove(from, from + 1, static_cast<std::size_t>(to - from - 1) * sizeof(double));
        to[-1] = added;
    } else if (before(added, gone)) {
        double* from = std::lower_bound(s, s + m, gone, before);
        double* to = std::upper_bound(s, from, added, before);
        std::memmove(to + 1, to, static_cast<std::size_t>(from - to) * sizeof(double));
        *to = added;
    }
}

// Windows w and w + d differ by one return out (r[w]) and one in (r[w + m d]), so each
// residue class of w keeps one sorted window up to date.
void qcv(const Returns& R, std::size_t span, double* out, std::size_t windows) {
    const std::size_t d = R.d, m = R.m;
    const double* r = R.r.data();
    std::vector<double> sorted(m);
    for (std::size_t c = 0; c < std::min(d, windows); ++c) {
        for (std::size_t j = 0; j < m; ++j) sorted[j] = r[c + j * d];
        std::sort(sorted.begin(), sorted.end(), before);
        out[c + span] = qcv_of_sorted(sorted.data(), m);
        for (std::size_t w = c + d; w < windows; w += d) {
            replace_sorted(sorted.data(), m, r[w - d], r[w - d + m * d]);
            out[w + span] = qcv_of_sorted(sorted.data(), m);
        }
    }
}

}  // namespace

std::vector<double> rolling_dispersion(const View1D<double>& prices, std::uint64_t lookback,
                                       std::uint64_t interval, std::uint64_t min_periods,
                                       Dispersion measure) {
    if (interval == 0) throw_value_error("interval 必须大于 0");
    const std::size_t n = prices.size;
    std::vector<double> out(n, nan);
    // The window of position k starts at k - span; lookback 0 wraps to a span no position
    // reaches. Every full window has the same number of samples.
    const std::uint64_t span = lookback - 1;
    if (span >= n) return out;
    const std::uint64_t samples = span / interval + 1;
    if (samples < std::max<std::uint64_t>(min_periods, 1)) return out;
    const std::size_t windows = n - span;
    Returns R;
    R.d = interval;
    R.m = samples - 1;
    if (R.m == 0) {
        if (measure != Dispersion::Qcv) std::fill(out.begin() + static_cast<std::ptrdiff_t>(span), out.end(), 0.0);
        return out;
    }
    // m d <= span < n, so neither the count nor any index below overflows.
    const std::size_t count = windows + (R.m - 1) * R.d;
    R.r.resize(count);
    for (std::size_t a = 0; a < count; ++a) R.r[a] = std::log(prices[a + R.d] / prices[a]);
    if (measure == Dispersion::Qcv)
        qcv(R, span, out.data(), windows);
    else
        volatility_or_cv(R, span, measure == Dispersion::Cv, out.data(), windows);
    return out;
}

}  // namespace quelvar::statistics
