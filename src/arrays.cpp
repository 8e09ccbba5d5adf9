// NumPy array arguments (type checks, in-place views under a shared borrow) and array
// results that adopt a native buffer. With borrows.cpp, the only code that talks to NumPy.
#include <cstdlib>
#include <cstring>

#include "frame.hpp"

#include <numpy/arrayobject.h>

#include "numpy_api.hpp"

namespace quelvar {

namespace {

// The major version of the NumPy in use, from numpy.__version__ ("1.26.4", "2.1.0rc1").
long numpy_major_version() {
    // The import and the attribute lookup each return a new reference that the Ref drops on
    // return; a failed lookup is raised through checked.
    Ref numpy = checked(PyImport_ImportModule("numpy"));
    Ref version = checked(PyObject_GetAttrString(numpy.get(), "__version__"));
    const char* text = PyUnicode_AsUTF8(version.get());
    if (!text) throw_pending();
    // strtol reads only the leading digits and stops at the first '.', so "1.26.4" gives 1 and
    // "2.1.0rc1" gives 2.
    return std::strtol(text, nullptr, 10);
}

}  // namespace

// numpy._core from NumPy 2 on (numpy.core is a deprecated alias there); numpy.core before,
// where numpy._core may exist only as an alias that other modules built for NumPy 1 ignore.
Ref import_multiarray() {
    // Static, so the version is read once, at the first call, and every later import uses the same
    // module path.
    static const bool core_is_private = numpy_major_version() >= 2;
    return checked(PyImport_ImportModule(core_is_private ? "numpy._core.multiarray"
                                                         : "numpy.core.multiarray"));
}

namespace {

// Fills NumPy's function table once per process, and every PyArray_* call in this file goes
// through it, so each entry point calls this before any of them. A failure to import or to find
// the table is a fault, not a Python exception.
void load_numpy_api() {
    if (PyArray_API) return;
    Ref mod;
    try {
        mod = import_multiarray();
    } catch (const PythonError&) {
        fault("Failed to import NumPy module");
    }
    PyObject* capsule = PyObject_GetAttrString(mod.get(), "_ARRAY_API");
    if (!capsule) {
        PyErr_Clear();
        fault("Failed to get NumPy API capsule");
    }
    // The name given must match the capsule's own name; a mismatch returns null with an error set,
    // which is cleared before the fault.
    void* table = PyCapsule_GetPointer(capsule, nullptr);
    Py_DECREF(capsule);  // the module keeps the capsule, and the module stays imported
    if (!table) {
        PyErr_Clear();
        fault("Failed to get NumPy API capsule");
    }
    PyArray_API = static_cast<void**>(table);
    // Set after the table, since the feature-version query is itself a call through the table.
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
}

// ---------------------------------------------------------------- reading arrays

PyArrayObject* checked_array(PyObject* obj, int ndim, int type_num) {
    // Loads the table first, because PyArray_Check reads it. Throws TypeError on a non-array, on a
    // wrong dimension count or on a dtype that is neither the expected descriptor nor equivalent
    // to it.
    load_numpy_api();
    if (!PyArray_Check(obj)) throw_type_error(downcast_error_text(obj, "numpy.ndarray"));
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != ndim)
        throw_type_error("dimensionality mismatch:\n from=" + std::to_string(PyArray_NDIM(array)) +
                         ", to=" + std::to_string(ndim));
    // Identity is the common case; otherwise PyArray_EquivTypes accepts a different descriptor
    // object that describes the same type.
    Ref expected = constructed(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_num)));
    PyArray_Descr* actual = PyArray_DESCR(array);
    if (reinterpret_cast<PyObject*>(actual) != expected.get() &&
        !PyArray_EquivTypes(actual, reinterpret_cast<PyArray_Descr*>(expected.get()))) {
        Ref from = checked(PyObject_Str(reinterpret_cast<PyObject*>(actual)));
        Ref to = checked(PyObject_Str(expected.get()));
        throw_type_error(std::string("type mismatch:\n from=") + PyUnicode_AsUTF8(from.get()) +
                         ", to=" + PyUnicode_AsUTF8(to.get()));
    }
    return array;
}

