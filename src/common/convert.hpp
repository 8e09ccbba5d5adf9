// Conversions that several tick families make the same way.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "common/native.hpp"

namespace quelvar {

// Float64 to int64, saturating at both ends; NaN gives 0.
inline std::int64_t saturating_int64(double x) noexcept {
    constexpr double two63 = 9223372036854775808.0;
    if (std::isnan(x)) return 0;
    if (x >= two63) return std::numeric_limits<std::int64_t>::max();
    if (x < -two63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// Nanosecond timestamps as seconds (each t / 1e9), converted once per call. `ordered` means
// every second is finite and none is below its predecessor: then s[k] - s[i] grows with k,
// since rounding is monotonic, and a forward window ends at the first row past it.
struct Seconds {
    std::unique_ptr<double[]> values;
    bool ordered = true;
    const double* data() const noexcept { return values.get(); }
};

Seconds to_seconds(const View1D<double>& nanoseconds);

}  // namespace quelvar
