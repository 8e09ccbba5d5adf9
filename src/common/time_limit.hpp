// An optional wall-clock limit for long computations, checked at points the caller
// chooses. Plain C++, so that kernels in any folder can use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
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

// The checks of a hot loop, spaced by the work done instead of by iterations: a clock
// reading costs as much as tens of cheap iterations, so a check per few iterations would
// cost more than the work it watches. Work is counted in units the caller chooses; the
// clock is read once `budget` units have been done since the last reading, so an exceeded
// limit is noticed within one budget of work.
class PacedCheck {
public:
    PacedCheck(const Timeout& timeout, std::string_view reason, std::size_t budget) noexcept
        : timeout_(timeout), reason_(reason), budget_(budget) {}

    // Units that may still be done before the next reading; unbounded without a limit.
    std::size_t room() const noexcept {
        return timeout_.has_limit() ? budget_ - done_ : std::numeric_limits<std::size_t>::max();
    }

    // Counts `work` units as done; reads the clock once the budget is used up.
    void spend(std::size_t work) {
        if (!timeout_.has_limit()) return;
        done_ += work;
        if (done_ < budget_) return;
        done_ = 0;
        timeout_.check(reason_);
    }

private:
    const Timeout& timeout_;
    std::string_view reason_;
    std::size_t budget_;
    std::size_t done_ = 0;
};

}  // namespace quelvar
