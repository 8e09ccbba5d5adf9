// The call entry, argument matching and the scalar and sequence readers.
#include <cstring>
#include <type_traits>

#include "frame.hpp"

namespace quelvar {

namespace {

std::string shown_name(const Signature& sig) {
    std::string s;
    if (sig.class_name) {
        s += sig.class_name;
        s += '.';
    }
    s += sig.function;
    s += "()";
    return s;
}

[[noreturn]] void too_many_positional(const Signature& sig, std::size_t given) {
    std::string msg = shown_name(sig);
    if (sig.required == sig.count) {
        msg += " takes " + std::to_string(sig.count);
    } else {
        msg += " takes from " + std::to_string(sig.required) + " to " + std::to_string(sig.count);
    }
    msg += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
           " given";
    throw_type_error(std::move(msg));
}

[[noreturn]] void missing_required(const Signature& sig, PyObject* const* slots) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.required; ++i)
        if (!slots[i]) missing.push_back(sig.params[i].name);
    std::string msg = shown_name(sig) + " missing " + std::to_string(missing.size()) +
                      " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                      ": ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) msg += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        msg += '\'';
        msg += missing[i];
        msg += '\'';
    }
    throw_type_error(std::move(msg));
}

// The message is formatted from the name object, as the interpreter does, so that a name
// with a lone surrogate or a NUL appears in full rather than failing to encode or being cut.
[[noreturn]] void unexpected_keyword(const Signature& sig, PyObject* key) {
    const std::string shown = shown_name(sig);
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", shown.c_str(), key);
    throw_pending();
}

}  // namespace

void match_call_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** slots) {
    const auto given = static_cast<std::size_t>(nargs);
    if (given > sig.count) too_many_positional(sig, given);
    std::size_t filled = 0;
    for (; filled < given; ++filled) slots[filled] = args[filled];
    for (; filled < sig.count; ++filled) slots[filled] = nullptr;

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) throw_type_error(downcast_error_text(key, "PyString"));
        Py_ssize_t len;
        // Names written in a call are ASCII: their bytes are the UTF-8 text as they stand.
        const char* name;
        if (PyUnicode_IS_COMPACT_ASCII(key)) {
            name = static_cast<const char*>(PyUnicode_DATA(key));
            len = PyUnicode_GET_LENGTH(key);
        } else {
            name = PyUnicode_AsUTF8AndSize(key, &len);
        }
        std::size_t found = sig.count;
        if (!name) {
            PyErr_Clear();  // a name that cannot be encoded names no parameter
        } else {
            // One walk per parameter, stopping at the first difference or at the end of the
            // parameter's name: no strlen, and nothing read past either text.
            const auto n = static_cast<std::size_t>(len);
            for (std::size_t i = 0; i < sig.count && found == sig.count; ++i) {
                const char* param = sig.params[i].name;
                std::size_t j = 0;
                while (j < n && param[j] != '\0' && param[j] == name[j]) ++j;
                if (j == n && param[n] == '\0') found = i;
            }
        }
        if (found == sig.count) unexpected_keyword(sig, key);
        if (slots[found])
            throw_type_error(shown_name(sig) + " got multiple values for argument '" +
                             sig.params[found].name + "'");
        slots[found] = args[nargs + k];
    }

    if (given < sig.required) {
        for (std::size_t i = given; i < sig.required; ++i)
            if (!slots[i]) missing_required(sig, slots);
    }
    for (std::size_t i = 0; i < sig.count; ++i)
        if (slots[i] == Py_None && sig.params[i].none_is_omitted) slots[i] = nullptr;
}

void Args::rethrow_as_argument_error(std::size_t i) const {
    const char* name = sig_.params[i].name;
    try {
        throw;
    } catch (Error& e) {
        if (e.kind() != ErrorKind::Type) throw;
        throw Error(ErrorKind::Type, std::string("argument '") + name + "': " + e.message());
    } catch (PythonError& e) {
        if (e.type() != PyExc_TypeError) throw;
        // Only a plain TypeError is re-raised under the parameter's name; its cause stays.
        PyObject* inst = e.value();  // normalised by throw_pending
        Ref text = checked(PyUnicode_FromFormat("argument '%s': %S", name, inst));
        Ref wrapped = checked(PyObject_CallOneArg(PyExc_TypeError, text.get()));
        PyObject* cause = PyException_GetCause(inst);  // new reference or NULL
        PyException_SetCause(wrapped.get(), cause ? cause : Py_NewRef(Py_None));
        throw PythonError(Ref::borrow(PyExc_TypeError), std::move(wrapped), Ref());
    }
}

// ---------------------------------------------------------------- readers

double read_float_general(PyObject* obj) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw_pending();
    return v;
}

namespace {
Ref index_of(PyObject* obj) { return checked(PyNumber_Index(obj)); }
}  // namespace

std::uint64_t read_unsigned_size_general(PyObject* obj) {
    Ref idx = index_of(obj);
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
    return v;
}

std::int64_t read_int64_general(PyObject* obj) {
    Ref idx = index_of(obj);
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) throw_pending();
    return v;
}

std::int32_t read_int32(PyObject* obj) {
    std::int64_t v = read_int64(obj);
    if (v < INT32_MIN || v > INT32_MAX)
        throw Error(ErrorKind::Overflow, "Python int too large to convert to C int");
    return static_cast<std::int32_t>(v);
}

bool read_bool(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    throw_type_error(downcast_error_text(obj, "PyBool"));
}

std::string_view read_str(PyObject* obj) {
    if (!PyUnicode_Check(obj)) throw_type_error(downcast_error_text(obj, "PyString"));
    Py_ssize_t len;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!s) throw_pending();
    return {s, static_cast<std::size_t>(len)};
}

namespace {

// The shared walk of the sequence readers: refuses str and non-sequences, then reads
// every item the iteration yields.
template <class T, class F>
std::vector<T> read_sequence(PyObject* obj, F&& item) {
    int is_str = PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (is_str < 0) PyErr_Clear();
    if (is_str > 0) throw_type_error("a str is not read as a sequence of values");
    if (!PySequence_Check(obj)) throw_type_error(downcast_error_text(obj, "Sequence"));
    std::vector<T> out;
    // A length is only a hint: a sequence may report more items than it yields, so at most
    // a bounded amount is reserved ahead and the rest grows as items arrive.
    constexpr Py_ssize_t trusted_reserve = 1 << 16;
    Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) PyErr_Clear(); else out.reserve(static_cast<std::size_t>(std::min(n, trusted_reserve)));
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // What the iterator would yield, without it. The size is read again at every step
        // (as list iteration does), since an item's conversion may change the list.
        const bool list = PyList_CheckExact(obj);
        for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj)); ++i) {
            Ref x = Ref::borrow(list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i));
            out.push_back(item(x.get()));
        }
        return out;
    }
    if constexpr (std::is_same_v<T, double>) {
        if (read_float64_array_values(obj, out)) return out;
    }
    Ref it = checked(PyObject_GetIter(obj));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref x = Ref::steal(raw);
        out.push_back(item(x.get()));
    }
    if (PyErr_Occurred()) throw_pending();
    return out;
}

}  // namespace

std::vector<double> read_float_sequence(PyObject* obj) {
    return read_sequence<double>(obj, read_float);
}

std::vector<std::string> read_text_sequence(PyObject* obj) {
    return read_sequence<std::string>(obj, [](PyObject* x) { return std::string(read_str(x)); });
}

}  // namespace quelvar
