#include "time_series/dtw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace quelvar::time_series {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::string_view timeout_reason = "DTW距离计算超时";
// With a limit, the clock is read once per this many cells of work: a few microseconds,
// against the ~20 ns of one reading. A row also counts `row_work` cells of its own.
constexpr std::size_t check_budget = 4096;
constexpr std::size_t row_work = 16;

// Minimum that passes over a NaN operand; NaN only when both are NaN.
inline double min_skip_nan(double a, double b) {
    if (std::isnan(a)) return b;
    return b < a ? b : a;
}

// True when no |x - y| can be NaN, so that no cell can be NaN either and a plain minimum
// gives what the NaN-skipping one would.
bool costs_never_nan(std::span<const double> s1, std::span<const double> s2) {
    struct Seen {
        bool nan = false, pos_inf = false, neg_inf = false;
    };
    auto scan = [](std::span<const double> s) {
        Seen seen;
        for (double v : s) {
            seen.nan |= std::isnan(v);
            seen.pos_inf |= v == inf;
            seen.neg_inf |= v == -inf;
        }
        return seen;
    };
    const Seen a = scan(s1), b = scan(s2);
    return !a.nan && !b.nan && !(a.pos_inf && b.pos_inf) && !(a.neg_inf && b.neg_inf);
}

// One cell from its left, upper and diagonal neighbours. Cells are never -0.0, and with
// NaN skipped the minimum does not depend on how the three are grouped; this grouping
// leaves a single minimum on the dependency chain that runs along a row.
template <bool NanFree>
inline double cell(double left, double up, double diag, double x, double y) {
    double best;
    if constexpr (NanFree) {
        const double t = diag < up ? diag : up;
        best = t < left ? t : left;
    } else {
        best = min_skip_nan(left, min_skip_nan(up, diag));
    }
    return best + std::fabs(x - y);
}

// cur[begin .. end) of one row, from cur[begin - 1] and prev[begin - 1 .. end).
template <bool NanFree>
void fill_cells(const double* prev, double* cur, double x, const double* s2, std::size_t begin,
                std::size_t end) {
    double left = cur[begin - 1];
    for (std::size_t j = begin; j < end; ++j) {
        left = cell<NanFree>(left, prev[j], prev[j - 1], x, s2[j - 1]);
        cur[j] = left;
    }
}

// Columns first..last of one row, in runs that fit the work left before the next check;
// the row's own work is counted with its last run.
template <bool NanFree>
void fill_row(const double* prev, double* cur, double x, const double* s2, std::size_t first,
              std::size_t last, PacedCheck& paced) {
    std::size_t j = first;
    for (std::size_t room; last + 1 - j > (room = paced.room()); j += room) {
        fill_cells<NanFree>(prev, cur, x, s2, j, j + room);
        paced.spend(room);
    }
    fill_cells<NanFree>(prev, cur, x, s2, j, last + 1);
    paced.spend(last + 1 - j + row_work);
}

// The columns a row computes: first..last, both within 1..m; empty when first > last.
struct Columns {
    std::size_t first, last;
};

Columns band_columns(std::size_t i, std::size_t m, std::optional<std::uint64_t> radius) {
    if (!radius) return {1, m};
    const std::uint64_t r = *radius;
    const std::size_t lo = i >= r ? i - r : 0;
    return {lo == 0 ? 1 : lo, (r >= m || i >= m - r) ? m : i + r};
}

// Four rows at once, as a wavefront: at step t row k is at column t - k, so the four
// dependency chains are independent and run side by side. Only the last row goes to
// memory; the rows between live in registers. A row reads +inf outside its columns.
constexpr std::size_t block_rows = 4;

template <bool NanFree>
class RowBlock {
public:
    RowBlock(const double* prev, double* out, const double* x, const double* s2,
             const Columns* cols)
        : prev_(prev), out_(out), s2_(s2) {
        for (std::size_t k = 0; k < block_rows; ++k) {
            x_[k] = x[k];
            cols_[k] = cols[k];
            left_[k] = inf;
            older_[k] = inf;
        }
    }

    // Advances every row by one column at step t and returns the cells computed. The last
    // row goes first so that each row still sees the row above at the columns it needs:
    // left_ holds column t - k - 1 of row k, older_ the column before.
    std::size_t step(std::size_t t) {
        std::size_t cells = 0;
        for (std::size_t k = block_rows; k-- > 0;) {
            if (t < cols_[k].first + k) continue;  // not yet in its columns: +inf so far
            const std::size_t j = t - k;
            older_[k] = left_[k];
            if (j > cols_[k].last) {
                left_[k] = inf;
                continue;
            }
            const double up = k == 0 ? prev_[j] : left_[k - 1];
            const double diag = k == 0 ? prev_[j - 1] : older_[k - 1];
            left_[k] = cell<NanFree>(left_[k], up, diag, x_[k], s2_[j - 1]);
            if (k == block_rows - 1) out_[j] = left_[k];
            ++cells;
        }
        return cells;
    }

