/*
 * Fits ordinary least squares with an intercept by building the normal equations straight from x
 * and y and solving them with solve_linear_system. ols, ols_predict and ols_residuals all start
 * from least_squares_fit and evaluate the fit through predict. predict runs on whatever Eigen form
 * with_eigen picks for the matrix's layout. ols_residuals first packs the rows free of NaN into a
 * dense row-major buffer and fits that instead. Shape mismatches end in a fault built by
 * incompatible, while a short y in the residual path is a ValueError.
 */
#include "statistics/least_squares.hpp"

#include <Eigen/Core>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>

namespace quelvar::statistics {

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMap = Eigen::Map<const RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;
using ColMap = Eigen::Map<const Eigen::MatrixXd, Eigen::Unaligned, Eigen::OuterStride<>>;
using Vector = Eigen::VectorXd;

// Formats a shape as "(rows, cols)", e.g. (3, 2) gives "(3, 2)".
std::string shape(std::size_t rows, std::size_t cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// The default argument is evaluated at each call site, so the fault reports the caller's location
// rather than this helper's.
[[noreturn]] void incompatible(std::size_t r1, std::size_t c1, std::size_t r2, std::size_t c2,
                               std::source_location where = std::source_location::current()) {
    fault("inputs " + shape(r1, c1) + " and " + shape(r2, c2) +
          " are not compatible for matrix multiplication",
          where);
}

// Calls f with x as an Eigen matrix read in place when one axis has unit stride (so the
// products run on packed kernels); any other layout is copied once, row by row.
template <class F>
void with_eigen(const MatrixView& x, F&& f) {
    const auto rows = static_cast<Eigen::Index>(x.rows), cols = static_cast<Eigen::Index>(x.cols);
    // With a zero dimension no data is read; an empty matrix of the same shape keeps the products'
    // sizes right, e.g. 0 rows give an empty prediction.
    if (x.rows == 0 || x.cols == 0) {
        f(RowMajor(rows, cols));
        return;
    }
    // Row-major map: unit column step (irrelevant for one column) and a positive row step; a
    // single row uses cols as its unused outer stride.
    if ((x.col_step == 1 || x.cols == 1) && (x.row_step > 0 || x.rows == 1)) {
        f(RowMap(x.data, rows, cols, Eigen::OuterStride<>(x.rows == 1 ? cols : x.row_step)));
        return;
    }
    // The column-major counterpart, tried only when the row-major test failed.
    if ((x.row_step == 1 || x.rows == 1) && (x.col_step > 0 || x.cols == 1)) {
        f(ColMap(x.data, rows, cols, Eigen::OuterStride<>(x.cols == 1 ? rows : x.col_step)));
        return;
    }
    // Any other step pattern, including zero or negative steps on both axes, is read element by
    // element through x(r, c).
    RowMajor copy(rows, cols);
    for (std::size_t r = 0; r < x.rows; ++r)
        for (std::size_t c = 0; c < x.cols; ++c)
            copy(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = x(r, c);
    f(copy);
}

// beta[0] + x beta[1..]: the intercept is added after the product, an order the
// products leave open.
template <class M>
Vector predict(const M& x, const std::vector<double>& beta) {
    // beta must hold at least the intercept, and x must have beta.size() - 1 columns; the slopes
    // are mapped onto beta without a copy.
    const auto p = static_cast<Eigen::Index>(beta.size() - 1);
    const Eigen::Map<const Vector> slopes(beta.data() + 1, p);
    Vector out = x * slopes;
    out.array() += beta[0];
    return out;
}

}  // namespace

// Doolittle: for each row r, U's entries at c >= r and L's at c < r use only rows already
// finished, so one left-to-right sweep suffices. Example a = [[2, 1], [4, 3]]: U00 = 2, U01 = 1,
// L10 = 4 / 2 = 2, U11 = 3 - 2 * 1 = 1.
std::vector<double> solve_linear_system(const std::vector<double>& a,
                                        const std::vector<double>& b) {
    // The size comes from b alone; a must hold k * k values in row-major order.
    const std::size_t k = b.size();
    std::vector<double> L(k * k, 0.0), U(k * k, 0.0);
    for (std::size_t r = 0; r < k; ++r) {
        for (std::size_t c = 0; c < k; ++c) {
            double s = 0.0;
            if (c < r) {
                for (std::size_t t = 0; t < c; ++t) s += L[r * k + t] * U[t * k + c];
                L[r * k + c] = (a[r * k + c] - s) / U[c * k + c];
            } else {
                for (std::size_t t = 0; t < r; ++t) s += L[r * k + t] * U[t * k + c];
                U[r * k + c] = a[r * k + c] - s;
                if (c == r) L[r * k + r] = 1.0;
            }
        }
    }
    // Forward substitution needs no division because L's diagonal is 1.
    std::vector<double> z(k), beta(k);
    for (std::size_t r = 0; r < k; ++r) {
        double s = 0.0;
        for (std::size_t t = 0; t < r; ++t) s += L[r * k + t] * z[t];
        z[r] = b[r] - s;
    }
    // Counts r from k - 1 down to 0 without unsigned wraparound; k = 0 skips both loops and
    // returns an empty vector.
    for (std::size_t r = k; r-- > 0;) {
        double s = 0.0;
        for (std::size_t t = r + 1; t < k; ++t) s += U[r * k + t] * beta[t];
        beta[r] = (z[r] - s) / U[r * k + r];
    }
    return beta;
}

std::vector<double> least_squares_fit(const MatrixView& x, View1D<double> y) {
    const std::size_t n = x.rows, p = x.cols, k = p + 1;
    // Reported as X' (k x n) times y (y.size x 1), the product whose sizes disagree.
    if (y.size != n) incompatible(k, n, y.size, 1);
    // The design matrix [1 | x] is never formed: its Gram matrix is n, the column sums
    // of x and x'x, and X'y is sum(y) over x'y. Their summation order is open.
    std::vector<double> a(k * k), b(k, 0.0), sums(p, 0.0);
    // b[0] collects sum(y) and b[1 + j] collects column j dotted with y.
    double* const xy = b.data() + 1;
    // col_step arrives either as a compile-time 1 or as the runtime step, so one body serves both.
    auto add_rows = [&](auto col_step) {
        for (std::size_t i = 0; i < n; ++i) {
            const double yi = y[i];
            const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_step;
            b[0] += yi;
            for (std::size_t j = 0; j < p; ++j) {
                const double v = row[static_cast<std::ptrdiff_t>(j) * col_step];
                sums[j] += v;
                xy[j] += v * yi;
            }
        }
    };
    // With unit column steps the loop over a row runs on vectors.
    if (x.col_step == 1) add_rows(std::integral_constant<std::ptrdiff_t, 1>{});
    else add_rows(x.col_step);
    // Row 0 and column 0 of the Gram matrix are n and the column sums, written symmetrically.
    a[0] = static_cast<double>(n);
    for (std::size_t j = 0; j < p; ++j) a[j + 1] = a[(j + 1) * k] = sums[j];
    // With no columns the system is 1 x 1 and beta is sum(y) / n, the mean; n = 0 gives 0 / 0,
    // NaN.
    if (p > 0) {
        with_eigen(x, [&](const auto& m) {
            RowMajor gram(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
            gram.setZero();
            // rankUpdate(u) adds u u' with u = m' (p x n), giving x'x; only the lower triangle is
            // filled, so the copy below mirrors it.
            gram.selfadjointView<Eigen::Lower>().rankUpdate(m.transpose());
            for (std::size_t r = 0; r < p; ++r)
                for (std::size_t c = 0; c <= r; ++c)
                    a[(r + 1) * k + c + 1] = a[(c + 1) * k + r + 1] =
                        gram(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
        });
    }
    return solve_linear_system(a, b);
}

std::vector<double> ols(const MatrixView& x, View1D<double> y, bool calculate_r2) {
    std::vector<double> beta = least_squares_fit(x, y);
    if (!calculate_r2) return beta;
    const std::size_t n = y.size;
    // Checked only when R^2 is requested; the fit itself has already run.
    if (n == 0) fault("expected a value but found none: the mean of an empty series");
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += y[i];
    const double mean = total / static_cast<double>(n);
    double tss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = y[i] - mean;
        tss += d * d;
    }
    // Example x = [1, 2, 3], y = [2, 4, 6]: beta = [0, 2], rss = 0, tss = 8, R^2 = 1.
    double rss = 0.0;
    with_eigen(x, [&](const auto& m) {
        const Vector fitted = predict(m, beta);
        for (std::size_t i = 0; i < n; ++i) {
            const double e = y[i] - fitted[static_cast<Eigen::Index>(i)];
            rss += e * e;
        }
    });
    // No guard on tss: a constant y makes it 0, and the quotient is then non-finite or NaN.
    beta.push_back(1.0 - rss / tss);
    return beta;
}

std::vector<double> ols_predict(const MatrixView& x, View1D<double> y, const MatrixView& x_pred) {
    const std::vector<double> beta = least_squares_fit(x, y);
    // Reported as [1 | x_pred] (rows x cols + 1) against beta (k x 1).
    if (x_pred.cols != x.cols) incompatible(x_pred.rows, x_pred.cols + 1, beta.size(), 1);
    std::vector<double> out(x_pred.rows);
    with_eigen(x_pred, [&](const auto& m) {
        // The prediction is written straight into out through a map.
        Eigen::Map<Vector>(out.data(), static_cast<Eigen::Index>(out.size())) = predict(m, beta);
    });
    return out;
}

std::vector<double> ols_residuals(const MatrixView& x, View1D<double> y) {
    const std::size_t n = x.rows, p = x.cols;
    // An empty x returns before y's length is looked at.
    if (n == 0) return {};
    // A longer y is accepted; entries past n are never read.
    if (y.size < n)
        throw_value_error("y的长度(" + std::to_string(y.size) + ")不能小于x的行数(" +
                          std::to_string(n) + ")");
    // One pass: every row is copied to the next free slot and kept there only when clean.
    std::vector<double> xs(n * p), ys(n);
    // Original indices of kept rows, in order; its size is also the next free slot in xs and ys.
    std::vector<std::size_t> kept;
    kept.reserve(n);
    auto scan = [&](auto col_step) {
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_step;
            // A dirty row still fills the slot but is overwritten by the next row: rows 0 clean, 1
            // NaN, 2 clean leave row 2 in slot 1.
            double* slot = xs.data() + kept.size() * p;
            // Every column is copied even after a NaN is found, since the slot is written as it is
            // checked.
            bool clean = !std::isnan(y[i]);
            for (std::size_t j = 0; j < p; ++j) {
                slot[j] = row[static_cast<std::ptrdiff_t>(j) * col_step];
                clean &= !std::isnan(slot[j]);
            }
            if (clean) {
                ys[kept.size()] = y[i];
                kept.push_back(i);
            }
        }
    };
    if (x.col_step == 1) scan(std::integral_constant<std::ptrdiff_t, 1>{});
    else scan(x.col_step);
    std::vector<double> out(n, nan_v);
    // No clean row: all NaN and no fit.
    if (kept.empty()) return out;
    const std::size_t m = kept.size();
    // The packed rows form an m x p row-major matrix, so with_eigen reads it in place.
    const MatrixView compact{xs.data(), m, p, static_cast<std::ptrdiff_t>(p), 1};
    const std::vector<double> beta = least_squares_fit(compact, {ys.data(), m, 1});
    with_eigen(compact, [&](const auto& mat) {
        const Vector fitted = predict(mat, beta);
        // Each residual goes back to the row it came from; skipped rows keep NaN.
        for (std::size_t k = 0; k < m; ++k)
            out[kept[k]] = ys[k] - fitted[static_cast<Eigen::Index>(k)];
    });
    return out;
}

}  // namespace quelvar::statistics
