#include "sequence/segments.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/cpu.hpp"
#include "common/result_buffer.hpp"

namespace quelvar::sequence {

std::vector<std::int32_t> identify_segments(View1D<double> arr) {
    const std::size_t n = arr.size;
    auto out = result_buffer<std::int32_t>(n);
    out.resize(n);
    if (n == 0) return out;
    // Numbers never decrease, so the last one tells whether any of them left int32.
    std::int64_t number = 1;
    std::int32_t* dst = out.data();
    dst[0] = 1;
    double prev = arr[0];
    for (std::size_t i = 1; i < n; ++i) {
        const double cur = arr[i];
        number += cur != prev;
        dst[i] = static_cast<std::int32_t>(number);
        prev = cur;
    }
    if (number > std::numeric_limits<std::int32_t>::max())
        throw_value_error("段编号超出 int32 范围");
    return out;
}

namespace {

// Smaller of p and q, a NaN operand ignored; -0.0 counts as smaller than 0.0 so that
// the result does not depend on the operand order.
inline double min2(double p, double q) noexcept {
    if (std::isnan(p)) return q;
    if (std::isnan(q)) return p;
    if (p == q) return std::signbit(p) ? p : q;
    return q < p ? q : p;
}

struct Scan {
    View1D<double> a;
    std::size_t l, r;
    RangeProduct best;

    // One two-pointer step at (l, r); returns true when l moved.
    bool step() noexcept {
        const double al = a[l], ar = a[r];
        const double v = static_cast<double>(r - l) * min2(al, ar);
        if (v > best.value) best = {l, r, v};
        const bool left = ar > al;
        if (left)
            ++l;
        else
            --r;
        return left;
    }

    void adjacent(std::size_t from, std::size_t to) noexcept {
        for (std::size_t i = from; i < to; ++i) {
            const double v = min2(a[i - 1], a[i]);
            if (v > best.value) best = {i - 1, i, v};
        }
    }
};

void scan_scalar(Scan& s) noexcept {
    do s.step();
    while (s.l < s.r);
    s.adjacent(1, s.a.size);
}

// The scalar steps stay the reference. The vector code only skips blocks of four steps
// that provably neither record a pair nor turn the scan around: the moving pointer keeps
// moving and no candidate beats the best so far. Any other block is left to the scalar
// steps, so results are those of the plain scan to the bit.
// Four consecutive elements from i; a strided input is read in place, which costs less
// than gathering it into a copy first.
template <bool Strided>
__attribute__((target("avx"))) inline __m256d load4(const double* a, std::ptrdiff_t step,
                                                    std::size_t i) noexcept {
    if constexpr (!Strided) {
        return _mm256_loadu_pd(a + i);
    } else {
        const double* p = a + static_cast<std::ptrdiff_t>(i) * step;
        return _mm256_set_pd(p[3 * step], p[2 * step], p[step], p[0]);
    }
}

template <bool Strided>
__attribute__((target("avx"))) void scan_avx(Scan& s) noexcept {
    const double* a = s.a.data;
    const std::ptrdiff_t step = s.a.step;
    const __m256d lane = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
    do {
        if (s.step()) {
            // l moves while a[r] > a[p]; candidates (r - p) * min2(a[p], a[r]). a[r] is
            // not NaN here, and min_pd takes its second operand when the first is NaN.
            const __m256d ar = _mm256_set1_pd(s.a[s.r]);
            while (s.l + 4 <= s.r) {
                const __m256d ap = load4<Strided>(a, step, s.l);
                const __m256d dist = _mm256_sub_pd(_mm256_set1_pd(double(s.r - s.l)), lane);
                const __m256d v = _mm256_mul_pd(dist, _mm256_min_pd(ap, ar));
                const __m256d bad =
                    _mm256_or_pd(_mm256_cmp_pd(ap, ar, _CMP_NLT_UQ),
                                 _mm256_cmp_pd(v, _mm256_set1_pd(s.best.value), _CMP_GT_OQ));
                if (_mm256_movemask_pd(bad)) break;
                s.l += 4;
            }
        } else {
            // r moves while !(a[p] > a[l]); candidates (p - l) * min2(a[l], a[p]), which is
            // a[p] itself when a[l] is NaN.
            const __m256d al = _mm256_set1_pd(s.a[s.l]);
            const __m256d al_nan = _mm256_cmp_pd(al, al, _CMP_UNORD_Q);
            while (s.l + 4 <= s.r) {
                const __m256d ap = load4<Strided>(a, step, s.r - 3);  // lanes r-3 .. r
                const __m256d dist =
                    _mm256_add_pd(_mm256_set1_pd(double(s.r - 3 - s.l)), lane);
                const __m256d m = _mm256_blendv_pd(_mm256_min_pd(ap, al), ap, al_nan);
                const __m256d v = _mm256_mul_pd(dist, m);
                const __m256d bad =
                    _mm256_or_pd(_mm256_cmp_pd(ap, al, _CMP_GT_OQ),
                                 _mm256_cmp_pd(v, _mm256_set1_pd(s.best.value), _CMP_GT_OQ));
                if (_mm256_movemask_pd(bad)) break;
                s.r -= 4;
            }
        }
    } while (s.l < s.r);

    // Pairs (i - 1, i): min(x, y) and min(y, x) agree unless one is NaN, and then one of
    // them is the other operand, so "either beats best" is exactly "min2 beats best".
    const std::size_t n = s.a.size;
    std::size_t i = 1;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = load4<Strided>(a, step, i - 1);
        const __m256d y = load4<Strided>(a, step, i);
        const __m256d best = _mm256_set1_pd(s.best.value);
        const __m256d bad = _mm256_or_pd(_mm256_cmp_pd(_mm256_min_pd(x, y), best, _CMP_GT_OQ),
                                         _mm256_cmp_pd(_mm256_min_pd(y, x), best, _CMP_GT_OQ));
        if (_mm256_movemask_pd(bad)) s.adjacent(i, i + 4);
    }
    s.adjacent(i, n);
}

}  // namespace

RangeProduct find_max_range_product(View1D<double> a) {
    const std::size_t n = a.size;
    if (n < 2) return {};
    Scan s{a, 0, n - 1, {0, 0, -std::numeric_limits<double>::infinity()}};
    if (cpu::has_avx() && a.step == 1)
        scan_avx<false>(s);
    else if (cpu::has_avx())
        scan_avx<true>(s);
    else
        scan_scalar(s);
    return s.best;
}

}  // namespace quelvar::sequence
