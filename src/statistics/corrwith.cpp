#include "statistics/corrwith.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/cpu.hpp"
#include "common/parallel_rows.hpp"

namespace quelvar::statistics {

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double epsilon = 2.220446049250313e-16;
constexpr double chunk = 32.0;  // pairs per first-level sum

// Columns go to tiles, one vector lane each; a lane follows its own column's kept pairs,
// chunks and sums exactly as the column would alone, so results do not depend on how
// columns are grouped. Lanes are branch-free: a dropped row adds +0.0, which leaves every
// sum unchanged because sums that start at +0.0 never become -0.0. Two passes over the rows
// (sums, then deviations) take the place of a buffer of the kept pairs.
//
// A block of tiles is walked a slice of rows at a time, every tile over the slice in turn:
// each tile's sums stay in registers across the slice, and the slice stays in cache while
// the tiles that share its cache lines read it.
//
// Four lanes for AVX2; the baseline build takes two, the width its vector unit has.
template <std::size_t Lanes>
struct Simd;
template <>
struct Simd<2> {
    static constexpr std::size_t lanes = 2;
    using Vec = double __attribute__((vector_size(16)));
    using Mask = std::int64_t __attribute__((vector_size(16)));
};
template <>
struct Simd<4> {
    static constexpr std::size_t lanes = 4;
    using Vec = double __attribute__((vector_size(32)));
    using Mask = std::int64_t __attribute__((vector_size(32)));
};
constexpr std::size_t max_lanes = 4;
constexpr std::size_t block_columns = 128;
constexpr std::size_t slice_rows = 128;

struct Geometry {
    const double* x;  // column c0 of x: element (r, j) at x[r * xr + j * xc]
    const double* y;
    std::ptrdiff_t xr, xc, yr, yc;
    std::size_t rows;
    bool drop_na;
};

template <class S>
struct Sums {
    typename S::Mask k;
    typename S::Vec sx, sy;
};
template <class S>
struct Deviations {
    typename S::Vec n;  // pairs in the open chunk: a float count compares natively everywhere
    typename S::Vec cxy, cxx, cyy, txy, txx, tyy;
};

// Vectors go by reference: by value, their calling convention would differ between the
// baseline and the AVX2 builds.
template <class Vec, class Mask>
void add_masked(Vec& sum, const Vec& v, const Mask& m) {
    sum += reinterpret_cast<Vec>(reinterpret_cast<const Mask&>(v) & m);
}
template <class Vec, class Mask>
void keep_masked(Vec& v, const Mask& m) {
    v = reinterpret_cast<Vec>(reinterpret_cast<const Mask&>(v) & m);
}

// Lanes beyond the tile's width read as NaN, so they keep no pair.
template <bool Full, class Vec>
void load(Vec& v, const double* p, std::ptrdiff_t step, std::size_t width) {
    if constexpr (Full) {
        std::memcpy(&v, p, sizeof v);
    } else {
        v = Vec{} + nan_v;
        for (std::size_t j = 0; j < width; ++j) v[j] = p[static_cast<std::ptrdiff_t>(j) * step];
    }
}

template <class S, bool Full>
void add_sums(const Geometry& g, std::size_t c, std::size_t width, std::size_t r0,
              std::size_t r1, Sums<S>& s) {
    using Vec = typename S::Vec;
    using Mask = typename S::Mask;
    Mask k = s.k;
    Vec sx = s.sx, sy = s.sy;
    const double* xp = g.x + static_cast<std::ptrdiff_t>(c) * g.xc;
    const double* yp = g.y + static_cast<std::ptrdiff_t>(c) * g.yc;
    for (std::size_t r = r0; r < r1; ++r) {
        Vec a, b;
        load<Full>(a, xp + static_cast<std::ptrdiff_t>(r) * g.xr, g.xc, width);
        load<Full>(b, yp + static_cast<std::ptrdiff_t>(r) * g.yr, g.yc, width);
        const Mask keep = (a == a) & (b == b);
        k -= keep;
        add_masked(sx, a, keep);
        add_masked(sy, b, keep);
    }
    s = {k, sx, sy};
}

template <class S, bool Full>
void add_deviations(const Geometry& g, std::size_t c, std::size_t width, std::size_t r0,
                    std::size_t r1, const typename S::Vec& mx, const typename S::Vec& my,
                    Deviations<S>& d) {
    using Vec = typename S::Vec;
    using Mask = typename S::Mask;
    Vec n = d.n;
    const Vec one = Vec{} + 1.0, chunk_size = Vec{} + chunk;
    Vec cxy = d.cxy, cxx = d.cxx, cyy = d.cyy, txy = d.txy, txx = d.txx, tyy = d.tyy;
    const double* xp = g.x + static_cast<std::ptrdiff_t>(c) * g.xc;
    const double* yp = g.y + static_cast<std::ptrdiff_t>(c) * g.yc;
    for (std::size_t r = r0; r < r1; ++r) {
        Vec a, b;
        load<Full>(a, xp + static_cast<std::ptrdiff_t>(r) * g.xr, g.xc, width);
        load<Full>(b, yp + static_cast<std::ptrdiff_t>(r) * g.yr, g.yc, width);
        const Mask keep = (a == a) & (b == b);
        const Vec dx = a - mx, dy = b - my;
        add_masked(cxy, dy * dx, keep);
        add_masked(cxx, dx * dx, keep);
        add_masked(cyy, dy * dy, keep);
        add_masked(n, one, keep);
        const Mask full = n == chunk_size, open = ~full;
        add_masked(txy, cxy, full);
        add_masked(txx, cxx, full);
        add_masked(tyy, cyy, full);
        keep_masked(cxy, open);
        keep_masked(cxx, open);
        keep_masked(cyy, open);
        keep_masked(n, open);
    }
    d = {n, cxy, cxx, cyy, txy, txx, tyy};
}

// Columns [c0, c0 + width) of the geometry, at most tiles_per_block tiles.
template <class S>
void correlate_block(const Geometry& g, std::size_t width, double* out) {
    using Vec = typename S::Vec;
    constexpr std::size_t lanes = S::lanes, tiles_per_block = block_columns / lanes;
    const std::size_t tiles = (width + lanes - 1) / lanes;
    const bool unit = g.xc == 1 && g.yc == 1;
    auto each_slice = [&](auto&& step) {
        for (std::size_t r0 = 0; r0 < g.rows; r0 += slice_rows) {
            const std::size_t r1 = std::min(g.rows, r0 + slice_rows);
            for (std::size_t t = 0; t < tiles; ++t) {
                const std::size_t w = std::min(lanes, width - t * lanes);
                step(t, w, r0, r1, unit && w == lanes);
            }
        }
    };
    Sums<S> sums[tiles_per_block] = {};
    each_slice([&](std::size_t t, std::size_t w, std::size_t r0, std::size_t r1, bool full) {
        if (full) add_sums<S, true>(g, t * lanes, w, r0, r1, sums[t]);
        else add_sums<S, false>(g, t * lanes, w, r0, r1, sums[t]);
    });
    Vec mx[tiles_per_block], my[tiles_per_block];
    for (std::size_t t = 0; t < tiles; ++t) {
        for (std::size_t j = 0; j < lanes; ++j) {
            const auto k = static_cast<double>(static_cast<std::uint64_t>(sums[t].k[j]));
            mx[t][j] = sums[t].sx[j] / k;
            my[t][j] = sums[t].sy[j] / k;
        }
    }
    Deviations<S> devs[tiles_per_block] = {};
    each_slice([&](std::size_t t, std::size_t w, std::size_t r0, std::size_t r1, bool full) {
        if (full) add_deviations<S, true>(g, t * lanes, w, r0, r1, mx[t], my[t], devs[t]);
        else add_deviations<S, false>(g, t * lanes, w, r0, r1, mx[t], my[t], devs[t]);
    });
    for (std::size_t c = 0; c < width; ++c) {
        const std::size_t t = c / lanes, j = c % lanes;
        const auto k = static_cast<std::uint64_t>(sums[t].k[j]);
        const Deviations<S>& d = devs[t];
        const double sxy = d.txy[j] + d.cxy[j], sxx = d.txx[j] + d.cxx[j];
        const double syy = d.tyy[j] + d.cyy[j];
        const bool defined = k >= 2 && (g.drop_na || k == g.rows);
        out[c] = defined && !(std::fabs(sxx) < epsilon) && !(std::fabs(syy) < epsilon)
                     ? sxy / (std::sqrt(syy) * std::sqrt(sxx))
                     : nan_v;
    }
}

// Each build inlines every helper, so the tiles' sums live in registers of its width.
[[gnu::flatten]] void correlate_block_baseline(const Geometry& g, std::size_t width, double* out) {
    correlate_block<Simd<2>>(g, width, out);
}
__attribute__((target("avx2"), flatten)) void correlate_block_avx2(const Geometry& g,
                                                                   std::size_t width, double* out) {
    correlate_block<Simd<4>>(g, width, out);
}

}  // namespace

