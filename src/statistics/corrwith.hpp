// Pearson correlation of corresponding columns of two matrices, columns in parallel.
#pragma once

#include <vector>

#include "common/native.hpp"

namespace quelvar::statistics {

// One value per column c < min(x.cols, y.cols), NaN where no correlation is defined. Rows
// with a NaN in either column are left out, or make the column NaN unless drop_na. Both
// matrices need the same number of rows (ValueError otherwise).
std::vector<double> dataframe_corrwith(const MatrixView& x, const MatrixView& y, bool drop_na);

}  // namespace quelvar::statistics