// An element step the view can express: a whole number of elements from an aligned start.
template <class T>
bool addressable(const void* data, std::ptrdiff_t byte_stride) {
    // For double, a stride of 24 bytes is a step of 3 elements and a stride of -8 is a step of -1,
    // but a stride of 12 is refused, as is a data address that is not a multiple of 8.
    return byte_stride % static_cast<std::ptrdiff_t>(sizeof(T)) == 0 &&
           reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0;
}

// The borrow is taken only after checked_array passes, so a TypeError leaves nothing to release.
// Both paths take it, so every returned ArrayArg holds one shared borrow.
template <class T>
ArrayArg<T> read_1d(PyObject* obj, int type_num) {
    PyArrayObject* array = checked_array(obj, 1, type_num);
    const char* data = static_cast<const char*>(PyArray_DATA(array));
    const auto n = static_cast<std::size_t>(PyArray_DIM(array, 0));
    const std::ptrdiff_t stride = PyArray_STRIDE(array, 0);
    // An empty array addresses no element, so any stride or alignment takes the view path.
    if (n == 0 || addressable<T>(data, stride)) {
        acquire_shared_borrow(obj);
        // The division is exact whenever addressable held; for an empty array a truncated step is
        // never used.
        return ArrayArg<T>(obj, View1D<T>{reinterpret_cast<const T*>(data), n,
                                          stride / static_cast<std::ptrdiff_t>(sizeof(T))},
                           {});
    }
    // Fields of packed structured arrays: the elements are not a whole number of T apart,
    // so read them into a contiguous copy rather than address the wrong bytes.
    std::vector<T> copy(n);
    for (std::size_t i = 0; i < n; ++i)
        std::memcpy(&copy[i], data + static_cast<std::ptrdiff_t>(i) * stride, sizeof(T));
    acquire_shared_borrow(obj);
    return ArrayArg<T>(obj, View1D<T>{}, std::move(copy));
}

}  // namespace

// Releases the one shared borrow that read_1d or read_float64_array_2d took for this object.
template <class T>
ArrayArg<T>::~ArrayArg() {
    if (array_) release_shared_borrow(array_);
}
// The destructor is defined only in this file, so these two element types are the only ArrayArg
// instantiations that other files can link against.
template class ArrayArg<double>;
template class ArrayArg<std::int64_t>;

MatrixArg::MatrixArg(PyObject* array, MatrixView view, std::vector<double> copy)
    : array_(array), view_(view), copy_(std::move(copy)) {
    // A copied matrix is built with a null view data pointer, which is pointed here at the copy's
    // first element.
    if (!copy_.empty()) view_.data = copy_.data();
}
MatrixArg::MatrixArg(MatrixArg&& o) noexcept
    : array_(std::exchange(o.array_, nullptr)), view_(o.view_), copy_(std::move(o.copy_)) {
    // The view is pointed again at this object's copy rather than trusting it to still match the
    // moved buffer.
    if (!copy_.empty()) view_.data = copy_.data();
}
MatrixArg::~MatrixArg() {
    if (array_) release_shared_borrow(array_);
}

ArrayArg<double> read_float64_array_1d(PyObject* obj) { return read_1d<double>(obj, NPY_FLOAT64); }
ArrayArg<std::int64_t> read_int64_array_1d(PyObject* obj) {
    return read_1d<std::int64_t>(obj, NPY_INT64);
}

