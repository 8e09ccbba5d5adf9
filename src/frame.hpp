// The binding layer: owned references, argument matching and reading, result building,
// and the declaration macro that puts a function into the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/native.hpp"

namespace quelvar {

// ---------------------------------------------------------------- references

// Owner of one strong reference.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref& operator=(const Ref& o) noexcept {
        Ref tmp(o);
        std::swap(p_, tmp.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- errors

// A Python exception taken over from the interpreter (type, value, traceback).
class PythonError : public std::exception {
public:
    PythonError(Ref type, Ref value, Ref traceback)
        : type_(std::move(type)), value_(std::move(value)), traceback_(std::move(traceback)) {}
    PyObject* type() const noexcept { return type_.get(); }
    PyObject* value() const noexcept { return value_.get(); }
    // Hands the error back to the interpreter as its pending error.
    void restore() noexcept;
    const char* what() const noexcept override { return "Python exception"; }

private:
    Ref type_, value_, traceback_;
};

// Takes the interpreter's pending error and throws it. Used after any C-API call that
// signalled failure; with nothing pending it throws SystemError.
[[noreturn]] void throw_pending();

// Steals a new reference from a C-API call; a NULL result throws the pending error.
inline Ref checked(PyObject* p) {
    if (!p) throw_pending();
    return Ref::steal(p);
}

// Steals a new reference from an object constructor; a NULL result prints the
// interpreter's report and faults with "Python API call failed".
Ref constructed(PyObject* p, std::source_location where = std::source_location::current());

// Takes and clears the pending error, as "TypeName: message" for fault texts.
std::string shown_pending_error();

// "'<qualname>' object cannot be converted to '<target>'"
std::string downcast_error_text(PyObject* obj, std::string_view target);

// The internal-failure exception class (created on first use).
PyObject* internal_failure_type();

// Translates whatever the current exception is into the pending Python error. Call only
// from inside a catch block. Entries use this so that nothing escapes into the interpreter.
void set_python_error_from_current_exception() noexcept;

// Runs `body` and turns every escaping C++ exception into a pending Python error.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// ---------------------------------------------------------------- parameters

struct Param {
    const char* name;
    bool none_is_omitted = false;  // None behaves exactly like an omitted argument
};

struct Signature {
    const char* function;     // shown in argument errors as "<function>()"
    const char* class_name;   // nullptr for module functions, else "Class.function()"
    const Param* params;
    std::size_t count;
    std::size_t required;     // required parameters come first
};

constexpr std::size_t max_params = 16;

// Fills `slots` (one per parameter, nullptr when empty) or throws the TypeError of a
// wrong call. Allocates nothing on success.
void match_call_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** slots);

// ---------------------------------------------------------------- arrays

// An array argument read in place under a shared borrow, released when this goes away.
template <class T>
class ArrayArg {
public:
    ArrayArg() = default;
    ArrayArg(PyObject* array, View1D<T> view, std::vector<T> copy)
        : array_(array), view_(view), copy_(std::move(copy)) {
        if (!copy_.empty()) view_ = View1D<T>{copy_.data(), copy_.size(), 1};
    }
    ArrayArg(ArrayArg&& o) noexcept
        : array_(std::exchange(o.array_, nullptr)), view_(o.view_), copy_(std::move(o.copy_)) {
        if (!copy_.empty()) view_.data = copy_.data();
    }
    ArrayArg& operator=(ArrayArg&&) = delete;
    ~ArrayArg();

    const View1D<T>& view() const noexcept { return view_; }
    std::size_t size() const noexcept { return view_.size; }
    const T& operator[](std::size_t i) const noexcept { return view_[i]; }
    PyObject* object() const noexcept { return array_; }

private:
    PyObject* array_ = nullptr;  // borrowed: the call's argument keeps it alive
    View1D<T> view_;
    std::vector<T> copy_;  // only for element strides the view cannot express
};

class MatrixArg {
public:
    MatrixArg(PyObject* array, MatrixView view, std::vector<double> copy);
    MatrixArg(MatrixArg&& o) noexcept;
    MatrixArg& operator=(MatrixArg&&) = delete;
    ~MatrixArg();

