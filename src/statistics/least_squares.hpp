// Ordinary least squares with an intercept: normal equations solved by an LU
// decomposition without pivoting.
#pragma once

#include <vector>

#include "common/native.hpp"

namespace quelvar::statistics {

// Solves A z = b for a k x k row-major A by Doolittle LU without pivoting. No pivot is
// tested: a zero pivot yields infinities or NaN, never an error.
std::vector<double> solve_linear_system(const std::vector<double>& a,
                                        const std::vector<double>& b);

// Coefficients of y on [1 | x], intercept first. A y whose length is not the number of
// rows of x ends the call with a fault naming both operand shapes.
std::vector<double> least_squares_fit(const MatrixView& x, View1D<double> y);

// The coefficients, followed by R^2 when asked for.
std::vector<double> ols(const MatrixView& x, View1D<double> y, bool calculate_r2);
// The fitted model evaluated on the rows of x_pred (as many columns as x).
std::vector<double> ols_predict(const MatrixView& x, View1D<double> y, const MatrixView& x_pred);
// Residuals of the fit over the rows without NaN, at their rows; NaN elsewhere. A y
// shorter than the rows of x is a ValueError.
std::vector<double> ols_residuals(const MatrixView& x, View1D<double> y);

}  // namespace quelvar::statistics
