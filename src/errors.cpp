// Turning C++ exceptions into Python errors, the internal-failure exception and the
// fault report that precedes it.
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "frame.hpp"

namespace quelvar {

namespace {

// Writes straight to the stderr descriptor and resumes after partial writes. An error or a
// zero-byte write ends it silently, since there is nowhere left to report.
void write_all(const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, len);
        if (n <= 0) return;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

// exchange(false) returns true only for the first report without a stack, so the backtrace hint
// appears at most once per process.
std::atomic<bool> first_fault{true};

void write_fault_report(const Fault& f) {
    // Python's own buffered stderr may hold text written before the fault.
    PyObject* err = PySys_GetObject("stderr");
    if (err) {
        PyObject* r = PyObject_CallMethod(err, "flush", nullptr);
        // A failing flush must not leave an error pending, because the fault's own exception is
        // set right after the report.
        if (r) Py_DECREF(r); else PyErr_Clear();
    }
    std::string report = "\nthread '<unnamed>' faulted at ";
    if (f.site_known) {
        report += f.where().file_name();
        report += ':' + std::to_string(f.where().line()) + ':' + std::to_string(f.where().column());
    } else {
        report += "an unknown site";
    }
    report += ":\n";
    report += f.message();
    report += '\n';
    if (!f.stack().empty()) {
        report += "native stack:\n";
        // With a captured stack, the header goes out first, then backtrace_symbols_fd writes one
        // symbol line per frame to the descriptor. The hint is never added in this case.
        write_all(report.data(), report.size());
        backtrace_symbols_fd(f.stack().data(), static_cast<int>(f.stack().size()), STDERR_FILENO);
        return;
    }
    if (first_fault.exchange(false))
        report += "hint: set QUELVAR_BACKTRACE=1 to print the native stack of a fault\n";
    write_all(report.data(), report.size());
}

PyObject* error_class(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Value: return PyExc_ValueError;
        case ErrorKind::Type: return PyExc_TypeError;
        case ErrorKind::Runtime: return PyExc_RuntimeError;
        case ErrorKind::Overflow: return PyExc_OverflowError;
        case ErrorKind::System: return PyExc_SystemError;
        case ErrorKind::Import: return PyExc_ImportError;
    }
    // An ErrorKind value outside the listed enumerators falls through to SystemError.
    return PyExc_SystemError;
}

void raise_fault(const Fault& f) {
    // A fault resumed from Python has already been printed, so its report is skipped here.
    if (!f.reported) write_fault_report(f);
    PyObject* type = internal_failure_type();
    if (!type) {
        // 42 is the byte length of this literal without its terminator.
        write_all("\nFailed to initialize new exception type.\n", 42);
        std::abort();
    }
    // Both branches yield a std::string temporary, whose lifetime the reference extends. An empty
    // message gets a generic text.
    const std::string& msg = f.message().empty() ? std::string("the native code of quelvar faulted")
                                                 : f.message();
    // "replace" turns invalid UTF-8 into replacement characters instead of failing. If decoding
    // still fails, its own error stays pending instead of the fault.
    PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace

void PythonError::restore() noexcept {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

PyObject* internal_failure_type() {
    static PyObject* type = nullptr;
    // Created once and then cached; if creation fails, the pointer stays null and the next call
    // tries again.
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "quelvar.NativeFault",
            "Raised when the native code of quelvar faults. It derives from BaseException, "
            "so `except Exception` does not hide a defect.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

[[noreturn]] void throw_pending() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) throw Error(ErrorKind::System, "attempted to fetch exception but none was set");
    PyObject* failure = internal_failure_type();
    // A fault passed back through Python stays a fault. The Python traceback is printed now, and
    // the Fault is thrown marked as reported so that raise_fault does not write a second report.
    if (failure && type == failure) {
        // A fault of ours raised through Python code (e.g. a callback): keep it a fault.
        std::string msg = "quelvar resumes a native fault that Python code passed on";
        if (value && PyUnicode_Check(value)) {
            if (const char* s = PyUnicode_AsUTF8(value)) msg = s; else PyErr_Clear();
        }
        const char notice[] = "quelvar: resuming a native fault fetched from Python\nPython stack trace below:\n";
        write_all(notice, sizeof notice - 1);
        // Restoring hands the three references back to the interpreter, so PyErr_PrintEx can print
        // them and then clear them.
        PyErr_Restore(type, value, tb);
        PyErr_PrintEx(0);
        Fault f(std::move(msg));
        f.reported = true;
        throw f;
    }
    // If the failure type could not be created, its creation error is now pending. Clearing it
    // keeps it apart from the fetched error.
    if (!failure) PyErr_Clear();
    PyErr_NormalizeException(&type, &value, &tb);
    // Normalizing makes the value an exception instance; attaching tb lets the traceback travel
    // with it when it is restored.
    if (tb && value) PyException_SetTraceback(value, tb);
    throw PythonError(Ref::steal(type), Ref::steal(value), Ref::steal(tb));
}

std::string shown_pending_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = "unknown error";
    if (type) {
        // The normalized type's name: ValueError("bad") becomes "ValueError: bad".
        text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
        if (value) {
            if (PyObject* s = PyObject_Str(value)) {
                if (const char* u = PyUnicode_AsUTF8(s)) {
                    text += ": ";
                    text += u;
                }
                Py_DECREF(s);
            }
        }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    // Discards any error raised while formatting by PyObject_Str or PyUnicode_AsUTF8.
    PyErr_Clear();
    return text;
}

Ref constructed(PyObject* p, std::source_location where) {
    if (!p) {
        if (PyErr_Occurred()) PyErr_Print();
        throw Fault("Python API call failed", where);
    }
    return Ref::steal(p);
}

std::string downcast_error_text(PyObject* obj, std::string_view target) {
    std::string name = "<failed to extract type name>";
    if (PyObject* q = PyType_GetQualName(Py_TYPE(obj))) {
        Py_ssize_t len;
        if (PyUnicode_Check(q)) {
            if (const char* s = PyUnicode_AsUTF8AndSize(q, &len)) name.assign(s, static_cast<std::size_t>(len));
        }
        Py_DECREF(q);
    }
    // Drops any error from reading the qualified name, so it cannot replace the TypeError built
    // from this text.
    PyErr_Clear();
    std::string text = "'";
    text += name;
    text += "' object cannot be converted to '";
    text += target;
    text += "'";
    return text;
}

void set_python_error_from_current_exception() noexcept {
    try {
        // Rethrowing lets each exception type choose its translation; outside a catch block,
        // `throw;` would call std::terminate.
        throw;
    } catch (PythonError& e) {
        e.restore();
    } catch (const Error& e) {
        PyErr_SetString(error_class(e.kind()), e.message().c_str());
    } catch (const Fault& f) {
        raise_fault(f);
    } catch (const std::bad_alloc&) {
        // Running out of memory must not take the user's session down with it.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        Fault f(e.what());
        // A standard-library exception has no site of its own, and the source_location captured
        // here would name only this line.
        f.site_known = false;
        raise_fault(f);
    } catch (...) {
        // An unknown exception carries no message; the empty text makes raise_fault use its
        // generic one.
        Fault f("");
        f.site_known = false;
        raise_fault(f);
    }
}

}  // namespace quelvar
