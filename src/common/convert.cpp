#include "common/convert.hpp"

#include <immintrin.h>

#include "common/cpu.hpp"

namespace quelvar {

namespace {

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

}  // namespace

Seconds to_seconds(const View1D<double>& nanoseconds) {
    const std::size_t n = nanoseconds.size;
    Seconds out{std::make_unique_for_overwrite<double[]>(n), true};
    double* s = out.values.get();
    if (cpu::has_avx2() && nanoseconds.contiguous()) {
        out.ordered = to_seconds_avx2(nanoseconds.data, s, n);
    } else {
        double previous = -INFINITY;
        for (std::size_t k = 0; k < n; ++k) {
            s[k] = nanoseconds[k] / 1e9;
            out.ordered &= s[k] >= previous;  // NaN fails here
            previous = s[k];
        }
    }
    // Non-decreasing, so finite everywhere once both ends are.
    out.ordered &= n == 0 || (s[0] > -INFINITY && s[n - 1] < INFINITY);
    return out;
}

}  // namespace quelvar
