#include "sequence/power_iteration.hpp"

#include <Eigen/Core>

#include <cmath>
#include <utility>

namespace quelvar::sequence {

namespace {

using Vec = Eigen::Map<Eigen::VectorXd>;
using ConstVec = Eigen::Map<const Eigen::VectorXd>;

ConstVec cview(const std::vector<double>& v) {
    return ConstVec(v.data(), static_cast<Eigen::Index>(v.size()));
}
Vec mview(std::vector<double>& v) { return Vec(v.data(), static_cast<Eigen::Index>(v.size())); }

template <class Matrix>
Eigenpair power_iterate(const Matrix& a, std::size_t n) {
    std::vector<double> v(n, 1.0 / std::sqrt(static_cast<double>(n)));
    std::vector<double> w(n), av(n);
    // av always holds A v: the product A w of one round is the A v of the next, because
    // v takes over w's storage, so each round needs one matrix-vector product.
    mview(av).noalias() = a * cview(v);
    double lambda = cview(v).dot(cview(av));
    for (int round = 1; round <= 30; ++round) {
        std::swap(w, av);
        const double norm = std::sqrt(cview(w).dot(cview(w)));
        if (norm < 1e-5) break;
        for (double& x : w) x /= norm;
        mview(av).noalias() = a * cview(w);
        const double next = cview(w).dot(cview(av));
        std::swap(v, w);
        const bool settled = std::abs(next - lambda) < std::abs(next) * 1e-4;
        lambda = next;
        if (settled) break;
    }
    return {lambda, std::move(v)};
}

}  // namespace

Eigenpair compute_max_eigenvalue(const MatrixView& m) {
    if (m.rows != m.cols) throw_value_error("输入必须是方阵");
    const auto n = static_cast<Eigen::Index>(m.rows);
    // Unit inner strides let the products run on packed kernels; any other layout,
    // reversed axes included, is read through general strides in place.
    if (m.col_step == 1 && m.row_step > 0) {
        using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        Eigen::Map<const RowMajor, Eigen::Unaligned, Eigen::OuterStride<>> a(
            m.data, n, n, Eigen::OuterStride<>(m.row_step));
        return power_iterate(a, m.rows);
    }
    if (m.row_step == 1 && m.col_step > 0) {
        Eigen::Map<const Eigen::MatrixXd, Eigen::Unaligned, Eigen::OuterStride<>> a(
            m.data, n, n, Eigen::OuterStride<>(m.col_step));
        return power_iterate(a, m.rows);
    }
    using AnyStride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
    Eigen::Map<const Eigen::MatrixXd, Eigen::Unaligned, AnyStride> a(
        m.data, n, n, AnyStride(m.col_step, m.row_step));
    return power_iterate(a, m.rows);
}

}  // namespace quelvar::sequence
