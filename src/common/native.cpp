// The parts of the kernel error types that need no interpreter.
#include "common/native.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace quelvar {

namespace {

bool backtrace_requested() {
    static const bool on = [] {
        const char* v = std::getenv("QUELVAR_BACKTRACE");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return on;
}

}  // namespace

Fault::Fault(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {
    if (backtrace_requested()) {
        stack_.resize(64);
        stack_.resize(static_cast<std::size_t>(::backtrace(stack_.data(), 64)));
    }
}

}  // namespace quelvar
