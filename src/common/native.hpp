// What kernels may use: error types and array views. Nothing here touches Python,
// so kernels stay plain C++ and can run on worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace quelvar {

enum class ErrorKind { Value, Type, Runtime, Overflow, System, Import };

// An ordinary Python exception of the given kind with a fixed message.
class Error : public std::exception {
public:
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    ErrorKind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    ErrorKind kind_;
    std::string message_;
};

[[noreturn]] inline void throw_value_error(std::string message) {
    throw Error(ErrorKind::Value, std::move(message));
}
[[noreturn]] inline void throw_type_error(std::string message) {
    throw Error(ErrorKind::Type, std::move(message));
}
[[noreturn]] inline void throw_runtime_error(std::string message) {
    throw Error(ErrorKind::Runtime, std::move(message));
}

// An internal failure: reported on stderr with its site, then raised as the module's
// internal-failure exception (a BaseException, so `except Exception` does not hide it).
class Fault : public std::exception {
public:
    explicit Fault(std::string message,
                   std::source_location where = std::source_location::current());
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }
    const std::vector<void*>& stack() const noexcept { return stack_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // Set when the report was already written elsewhere (a fault resumed from Python).
    bool reported = false;
    // Cleared for exceptions that carry no site of their own (from the standard library).
    bool site_known = true;

private:
    std::string message_;
    std::source_location where_;
    std::vector<void*> stack_;  // filled only when QUELVAR_BACKTRACE is set
};

[[noreturn]] inline void fault(std::string message,
                               std::source_location where = std::source_location::current()) {
    throw Fault(std::move(message), where);
}

// A read-only 1-D view over array memory in logical order: element i is data[i * step].
template <class T>
struct View1D {
    const T* data = nullptr;
    std::size_t size = 0;
    std::ptrdiff_t step = 1;

    const T& operator[](std::size_t i) const noexcept {
        return data[static_cast<std::ptrdiff_t>(i) * step];
    }
    bool contiguous() const noexcept { return step == 1 || size <= 1; }
    bool empty() const noexcept { return size == 0; }
};

// The first n elements of `v` as a contiguous view: `v` itself when it already is, else a
// copy gathered into `scratch` once, so that the loops after it read memory in order.
template <class T>
View1D<T> contiguous_prefix(const View1D<T>& v, std::size_t n, std::vector<T>& scratch) {
    if (v.contiguous() || n <= 1) return {v.data, n, 1};
    scratch.resize(n);
    for (std::size_t k = 0; k < n; ++k) scratch[k] = v[k];
    return {scratch.data(), n, 1};
}

// A read-only 2-D view: element (r, c) is data[r * row_step + c * col_step].
struct MatrixView {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_step = 0;
    std::ptrdiff_t col_step = 1;

    double operator()(std::size_t r, std::size_t c) const noexcept {
        return data[static_cast<std::ptrdiff_t>(r) * row_step +
                    static_cast<std::ptrdiff_t>(c) * col_step];
    }
    View1D<double> column(std::size_t c) const noexcept {
        return {data + static_cast<std::ptrdiff_t>(c) * col_step, rows, row_step};
    }
};

}  // namespace quelvar