    const MatrixView& view() const noexcept { return view_; }
    PyObject* object() const noexcept { return array_; }

private:
    PyObject* array_ = nullptr;
    MatrixView view_;
    std::vector<double> copy_;
};

// Raw readers (no parameter-name prefix); Args wraps them.
ArrayArg<double> read_float64_array_1d(PyObject* obj);
ArrayArg<std::int64_t> read_int64_array_1d(PyObject* obj);
MatrixArg read_float64_array_2d(PyObject* obj);

// When obj is a 1-D float64 array, appends its elements (what iterating it would yield)
// and returns true; otherwise leaves `out` alone and returns false.
bool read_float64_array_values(PyObject* obj, std::vector<double>& out);

// New writeable 1-D arrays that adopt the vector's buffer without copying.
Ref make_float64_array(std::vector<double>&& values);
Ref make_int32_array(std::vector<std::int32_t>&& values);

// ---------------------------------------------------------------- scalar readers

double read_float_general(PyObject* obj);
std::uint64_t read_unsigned_size_general(PyObject* obj);
std::int64_t read_int64_general(PyObject* obj);

// Exact floats and one-digit exact ints are read in place, inline: what the general
// readers would give, without their calls. Everything else takes the general road.
inline double read_float(PyObject* obj) {
    return PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : read_float_general(obj);
}
// CPython 3.11's int layout: ob_size holds the sign and the number of 30-bit digits.
inline bool read_small_int(PyObject* obj, std::int64_t& value) noexcept {
    if (!PyLong_CheckExact(obj)) return false;
    const Py_ssize_t size = Py_SIZE(obj);
    if (size < -1 || size > 1) return false;
    value = size * static_cast<std::int64_t>(reinterpret_cast<PyLongObject*>(obj)->ob_digit[0]);
    return true;
}
inline std::uint64_t read_unsigned_size(PyObject* obj) {
    std::int64_t v;
    if (read_small_int(obj, v) && v >= 0) return static_cast<std::uint64_t>(v);
    return read_unsigned_size_general(obj);
}
inline std::int64_t read_int64(PyObject* obj) {
    std::int64_t v;
    return read_small_int(obj, v) ? v : read_int64_general(obj);
}
std::int32_t read_int32(PyObject* obj);
bool read_bool(PyObject* obj);
std::string_view read_str(PyObject* obj);  // borrowed from the str object
std::vector<double> read_float_sequence(PyObject* obj);
std::vector<std::string> read_text_sequence(PyObject* obj);

// ---------------------------------------------------------------- matched arguments

// The matched arguments of one call. Each reader converts slot i and, on failure, raises
// that parameter's argument error ("argument '<name>': ..." for a plain TypeError).
// Read in parameter order: earlier array borrows are released by their destructors when
// a later argument fails.
class Args {
public:
    Args(const Signature& sig, PyObject* self, PyObject** slots) noexcept
        : sig_(sig), self_(self), slots_(slots) {}

    PyObject* self() const noexcept { return self_; }
    // The argument object, or nullptr when omitted (or None where None means omitted).
    PyObject* get(std::size_t i) const noexcept { return slots_[i]; }
    bool has(std::size_t i) const noexcept { return slots_[i] != nullptr; }

