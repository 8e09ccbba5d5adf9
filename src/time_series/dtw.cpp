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
constexpr std::size_t check_period = 100;  // with a limit: a check per 100 cells of a row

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

// Columns first..last of row i (1-based), checking the limit before every column whose
// i*m + j is a multiple of the period.
template <bool NanFree>
void fill_row(const double* prev, double* cur, double x, const double* s2, std::size_t i,
              std::size_t m, std::size_t first, std::size_t last, const Timeout& timeout) {
    std::size_t j = first;
    if (timeout.has_limit()) {
        const std::size_t phase =
            ((i % check_period) * (m % check_period) + j % check_period) % check_period;
        for (std::size_t next = j + (check_period - phase) % check_period; next <= last;
             next += check_period) {
            fill_cells<NanFree>(prev, cur, x, s2, j, next);
            timeout.check(timeout_reason);
            j = next;
        }
    }
    fill_cells<NanFree>(prev, cur, x, s2, j, last + 1);
}

// Four full rows at once, as a wavefront: at step t row k is at column t - k, so the four
// dependency chains are independent and run side by side. Only the last row goes to
// memory; the rows between live in registers.
constexpr std::size_t block_rows = 4;
constexpr std::size_t triangle_cells = block_rows * (block_rows - 1) / 2;  // at either end

template <bool NanFree>
class RowBlock {
public:
    RowBlock(const double* prev, double* out, const double* x, const double* s2)
        : prev_(prev), out_(out), s2_(s2) {
        for (std::size_t k = 0; k < block_rows; ++k) {
            x_[k] = x[k];
            left_[k] = inf;  // column 0
            older_[k] = inf;
        }
    }

    // Rows k_first..k_last advance one column at step t. The last row goes first so that
    // each row still sees the row above at the columns it needs: left_ holds column t - k,
    // older_ column t - k - 1.
    void step(std::size_t t, std::size_t k_first, std::size_t k_last) {
        for (std::size_t k = k_last + 1; k-- > k_first;) {
            const std::size_t j = t - k;
            const double up = k == 0 ? prev_[j] : left_[k - 1];
            const double diag = k == 0 ? prev_[j - 1] : older_[k - 1];
            older_[k] = left_[k];
            left_[k] = cell<NanFree>(left_[k], up, diag, x_[k], s2_[j - 1]);
            if (k == block_rows - 1) out_[j] = left_[k];
        }
    }

    // Steps begin..end-1 with every row inside the matrix: the same as step(t, 0, 3),
    // spelt out so that the state stays in registers.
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
};

// Rows i..i+3 over all m >= block_rows columns into out (out[0] is set by the caller).
template <bool NanFree>
void fill_block(const double* prev, double* out, const double* x, const double* s2,
                std::size_t m, const Timeout& timeout) {
    RowBlock<NanFree> block(prev, out, x, s2);
    for (std::size_t t = 1; t < block_rows; ++t) block.step(t, 0, t - 1);
    std::size_t t = block_rows;
    if (timeout.has_limit()) {
        // No stretch between two clock readings (the caller's check before the block and
        // whatever follows the block included) holds more cells than one row at a time
        // would compute between its checks.
        std::size_t since_check = triangle_cells;
        while (since_check + (m + 1 - t) * block_rows + triangle_cells > check_period) {
            const std::size_t steps =
                std::min(m + 1 - t, (check_period - since_check) / block_rows);
            block.full_steps(t, t + steps);
            t += steps;
            timeout.check(timeout_reason);
            since_check = 0;
        }
    }
    block.full_steps(t, m + 1);
    for (std::size_t t = m + 1; t < m + block_rows; ++t) block.step(t, t - m, block_rows - 1);
}

template <bool NanFree>
double run(std::span<const double> s1, std::span<const double> s2,
           std::optional<std::uint64_t> radius, const Timeout& timeout) {
    const std::size_t n = s1.size(), m = s2.size();
    // Only the last cell is returned, so two rows stand for the whole matrix.
    std::vector<double> prev(m + 1, inf), cur(m + 1, inf);
    prev[0] = 0.0;
    timeout.check(timeout_reason);

    // A band this wide reaches every cell.
    if (radius && *radius >= n && (m == 0 || *radius >= m - 1)) radius.reset();

    std::size_t i = 1;
    // With a limit, rows shorter than the period are checked once each and so are not
    // blocked: a block would check four rows' work at once.
    if (!radius && m >= (timeout.has_limit() ? check_period : block_rows)) {
        for (; n - i + 1 >= block_rows; i += block_rows) {
            timeout.check(timeout_reason);
            cur[0] = inf;
            fill_block<NanFree>(prev.data(), cur.data(), s1.data() + (i - 1), s2.data(), m,
                                timeout);
            prev.swap(cur);
        }
    }
    for (; i <= n; ++i) {
        timeout.check(timeout_reason);
        std::size_t lo = 0, last = m;
        if (radius) {
            const std::uint64_t r = *radius;
            lo = i >= r ? i - r : 0;
            last = (r >= m || i >= m - r) ? m : i + r;
        }
        if (lo > m) continue;  // the band has left the matrix; nothing reads this row
        // Cells outside the band must read as +inf. The band only moves right, so the one
        // stale cell this row can read later is the one just left of it.
        const std::size_t first = lo == 0 ? 1 : lo;
        cur[first - 1] = inf;
        // With a band, checks on columns outside it are left out: no work lies between
        // them and the row's own check.
        fill_row<NanFree>(prev.data(), cur.data(), s1[i - 1], s2.data(), i, m, first, last,
                          timeout);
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
