/*
 * Exposes three sequence routines to Python. Each converts its array argument, runs the routine on
 * a view of it, and builds the returned object. The converted argument is declared in an inner
 * block and goes out of scope at its closing brace, before the function returns, so only the owned
 * result outlives it.
 */
#include "frame.hpp"
#include "sequence/power_iteration.hpp"
#include "sequence/segments.hpp"

using namespace quelvar;

QUELVAR_FUNCTION(identify_segments,
                 "identify_segments(arr)\n--\n\n"
                 "为连续相等的值编段号, 从 1 开始.\n\n"
                 "参数:\n  arr: 一维 float64 numpy 数组\n\n"
                 "返回: 与 arr 等长的 int32 数组; 值与前一个不同 (NaN 与任何值都不同) 时段号加 1.\n"
                 "示例: identify_segments(np.array([1.0, 1.0, 2.0, 1.0])) -> array([1, 1, 2, 3])",
                 1, {.name = "arr"}) {
    // Holds the returned array past the inner block in which the converted argument lives.
    Ref result;
    {
        const auto arr = args.f64_array(0);
        result = make_int32_array(sequence::identify_segments(arr.view()));
    }
    return result;
}

QUELVAR_FUNCTION(find_max_range_product,
                 "find_max_range_product(arr)\n--\n\n"
                 "用双指针扫描和相邻对扫描寻找 min(arr[x], arr[y]) * (y - x) 较大的下标对.\n\n"
                 "参数:\n  arr: 一维 float64 numpy 数组\n\n"
                 "返回: (x, y, 值); 数组无负值且无 NaN 时为所有下标对中的最大值; 长度小于 2 时为 (0, 0, 0.0).\n"
                 "示例: find_max_range_product(np.array([4.0, 2.0, 1.0, 3.0])) -> (0, 3, 9.0)",
                 1, {.name = "arr"}) {
    // Plain struct copied out of the block; its fields are read only after the argument is gone.
    sequence::RangeProduct best;
    {
        const auto arr = args.f64_array(0);
        best = sequence::find_max_range_product(arr.view());
    }
    // The indices become unsigned integers and the product a float, in the order (x, y, value);
    // for [4, 2, 1, 3] that is min(4, 3) * (3 - 0) = 9.
    return make_tuple({make_uint(best.x), make_uint(best.y),
                                make_float(best.value)});
}

QUELVAR_FUNCTION(compute_max_eigenvalue,
                 "compute_max_eigenvalue(matrix)\n--\n\n"
                 "用幂迭代 (最多 30 次) 估计方阵的主特征值及其特征向量.\n\n"
                 "参数:\n  matrix: 二维 float64 numpy 方阵\n\n"
                 "返回: (特征值, 单位长度的 float64 特征向量数组); 非方阵时抛出 ValueError.\n"
                 "示例: compute_max_eigenvalue(np.array([[3.0]])) -> (3.0, array([1.]))",
                 1, {.name = "matrix"}) {
    Ref vector;
    double value = 0.0;
    {
        const auto matrix = args.f64_matrix(0);
        // The non-square check sits in the routine, not here; both parts of the pair are taken
        // before the block ends.
        auto pair = sequence::compute_max_eigenvalue(matrix.view());
        value = pair.value;
        // The eigenvector is moved into the array, leaving the pair's vector empty.
        vector = make_float64_array(std::move(pair.vector));
    }
    return make_tuple({make_float(value), std::move(vector)});
}