    // Steps begin..end-1, all of which lie inside every row's columns: step() without the
    // tests, spelt out so that the state stays in registers.
    void full_steps(std::size_t begin, std::size_t end) {
        static_assert(block_rows == 4);
        double a0 = left_[0], a1 = left_[1], a2 = left_[2], a3 = left_[3];
        double b0 = older_[0], b1 = older_[1], b2 = older_[2];  // the last row's is never read
        const double x0 = x_[0], x1 = x_[1], x2 = x_[2], x3 = x_[3];
        for (std::size_t t = begin; t < end; ++t) {
            const double c3 = cell<NanFree>(a3, a2, b2, x3, s2_[t - 4]);
            const double c2 = cell<NanFree>(a2, a1, b1, x2, s2_[t - 3]);
            const double c1 = cell<NanFree>(a1, a0, b0, x1, s2_[t - 2]);
            const double c0 = cell<NanFree>(a0, prev_[t], prev_[t - 1], x0, s2_[t - 1]);
            out_[t - 3] = c3;
            b2 = a2, b1 = a1, b0 = a0;
            a3 = c3, a2 = c2, a1 = c1, a0 = c0;
        }
        left_[0] = a0, left_[1] = a1, left_[2] = a2, left_[3] = a3;
        older_[0] = b0, older_[1] = b1, older_[2] = b2;
    }

private:
    const double* prev_;
    double* out_;
    const double* s2_;
    double x_[block_rows], left_[block_rows], older_[block_rows];
    Columns cols_[block_rows];
};

// Rows i..i+3, each with a non-empty run of columns that starts and ends no further left
// than the row above's.
template <bool NanFree>
void fill_block(const double* prev, double* out, const double* x, const double* s2,
                const Columns* cols, PacedCheck& paced) {
    RowBlock<NanFree> block(prev, out, x, s2, cols);
    // A run of partial steps is a few dozen cells at most (the rows' columns start and
    // end within a few columns of each other), so it is counted as one piece of work.
    auto partial_steps = [&](std::size_t begin, std::size_t end) {
        std::size_t cells = 0;
        for (std::size_t t = begin; t < end; ++t) cells += block.step(t);
        paced.spend(cells);
    };
    const std::size_t begin = cols[0].first, end = cols[block_rows - 1].last + block_rows;
    // Every row is inside its columns from the step where the last row enters its own
    // to the step where the first row leaves its own.
    const std::size_t full_begin = cols[block_rows - 1].first + (block_rows - 1);
    const std::size_t full_end = cols[0].last + 1;
    if (full_begin >= full_end) {
        partial_steps(begin, end);
        return;
    }
    partial_steps(begin, full_begin);
    for (std::size_t t = full_begin; t < full_end;) {
        const std::size_t steps =
            std::min(full_end - t, std::max<std::size_t>(paced.room() / block_rows, 1));
        block.full_steps(t, t + steps);
        paced.spend(steps * block_rows);
        t += steps;
    }
    partial_steps(full_end, end);
}

template <bool NanFree>
double run(std::span<const double> s1, std::span<const double> s2,
           std::optional<std::uint64_t> radius, const Timeout& timeout) {
    const std::size_t n = s1.size(), m = s2.size();
    // Only the last cell is returned, so two rows stand for the whole matrix. Cells
    // outside the band must read as +inf: the band only moves right, so the one stale
    // cell a row can read later is the one just left of its columns, reset before it.
    std::vector<double> prev(m + 1, inf), cur(m + 1, inf);
    prev[0] = 0.0;
    timeout.check(timeout_reason);

    // Inside the rows the checks are spaced by work: rows of a few cells share one.
    PacedCheck paced(timeout, check_budget, timeout_reason);
    for (std::size_t i = 1; i <= n;) {
        if (m >= block_rows && n - i + 1 >= block_rows &&
            band_columns(i + block_rows - 1, m, radius).first <= m) {
            Columns cols[block_rows];
            for (std::size_t k = 0; k < block_rows; ++k) cols[k] = band_columns(i + k, m, radius);
            cur[cols[block_rows - 1].first - 1] = inf;
            fill_block<NanFree>(prev.data(), cur.data(), s1.data() + (i - 1), s2.data(), cols,
                                paced);
            paced.spend(block_rows * row_work);
            i += block_rows;
        } else {
            const Columns cols = band_columns(i, m, radius);
            // Past m+1 the band has left the matrix and nothing reads this row.
            if (cols.first <= m + 1) {
                cur[cols.first - 1] = inf;
                fill_row<NanFree>(prev.data(), cur.data(), s1[i - 1], s2.data(), cols.first,
                                  cols.last, paced);
            } else {
                paced.spend(row_work);
            }
            ++i;
        }
        prev.swap(cur);
    }
    timeout.check(timeout_reason);
    if (radius && (n > m ? n - m : m - n) > *radius) return inf;  // last cell outside the band
    return prev[m];
}

}  // namespace

double dtw_distance(std::span<const double> s1, std::span<const double> s2,
                    std::optional<std::uint64_t> radius, const Timeout& timeout) {
    return costs_never_nan(s1, s2) ? run<true>(s1, s2, radius, timeout)
                                   : run<false>(s1, s2, radius, timeout);
}

}  // namespace quelvar::time_series
