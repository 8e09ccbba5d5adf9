#include "time_series/trend.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/cpu.hpp"

namespace quelvar::time_series {

double trend(const View1D<double>& y) {
    const std::size_t n = y.size;
    if (n == 0) return 0.0;
    // Positions are i + 1, exact in float64; both means are summed left to right, in one
    // loop since the two chains do not depend on each other.
    double sum_y = 0.0, sum_x = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum_y += y[i];
        sum_x += static_cast<double>(i + 1);
    }
    const double count = static_cast<double>(n);
    const double mean_y = sum_y / count, mean_x = sum_x / count;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(i + 1) - mean_x;
        const double dy = y[i] - mean_y;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    if (syy == 0.0 || sxx == 0.0) return 0.0;
    return sxy / (std::sqrt(syy) * std::sqrt(sxx));
}

namespace {

struct Sums {
    double s1 = 0.0, s2 = 0.0, sxy = 0.0;

    void add(double y, double x) noexcept {
        s1 += y;
        s2 += y * y;
        sxy += x * y;
    }
};

// The order of accumulation is open here. Both paths take the same one, so they agree to
// the bit: element i of the first 4 * (n / 4) goes to partial sum i mod 4, the partials
// combine as (p0 + p2) + (p1 + p3), and the last n mod 4 elements are added one by one.
inline double combine(const double p[4]) noexcept { return (p[0] + p[2]) + (p[1] + p[3]); }

Sums finish(const double s1[4], const double s2[4], const double sxy[4], const View1D<double>& y,
            std::size_t from) noexcept {
    Sums s{combine(s1), combine(s2), combine(sxy)};
    for (std::size_t i = from; i < y.size; ++i) s.add(y[i], static_cast<double>(i + 1));
    return s;
}

Sums scalar_sums(const View1D<double>& y) noexcept {
    const std::size_t quads = y.size / 4 * 4;
    double s1[4] = {}, s2[4] = {}, sxy[4] = {};
    for (std::size_t i = 0; i < quads; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            const double v = y[i + j], x = static_cast<double>(i + j + 1);
            s1[j] += v;
            s2[j] += v * v;
            sxy[j] += x * v;
        }
    }
    return finish(s1, s2, sxy, y, quads);
}

// Asks for the cache line of element i + 256. The hardware prefetcher alone keeps too few
// lines in flight for this loop, whose partial sums wait on one another; a hint this far
// ahead lets it run at the memory's speed. A hint never faults, past the end too.
inline void prefetch_ahead(const View1D<double>& y, std::size_t i) noexcept {
    const auto offset = static_cast<std::ptrdiff_t>(i + 256) * y.step * 8;
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(y.data) +
                                               static_cast<std::uintptr_t>(offset)),
                 _MM_HINT_T0);
}

__attribute__((target("avx"))) Sums avx_sums(const View1D<double>& y) noexcept {
    const std::size_t quads = y.size / 4 * 4;
    __m256d s1 = _mm256_setzero_pd(), s2 = _mm256_setzero_pd(), sxy = _mm256_setzero_pd();
    __m256d x = _mm256_set_pd(4.0, 3.0, 2.0, 1.0);
    const __m256d four = _mm256_set1_pd(4.0);
    const double* p = y.data;
    for (std::size_t i = 0; i < quads; i += 4) {
        prefetch_ahead(y, i);
        __m256d v;
        if (y.step == 1) {
            v = _mm256_loadu_pd(p + i);
        } else if (y.step == 2 && i + 4 < y.size) {
            // Every second element (a column of a two-column array, say): two full loads
            // and three shuffles cost less than four scalar ones. The second load ends one
            // past element i + 3, so the last element's quad takes the general path.
            const __m256d lo = _mm256_loadu_pd(p + 2 * i), hi = _mm256_loadu_pd(p + 2 * i + 4);
            v = _mm256_unpacklo_pd(_mm256_permute2f128_pd(lo, hi, 0x20),
                                   _mm256_permute2f128_pd(lo, hi, 0x31));
        } else {
            v = _mm256_set_pd(y[i + 3], y[i + 2], y[i + 1], y[i]);
        }
        s1 = _mm256_add_pd(s1, v);
        s2 = _mm256_add_pd(s2, _mm256_mul_pd(v, v));
        sxy = _mm256_add_pd(sxy, _mm256_mul_pd(x, v));
        x = _mm256_add_pd(x, four);
    }
    double a[4], b[4], c[4];
    _mm256_storeu_pd(a, s1);
    _mm256_storeu_pd(b, s2);
    _mm256_storeu_pd(c, sxy);
    return finish(a, b, c, y, quads);
}

}  // namespace

double trend_fast(const View1D<double>& y) {
    if (y.size == 0) return 0.0;
    const Sums s = cpu::has_avx() ? avx_sums(y) : scalar_sums(y);
    const double n = static_cast<double>(y.size);
    const double vx = (n * n - 1.0) / 12.0;
    if (vx == 0.0) return 0.0;
    const double mean = s.s1 / n;
    const double syy = s.s2 - mean * mean * n;
    if (syy == 0.0) return 0.0;
    return (s.sxy - 0.5 * (n + 1.0) * n * mean) / (std::sqrt(vx) * std::sqrt(syy));
}

}  // namespace quelvar::time_series
