// The dominant eigenvalue and eigenvector of a square matrix by power iteration.
#pragma once

#include <vector>

#include "common/native.hpp"

namespace quelvar::sequence {

struct Eigenpair {
    double value = 0.0;
    std::vector<double> vector;
};
// Throws ValueError for a non-square matrix.
Eigenpair compute_max_eigenvalue(const MatrixView& matrix);

}  // namespace quelvar::sequence
