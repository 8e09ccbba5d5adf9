// An optional wall-clock limit for long computations, checked at points the caller
// chooses. Plain C++, so that kernels in any folder can use it.
#pragma once

#include <chrono>
#include <cstdint>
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

// Checks at points inside a loop whose steps are too short for a clock reading each: the
// caller counts the work done, and a check reads the clock only once the work counted
// since the last reading reaches the budget, so an exceeded limit is noticed within
// about one budget of work. Checks outside loops stay with Timeout::check, which always
// reads the clock. Without a limit nothing is read.
class PacedChecks {
public:
    PacedChecks(const Timeout& timeout, std::uint64_t budget) noexcept
        : timeout_(timeout),
          budget_(timeout.has_limit() ? budget : std::numeric_limits<std::uint64_t>::max()) {}

    void add(std::uint64_t work) noexcept { work_ += work; }

    void check(std::string_view reason) {
        if (work_ < budget_) return;
        work_ = 0;
        timeout_.check(reason);
    }

private:
    const Timeout& timeout_;
    std::uint64_t budget_;
    std::uint64_t work_ = 0;
};

}  // namespace quelvar
