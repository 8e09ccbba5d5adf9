// Shannon entropy of the traded volume per order id, cumulative from the first trade:
// up to one trade, extended through a whole-second time window, and the change between
// the two at every new running price high or low.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/native.hpp"

namespace quelvar::sequence {

// Truncation toward zero to int64, saturating; NaN gives 0.
std::int64_t saturating_whole(double x) noexcept;

// The whole second of a nanosecond timestamp.
inline std::int64_t whole_second(double exchtime_ns) noexcept {
    return saturating_whole(exchtime_ns / 1e9);
}

// second + window, clamped to the int64 range.
std::int64_t window_limit(std::int64_t second, std::int64_t window) noexcept;

// Scans j = from, from+1, ... and stops at the first row whose second exceeds `limit`
// (later rows are not looked at); returns that row - 1, or the last row.
std::size_t window_end(const View1D<double>& exchtime, std::size_t from, std::int64_t limit) noexcept;

double calculate_base_entropy(const View1D<double>& exchtime, const View1D<std::int64_t>& order,
                              const View1D<double>& volume, std::uint64_t index);

double calculate_window_entropy(const View1D<double>& exchtime, const View1D<std::int64_t>& order,
                                const View1D<double>& volume, std::uint64_t index,
                                double window_seconds);

// Per trade: window entropy minus base entropy at new highs (lows), NaN elsewhere.
// With a count, only the `top_k` highest highs (`bottom_k` lowest lows) are evaluated.
std::vector<double> entropy_change_at_high(const View1D<double>& exchtime,
                                        const View1D<std::int64_t>& order,
                                        const View1D<double>& volume, const View1D<double>& price,
                                        double window_seconds, std::optional<std::uint64_t> top_k);

std::vector<double> entropy_change_at_low(const View1D<double>& exchtime,
                                               const View1D<std::int64_t>& order,
                                               const View1D<double>& volume,
                                               const View1D<double>& price, double window_seconds,
                                               std::optional<std::uint64_t> bottom_k);

}  // namespace quelvar::sequence
