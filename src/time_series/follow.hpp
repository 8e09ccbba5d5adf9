#pragma once

#include <cstdint>
#include <vector>

#include "common/native.hpp"

namespace quelvar::time_series {

// Forward-window scans over a tick series: times in nanoseconds, windows in seconds.
// `flags` may be null (no flag test). Throw ValueError when a column is shorter than times.

// One byte per row: 1 when no later price in the row's window is higher.
std::vector<std::uint8_t> local_peaks_within_window(View1D<double> times, View1D<double> prices,
                                                    double window);

std::vector<double> follow_volume_sums(View1D<double> times, View1D<double> prices,
                                       View1D<double> volumes, const View1D<std::int64_t>* flags,
                                       double window);

std::vector<std::int32_t> follow_groups(View1D<double> times, View1D<double> prices,
                                        View1D<double> volumes, const View1D<std::int64_t>* flags,
                                        double window);

}  // namespace quelvar::time_series