    double float_arg(std::size_t i) const { return read(i, read_float); }
    double float_arg(std::size_t i, double dflt) const { return has(i) ? float_arg(i) : dflt; }
    std::uint64_t size_arg(std::size_t i) const { return read(i, read_unsigned_size); }
    std::uint64_t size_arg(std::size_t i, std::uint64_t dflt) const {
        return has(i) ? size_arg(i) : dflt;
    }
    std::int64_t int64_arg(std::size_t i) const { return read(i, read_int64); }
    std::int64_t int64_arg(std::size_t i, std::int64_t dflt) const {
        return has(i) ? int64_arg(i) : dflt;
    }
    std::int32_t int32_arg(std::size_t i) const { return read(i, read_int32); }
    std::int32_t int32_arg(std::size_t i, std::int32_t dflt) const {
        return has(i) ? int32_arg(i) : dflt;
    }
    bool bool_arg(std::size_t i) const { return read(i, read_bool); }
    bool bool_arg(std::size_t i, bool dflt) const { return has(i) ? bool_arg(i) : dflt; }
    std::string_view str_arg(std::size_t i) const { return read(i, read_str); }
    std::string_view str_arg(std::size_t i, std::string_view dflt) const {
        return has(i) ? str_arg(i) : dflt;
    }
    std::vector<double> float_seq_arg(std::size_t i) const { return read(i, read_float_sequence); }
    std::vector<std::string> text_seq_arg(std::size_t i) const {
        return read(i, read_text_sequence);
    }
    ArrayArg<double> f64_array(std::size_t i) const { return read(i, read_float64_array_1d); }
    ArrayArg<std::int64_t> i64_array(std::size_t i) const { return read(i, read_int64_array_1d); }
    MatrixArg f64_matrix(std::size_t i) const { return read(i, read_float64_array_2d); }

    // Applies the argument-error rule of parameter i to whatever `reader` throws.
    template <class F>
    auto read(std::size_t i, F&& reader) const -> decltype(reader(static_cast<PyObject*>(nullptr))) {
        try {
            return reader(slots_[i]);
        } catch (...) {
            rethrow_as_argument_error(i);
        }
    }

private:
    [[noreturn]] void rethrow_as_argument_error(std::size_t i) const;

    const Signature& sig_;
    PyObject* self_;
    PyObject** slots_;
};

using Body = Ref (*)(Args&);

// The fast-call entry shared by every function: match, run the body, translate errors.
// Inline, so that each function's entry sees its own signature and body and the common
// all-positional call costs no more than copying the arguments.
inline PyObject* fastcall_entry(const Signature& sig, Body body, PyObject* self,
                                PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) noexcept {
    return guarded([&] {
        PyObject* slots[max_params];
        // Every parameter given by position: nothing can be missing, doubled or unknown.
        if (!kwnames && static_cast<std::size_t>(nargs) == sig.count) {
            for (std::size_t i = 0; i < sig.count; ++i)
                slots[i] = args[i] == Py_None && sig.params[i].none_is_omitted ? nullptr : args[i];
        } else {
            match_call_arguments(sig, args, nargs, kwnames, slots);
        }
        Args a(sig, self, slots);
        return body(a);
    });
}

// ---------------------------------------------------------------- results

Ref make_none();
Ref make_bool(bool v);
Ref make_float(double v);
Ref make_int(std::int64_t v);
Ref make_uint(std::uint64_t v);
Ref make_str(std::string_view utf8);

template <class T, class F>
Ref make_list(const std::vector<T>& values, F&& item) {
    Ref list = constructed(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item(values[i]).release());
    return list;
}
Ref make_float_list(const std::vector<double>& values);
// The same list, with equal items (by their bits) sharing one object.
Ref make_float_list_sharing_equal_items(const std::vector<double>& values);
Ref make_bool_list(const std::vector<std::uint8_t>& values);
Ref make_int_list(const std::vector<std::int32_t>& values);
Ref make_int_list(const std::vector<std::int64_t>& values);
Ref make_int_list(const std::vector<std::uint64_t>& values);
Ref make_tuple(std::initializer_list<Ref> items);
Ref make_str_pair_list(const std::vector<std::pair<std::string, std::string>>& pairs);
Ref make_str_float_dict(const std::vector<std::pair<std::string, double>>& entries);

// ---------------------------------------------------------------- registration

// Adds a module function to the registry the module body draws from, by name.
struct FunctionRegistration {
    FunctionRegistration(const char* name, const char* doc, _PyCFunctionFastWithKeywords entry);
};
// Adds a class: `type` returns a new reference to the type object, created on first use.
struct ClassRegistration {
    ClassRegistration(const char* name, PyObject* (*type)());
};

}  // namespace quelvar

