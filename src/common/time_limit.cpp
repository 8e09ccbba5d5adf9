#include "common/time_limit.hpp"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/native.hpp"

namespace quelvar {
namespace {

// The shortest decimal that reads back to `seconds`, in plain notation ("0.25", "3",
// "0.000012"): the timeout text never uses an exponent.
std::string plain_decimal(double seconds) {
    // Fixed notation without a precision is the shortest round-trip form; 400 bytes hold
    // every finite double written that way.
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
    if (ec != std::errc()) fault("float text does not fit its buffer");
    return std::string(buf, end);
}

// The test clock's step in nanoseconds, 0 for the real clock.
std::int64_t test_clock_step() {
    const char* text = std::getenv("QUELVAR_TEST_CLOCK_STEP_NS");
    std::int64_t step = 0;
    if (text) std::from_chars(text, text + std::strlen(text), step);
    return step > 0 ? step : 0;
}

}  // namespace

std::chrono::steady_clock::time_point Timeout::now() {
    static const std::int64_t step = test_clock_step();
    if (step == 0) return std::chrono::steady_clock::now();
    static std::atomic<std::int64_t> ticks{0};
    const std::chrono::nanoseconds reading(ticks.fetch_add(step, std::memory_order_relaxed) + step);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(reading));
}

double Timeout::elapsed_seconds() const {
    using namespace std::chrono;
    const std::int64_t ns = duration_cast<nanoseconds>(now() - start_).count();
    if (ns <= 0) return 0.0;
    const std::int64_t whole = ns / 1'000'000'000;
    const std::int64_t frac = ns % 1'000'000'000;
    return static_cast<double>(whole) + static_cast<double>(frac) / 1e9;
}

void Timeout::check_clock(std::string_view reason) const {
    const double elapsed = elapsed_seconds();
    if (!(elapsed > *limit_)) return;  // NaN limits land here too
    std::string text = "计算超时: ";
    text.append(reason);
    text += " (耗时 ";
    text += plain_decimal(elapsed);
    text += "秒)";
    throw_runtime_error(std::move(text));
}

}  // namespace quelvar