std::vector<double> dataframe_corrwith(const MatrixView& x, const MatrixView& y, bool drop_na) {
    if (x.rows != y.rows) throw_value_error("两个数据框的行数必须相同");
    const std::size_t columns = std::min(x.cols, y.cols);
    std::vector<double> out(columns, nan_v);
    if (columns == 0 || x.rows == 0) return out;
    auto run = cpu::has_avx2() ? correlate_block_avx2 : correlate_block_baseline;
    // Work is handed out in units of four columns, a multiple of every tile width.
    const std::size_t units = (columns + max_lanes - 1) / max_lanes;
    constexpr std::size_t units_per_block = block_columns / max_lanes;
    parallel::for_rows(parallel::Pool::Default, units, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t u = b; u < e; u += units_per_block) {
            const std::size_t c = u * max_lanes;
            const std::size_t end = std::min(columns, std::min(e, u + units_per_block) * max_lanes);
            const std::size_t width = end - c;
            const Geometry g{x.data + static_cast<std::ptrdiff_t>(c) * x.col_step,
                             y.data + static_cast<std::ptrdiff_t>(c) * y.col_step,
                             x.row_step, x.col_step, y.row_step, y.col_step, x.rows, drop_na};
            run(g, width, out.data() + c);
        }
    });
    return out;
}

}  // namespace quelvar::statistics
