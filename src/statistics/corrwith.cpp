#include "statistics/corrwith.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/cpu.hpp"
#include "common/parallel_rows.hpp"

namespace quelvar::statistics {

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double epsilon = 2.220446049250313e-16;
constexpr std::uint64_t chunk = 32;  // pairs per first-level sum

// Columns are computed in blocks of up to `block_cap` side by side, reading the rows once
// per block rather than once per column: with rows laid out contiguously each cache line
// then serves every column it holds. Each column still follows its own kept pairs, chunks
// and sums exactly as it would alone, so results do not depend on the blocks. The lanes
// are branch-free: a dropped row adds +0.0, which leaves every sum unchanged because sums
// that start at +0.0 never become -0.0. Two passes over the rows (sums, then deviations)
// take the place of a buffer of the kept pairs.
constexpr std::size_t block_cap = 64;
// Columns per unit of parallel work: a block always holds whole units.
constexpr std::size_t unit = 4;

// v where the mask is all ones, +0.0 where it is zero. Bit operations rather than a
// conditional, which the vectoriser would have to keep as a branch.
inline double masked(double v, std::uint64_t mask) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & mask);
}

struct Block {
    const double* x;  // element (r, j) at x[r * xr + j * xc]
    const double* y;
    std::ptrdiff_t xr, xc, yr, yc;
    std::size_t rows, width;
};

// Unit: both column steps are 1, so the lane loops run over contiguous memory.
template <bool Unit>
[[gnu::always_inline]] inline void correlate_block(const Block& B, bool drop_na, double* out) {
    const std::size_t m = B.width;
    const std::ptrdiff_t xc = Unit ? 1 : B.xc, yc = Unit ? 1 : B.yc;
    std::uint64_t k[block_cap] = {};
    double sx[block_cap] = {}, sy[block_cap] = {};
    for (std::size_t r = 0; r < B.rows; ++r) {
        const double* xrow = B.x + static_cast<std::ptrdiff_t>(r) * B.xr;
        const double* yrow = B.y + static_cast<std::ptrdiff_t>(r) * B.yr;
        for (std::size_t j = 0; j < m; ++j) {
            const double a = xrow[static_cast<std::ptrdiff_t>(j) * xc];
            const double b = yrow[static_cast<std::ptrdiff_t>(j) * yc];
            const std::uint64_t keep = std::uint64_t{0} - ((a == a) & (b == b));
            k[j] -= keep;
            sx[j] += masked(a, keep);
            sy[j] += masked(b, keep);
        }
    }
    double mx[block_cap], my[block_cap];
    bool any = false;
    for (std::size_t j = 0; j < m; ++j) {
        any = any || (k[j] >= 2 && (drop_na || k[j] == B.rows));
        mx[j] = sx[j] / static_cast<double>(k[j]);
        my[j] = sy[j] / static_cast<double>(k[j]);
    }
    if (!any) return;
    std::uint64_t n[block_cap] = {};
    double cxy[block_cap] = {}, cxx[block_cap] = {}, cyy[block_cap] = {};
    double txy[block_cap] = {}, txx[block_cap] = {}, tyy[block_cap] = {};
    for (std::size_t r = 0; r < B.rows; ++r) {
        const double* xrow = B.x + static_cast<std::ptrdiff_t>(r) * B.xr;
        const double* yrow = B.y + static_cast<std::ptrdiff_t>(r) * B.yr;
        for (std::size_t j = 0; j < m; ++j) {
            const double a = xrow[static_cast<std::ptrdiff_t>(j) * xc];
            const double b = yrow[static_cast<std::ptrdiff_t>(j) * yc];
            const std::uint64_t keep = std::uint64_t{0} - ((a == a) & (b == b));
            const double dx = a - mx[j], dy = b - my[j];
            cxy[j] += masked(dy * dx, keep);
            cxx[j] += masked(dx * dx, keep);
            cyy[j] += masked(dy * dy, keep);
            n[j] -= keep;
            const std::uint64_t full = std::uint64_t{0} - (n[j] == chunk);
            txy[j] += masked(cxy[j], full);
            txx[j] += masked(cxx[j], full);
            tyy[j] += masked(cyy[j], full);
            cxy[j] = masked(cxy[j], ~full);
            cxx[j] = masked(cxx[j], ~full);
            cyy[j] = masked(cyy[j], ~full);
            n[j] &= ~full;
        }
    }
    for (std::size_t j = 0; j < m; ++j) {
        const bool defined = k[j] >= 2 && (drop_na || k[j] == B.rows);
        const double sxy = txy[j] + cxy[j], sxx = txx[j] + cxx[j], syy = tyy[j] + cyy[j];
        if (defined && !(std::fabs(sxx) < epsilon) && !(std::fabs(syy) < epsilon))
            out[j] = sxy / (std::sqrt(syy) * std::sqrt(sxx));
    }
}

void correlate_scalar(const Block& B, bool drop_na, double* out) {
    correlate_block<false>(B, drop_na, out);
}
void correlate_unit(const Block& B, bool drop_na, double* out) {
    correlate_block<true>(B, drop_na, out);
}
__attribute__((target("avx2"), flatten)) void correlate_unit_avx2(const Block& B, bool drop_na,
                                                                  double* out) {
    correlate_block<true>(B, drop_na, out);
}

}  // namespace

std::vector<double> dataframe_corrwith(const MatrixView& x, const MatrixView& y, bool drop_na) {
    if (x.rows != y.rows) throw_value_error("两个数据框的行数必须相同");
    const std::size_t columns = std::min(x.cols, y.cols);
    std::vector<double> out(columns, nan_v);
    if (columns == 0 || x.rows == 0) return out;
    // A single column has no step that matters.
    const bool unit_steps = (x.col_step == 1 || columns == 1) && (y.col_step == 1 || columns == 1);
    // Rows laid out down the columns gain nothing from wide blocks but cache misses.
    const bool row_major = unit_steps && x.row_step != 1 && y.row_step != 1;
    const std::size_t cap = row_major ? block_cap : unit;
    auto run = unit_steps ? (cpu::has_avx2() ? correlate_unit_avx2 : correlate_unit) : correlate_scalar;
    const std::size_t units = (columns + unit - 1) / unit;
    parallel::for_rows(parallel::Pool::Default, units, 1, [&](std::size_t b, std::size_t e) {
        const std::size_t end = std::min(e * unit, columns);
        for (std::size_t c = b * unit; c < end; c += cap) {
            const Block B{x.data + static_cast<std::ptrdiff_t>(c) * x.col_step,
                          y.data + static_cast<std::ptrdiff_t>(c) * y.col_step,
                          x.row_step, x.col_step, y.row_step, y.col_step, x.rows,
                          std::min(cap, end - c)};
            run(B, drop_na, out.data() + c);
        }
    });
    return out;
}

}  // namespace quelvar::statistics
