/*
 * Python entry points for trend and trend_fast. trend accepts a list whose elements are floats or
 * ints, or any object that numpy can turn into a float64 array. It copies the input into a vector
 * and passes a stride-1 view over it. trend_fast reads a float64 array argument of any stride and
 * passes its view on directly.
 */
#include "frame.hpp"
#include "time_series/trend.hpp"

using namespace quelvar;

namespace {

// A list element: as a float, else as a 64-bit integer; the errors of both attempts give
// way to one TypeError without the parameter's name.
double list_element(PyObject* item) {
    try {
        return read_float(item);
    } catch (const PythonError&) {
    }
    // Reached only when read_float refused the item. The cast rounds integers of magnitude above
    // 2^53.
    try {
        return static_cast<double>(read_int64(item));
    } catch (const PythonError&) {
    }
    throw_type_error("List elements must be numeric (float or int)");
}

std::vector<double> trend_values(PyObject* arr) {
    std::vector<double> values;
    if (PyList_Check(arr)) {
        // The size at entry is only a hint for reserve, since the loop rereads the size.
        values.reserve(static_cast<std::size_t>(PyList_GET_SIZE(arr)));
        // The size is read at every step: an element's conversion may change the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(arr); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(arr, i));
            values.push_back(list_element(item.get()));
        }
        return values;
    }
    // Anything that is not a list goes through numpy.asarray and then astype("float64"), so numpy
    // decides what converts.
    Ref numpy = checked(PyImport_ImportModule("numpy"));
    Ref asarray = checked(PyObject_GetAttrString(numpy.get(), "asarray"));
    Ref array = checked(PyObject_CallOneArg(asarray.get(), arr));
    Ref astype = checked(PyObject_GetAttrString(array.get(), "astype"));
    Ref dtype = checked(PyUnicode_FromString("float64"));
    Ref converted = checked(PyObject_CallOneArg(astype.get(), dtype.get()));
    return read_float_sequence(converted.get());
}

}  // namespace

QUELVAR_FUNCTION(trend,
                 "trend(arr)\n--\n\n"
                 "计算序列与其位置 1, 2, ..., n 的皮尔逊相关系数.\n\n"
                 "参数:\n"
                 "  arr: 数值列表 (元素为 float 或 int), 或任何 numpy 能转换为 float64 数组的对象\n\n"
                 "返回: float; 序列为空, 只有一个值或为常数时为 0.0, 含 NaN 时为 NaN.\n"
                 "示例: trend([1, 3, 2, 4]) -> 0.7999999999999998",
                 1, {.name = "arr"}) {
    const std::vector<double> values = trend_values(args.get(0));
    // The vector owns the data and outlives the view; an empty list gives a view of size 0.
    return make_float(time_series::trend(View1D<double>{values.data(), values.size(), 1}));
}

QUELVAR_FUNCTION(trend_fast,
                 "trend_fast(arr)\n--\n\n"
                 "一次遍历 float64 数组, 由三个累加和以闭式计算趋势; 处理器支持 AVX 时使用向量指令.\n"
                 "结果约为 trend(arr) 的 sqrt(n) 倍.\n\n"
                 "参数:\n"
                 "  arr: 一维 float64 numpy 数组 (任意步长)\n\n"
                 "返回: float; 数组为空或只有一个值时为 0.0; 离差平方和因相消略小于 0 时为 NaN.\n"
                 "示例: trend_fast(np.array([1.0, 3.0, 2.0, 4.0])) -> 1.5999999999999996",
                 1, {.name = "arr"}) {
    double result;
    {
        const auto arr = args.f64_array(0);
        result = time_series::trend_fast(arr.view());
    }
    return make_float(result);
}
