// An optional wall-clock limit for long computations, checked at points the caller
// chooses. Plain C++, so that kernels in any folder can use it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quelvar {

class Timeout {
public:
    // Starts the clock that every later check measures from. A NaN or +inf limit is kept
    // as given: it simply never compares as exceeded.
    explicit Timeout(std::optional<double> limit_seconds)
        : limit_(limit_seconds), start_(std::chrono::steady_clock::now()) {}

    bool has_limit() const noexcept { return limit_.has_value(); }

    // Throws RuntimeError "计算超时: <reason> (耗时 <elapsed>秒)" once the elapsed time is
    // strictly greater than the limit. Without a limit it does not read the clock.
    void check(std::string_view reason) const {
        if (limit_) check_clock(reason);
    }

private:
    // Seconds since the start, never negative, as whole seconds + nanoseconds / 1e9.
    double elapsed_seconds() const;
    void check_clock(std::string_view reason) const;

    std::optional<double> limit_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace quelvar
