#include "common/time_limit.hpp"

#include <charconv>
#include <cstdint>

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

}  // namespace

double Timeout::elapsed_seconds() const {
    using namespace std::chrono;
    const std::int64_t ns =
        duration_cast<nanoseconds>(steady_clock::now() - start_).count();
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