MatrixArg read_float64_array_2d(PyObject* obj) {
    PyArrayObject* array = checked_array(obj, 2, NPY_FLOAT64);
    const char* data = static_cast<const char*>(PyArray_DATA(array));
    const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
    const auto cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
    const std::ptrdiff_t rs = PyArray_STRIDE(array, 0), cs = PyArray_STRIDE(array, 1);
    // Each stride must be a whole number of doubles from an 8-byte aligned start. A C-ordered 3x4
    // array has strides 32 and 8, giving steps 4 and 1; a Fortran-ordered one has 8 and 24, giving
    // steps 1 and 3.
    if (rows == 0 || cols == 0 || (addressable<double>(data, rs) && addressable<double>(data, cs))) {
        acquire_shared_borrow(obj);
        return MatrixArg(obj, MatrixView{reinterpret_cast<const double*>(data), rows, cols, rs / 8, cs / 8},
                         {});
    }
    // The copy is row-major, so the view's row step is cols and its column step is 1.
    std::vector<double> copy(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            std::memcpy(&copy[r * cols + c],
                        data + static_cast<std::ptrdiff_t>(r) * rs + static_cast<std::ptrdiff_t>(c) * cs, 8);
    acquire_shared_borrow(obj);
    return MatrixArg(obj, MatrixView{nullptr, rows, cols, static_cast<std::ptrdiff_t>(cols), 1},
                     std::move(copy));
}

// Returns false, touching nothing, for anything but an exact 1-D native-order float64 ndarray, so
// the caller can fall back to iteration. The values are copied before returning, so no borrow is
// taken.
bool read_float64_array_values(PyObject* obj, std::vector<double>& out) {
    load_numpy_api();
    if (!PyArray_CheckExact(obj)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != NPY_FLOAT64 ||
        !PyArray_ISNOTSWAPPED(array))
        return false;
    const char* data = static_cast<const char*>(PyArray_DATA(array));
    const npy_intp n = PyArray_DIM(array, 0), stride = PyArray_STRIDE(array, 0);
    // resize replaces whatever out held, and memcpy reads each element at any stride or alignment.
    out.resize(static_cast<std::size_t>(n));
    for (npy_intp i = 0; i < n; ++i) std::memcpy(&out[static_cast<std::size_t>(i)], data + i * stride, 8);
    return true;
}

// ---------------------------------------------------------------- array results

namespace {

// The base object of every result array: owns the native buffer the array lies over.
struct ResultBuffer {
    // Freed through free(owner) when the last reference to the buffer goes, which is when the
    // array and any views based on it are gone.
    PyObject_HEAD
    void* owner;
    void (*free)(void*);
};

// The type is released after tp_free because every instance of a heap type holds a reference to
// its type.
void result_buffer_dealloc(PyObject* self) {
    auto* b = reinterpret_cast<ResultBuffer*>(self);
    if (b->owner) b->free(b->owner);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Created lazily. A failed PyType_FromSpec leaves type null with an error pending, and the next
// call tries again. DISALLOW_INSTANTIATION keeps Python code from making instances, so make_array
// creates every one.
PyTypeObject* result_buffer_type() {
    static PyTypeObject* type = nullptr;
    if (!type) {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(result_buffer_dealloc)},
            {Py_tp_doc, const_cast<char*>("Owner of the memory of an array that quelvar returned.")},
            {0, nullptr}};
        static PyType_Spec buffer_type = {"quelvar.ResultBuffer", sizeof(ResultBuffer), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&buffer_type));
    }
    return type;
}

template <class T>
Ref make_array(std::vector<T>&& values, int type_num) {
    load_numpy_api();
    // Moving the vector to the heap keeps its buffer in place; the ResultBuffer then owns it.
    auto* owned = new std::vector<T>(std::move(values));
    auto free_owned = [](void* p) { delete static_cast<std::vector<T>*>(p); };
    PyTypeObject* type = result_buffer_type();
    ResultBuffer* buffer = type ? PyObject_New(ResultBuffer, type) : nullptr;
    if (!buffer) {
        // With no container yet, the vector is deleted here; from the Ref::steal below, the
        // container's dealloc frees it.
        delete owned;
        fault("Failed to create slice container: " + shown_pending_error());
    }
    buffer->owner = owned;
    buffer->free = free_owned;
    Ref container = Ref::steal(reinterpret_cast<PyObject*>(buffer));

    // An empty vector may have no buffer at all; NumPy would then allocate its own.
    static T empty_storage{};
    // A single static element is shared by every empty result of the same T, and nothing is read
    // or written through it at size 0.
    void* data = owned->empty() ? static_cast<void*>(&empty_storage) : owned->data();
    npy_intp dims[1] = {static_cast<npy_intp>(owned->size())};
    npy_intp strides[1] = {static_cast<npy_intp>(sizeof(T))};
    Ref array = constructed(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type_num), 1,
                                                 dims, strides, data, NPY_ARRAY_WRITEABLE, nullptr));
    // container.release() hands the reference to the array. On failure the array Ref still drops
    // the array as the error propagates.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), container.release()) < 0)
        constructed(nullptr);
    return array;
}

}  // namespace

Ref make_float64_array(std::vector<double>&& values) {
    return make_array(std::move(values), NPY_FLOAT64);
}
Ref make_int32_array(std::vector<std::int32_t>&& values) {
    return make_array(std::move(values), NPY_INT32);
}

}  // namespace quelvar