// NAME##_signature, with its parameters checked against the matcher at compile time.
#define QUELVAR_SIGNATURE(NAME, CLASS, REQUIRED, ...)                                            \
    static constexpr ::quelvar::Param NAME##_params[] = {__VA_ARGS__};                          \
    static constexpr std::size_t NAME##_count = sizeof(NAME##_params) / sizeof(::quelvar::Param); \
    static_assert(NAME##_count <= ::quelvar::max_params, "more parameters than the matcher holds"); \
    static_assert((REQUIRED) <= NAME##_count, "more required parameters than parameters");      \
    static constexpr ::quelvar::Signature NAME##_signature {                                    \
        #NAME, CLASS, NAME##_params, NAME##_count, REQUIRED                                     \
    }

// Declares a module function. The block that follows is its body, with `args` the
// matched arguments; it returns a Ref. Parameters use designated initialisers; defaults
// live in the body's readers and the docstring states them.
//
//   QUELVAR_FUNCTION(max_range_loop, "max_range_loop(s, allow_equal=...)\n--\n\n...", 1,
//                    {.name = "s"}, {.name = "allow_equal"}) { ... }
#define QUELVAR_FUNCTION(NAME, DOC, REQUIRED, ...)                                              \
    static ::quelvar::Ref NAME##_body(::quelvar::Args& args);                                   \
    QUELVAR_SIGNATURE(NAME, nullptr, REQUIRED, __VA_ARGS__);                                    \
    static PyObject* NAME##_entry(PyObject* self, PyObject* const* a, Py_ssize_t n,             \
                                  PyObject* kw) {                                               \
        return ::quelvar::fastcall_entry(NAME##_signature, &NAME##_body, self, a, n, kw);       \
    }                                                                                           \
    static const ::quelvar::FunctionRegistration NAME##_registration{#NAME, DOC, &NAME##_entry}; \
    static ::quelvar::Ref NAME##_body([[maybe_unused]] ::quelvar::Args& args)

// Declares a fast-call method of the class named CLASS ("PriceTree"). Its body runs holding
// `guard`, a GUARD constructed from self before the arguments are matched (the object's
// borrow, say), with `args` the matched arguments. NAME##_method is its PyMethodDef entry.
#define QUELVAR_METHOD(CLASS, GUARD, NAME, DOC, REQUIRED, ...)                                  \
    static ::quelvar::Ref NAME##_body(GUARD& guard, ::quelvar::Args& args);                     \
    QUELVAR_SIGNATURE(NAME, CLASS, REQUIRED, __VA_ARGS__);                                      \
    static PyObject* NAME##_entry(PyObject* self, PyObject* const* a, Py_ssize_t n,             \
                                  PyObject* kw) noexcept {                                      \
        return ::quelvar::guarded([&] {                                                         \
            GUARD guard(self);                                                                  \
            PyObject* slots[::quelvar::max_params];                                             \
            ::quelvar::match_call_arguments(NAME##_signature, a, n, kw, slots);                 \
            ::quelvar::Args matched(NAME##_signature, self, slots);                             \
            return NAME##_body(guard, matched);                                                 \
        });                                                                                     \
    }                                                                                           \
    static const PyMethodDef NAME##_method{                                                     \
        #NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&NAME##_entry)),  \
        METH_FASTCALL | METH_KEYWORDS, DOC};                                                    \
    static ::quelvar::Ref NAME##_body([[maybe_unused]] GUARD& guard,                            \
                                      [[maybe_unused]] ::quelvar::Args& args)

// Declares a method that takes no arguments (the interpreter refuses any); the body runs
// holding `guard`, a GUARD constructed from self. NAME##_method is its PyMethodDef entry.
#define QUELVAR_NOARGS_METHOD(GUARD, NAME, DOC)                                                 \
    static ::quelvar::Ref NAME##_body(GUARD& guard);                                            \
    static PyObject* NAME##_entry(PyObject* self, PyObject*) noexcept {                         \
        return ::quelvar::guarded([&] {                                                         \
            GUARD guard(self);                                                                  \
            return NAME##_body(guard);                                                          \
        });                                                                                     \
    }                                                                                           \
    static const PyMethodDef NAME##_method{#NAME, &NAME##_entry, METH_NOARGS, DOC};             \
    static ::quelvar::Ref NAME##_body([[maybe_unused]] GUARD& guard)
