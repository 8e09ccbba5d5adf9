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
        : limit_(limit_seconds), start_(now()) {}

    bool has_limit() const noexcept { return limit_.has_value(); }

    // Throws RuntimeError "计算超时: <reason> (耗时 <elapsed>秒)" once the elapsed time is
    // strictly greater than the limit. Without a limit it does not read the clock.
    void check(std::string_view reason) const {
        if (limit_) check_clock(reason);
    }

private:
    // The monotonic clock. For tests, QUELVAR_TEST_CLOCK_STEP_NS (read once per process)
    // replaces it by one that advances that many nanoseconds at every reading, so that
    // which check first sees a limit passed depends on the checks made, not on timing.
    static std::chrono::steady_clock::time_point now();
    // Seconds since the start, never negative, as whole seconds + nanoseconds / 1e9.
    double elapsed_seconds() const;
    void check_clock(std::string_view reason) const;

    std::optional<double> limit_;
    std::chrono::steady_clock::time_point start_;
};

// The checks of a hot loop, spaced by the work done instead of by iterations: a clock
// reading costs as much as tens of cheap iterations. Work is counted in units the caller
// chooses; a check reads the clock only once `budget` units have been done since the last
// reading, so an exceeded limit is noticed within one budget of work. Checks outside loops
// stay with Timeout::check, which always reads the clock. Without a limit nothing is read.
class PacedCheck {
public:
    PacedCheck(const Timeout& timeout, std::size_t budget, std::string_view reason = {}) noexcept
        : timeout_(timeout),
          budget_(timeout.has_limit() ? budget : std::numeric_limits<std::size_t>::max()),
          reason_(reason) {}

    // Units that may still be done before the next reading.
    std::size_t room() const noexcept { return budget_ - done_; }

    // Counts `work` units as done without reading the clock.
    void add(std::size_t work) noexcept { done_ += work; }

    // Reads the clock, failing with `reason`, once the budget is used up.
    void check(std::string_view reason) {
        if (done_ < budget_) return;
        done_ = 0;
        timeout_.check(reason);
    }

    // Both, with the reason given at construction.
    void spend(std::size_t work) {
        add(work);
        check(reason_);
    }

private:
    const Timeout& timeout_;
    std::size_t budget_;
    std::string_view reason_;
    std::size_t done_ = 0;
};

}  // namespace quelvar
