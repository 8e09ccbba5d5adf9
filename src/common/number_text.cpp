/*
 * Writes numbers as text into the fixed buffer inside a NumberText, so nothing is allocated.
 * Integers go straight through std::to_chars. Fixed-point text first checks the number of
 * decimals, then uses to_chars with that precision. The shortest form takes to_chars' scientific
 * output apart into digits and exponent, then lays them out either positionally or with an
 * exponent. Both float routines handle NaN and the infinities first through one shared helper, and
 * text that does not fit becomes a fault.
 */
#include "common/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/native.hpp"

namespace quelvar {

namespace {

// NaN and the infinities, which every float kind writes alike; false for other values.
bool special_text(double value, char* out, std::size_t& size) {
    const char* text = nullptr;
    if (std::isnan(value)) {
        text = "NaN";  // never "-nan": the sign bit of a NaN means nothing here
    } else if (std::isinf(value)) {
        text = value < 0 ? "-inf" : "inf";
    } else {
        return false;
    }
    size = std::strlen(text);
    std::memcpy(out, text, size);
    return true;
}

}  // namespace

NumberText integer_text(std::int64_t value) {
    NumberText t;
    // An int64 needs at most 20 characters, far below capacity, so to_chars cannot run out of room
    // and its error code is not checked.
    const auto r = std::to_chars(t.data_, t.data_ + NumberText::capacity, value);
    t.size_ = static_cast<std::size_t>(r.ptr - t.data_);
    return t;
}

NumberText fixed_text(double value, int decimals) {
    // Bounding decimals keeps the widest text ("-", 309 integer digits, "." and 17 decimals)
    // within capacity, which is what the size check below relies on.
    if (decimals < 0 || decimals > NumberText::max_decimals)
        fault("fixed_text: unsupported number of decimals " + std::to_string(decimals));
    NumberText t;
    if (special_text(value, t.data_, t.size_)) return t;
    const auto r = std::to_chars(t.data_, t.data_ + NumberText::capacity, value,
                                 std::chars_format::fixed, decimals);
    if (r.ec != std::errc{}) fault("fixed_text: the text does not fit");
    t.size_ = static_cast<std::size_t>(r.ptr - t.data_);
    return t;
}

NumberText shortest_text(double value) {
    NumberText t;
    if (special_text(value, t.data_, t.size_)) return t;
    // Scientific form gives the shortest digits and their exponent, "-d.ddde-xx".
    char sci[32];
    // Without a precision, scientific form gives the shortest round-trip digits: 123.45 becomes
    // "1.2345e+02", well within 32 bytes.
    const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    if (r.ec != std::errc{}) fault("shortest_text: the text does not fit");
    const std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
    const std::size_t e_at = s.find('e');
    char digits[20];
    std::size_t n = 0;
    // Starts past any "-" and drops the point: "1.2345e+02" yields digits "12345", n = 5. A
    // float64 has at most 17 such digits, so 20 bytes hold them.
    for (std::size_t i = std::signbit(value) ? 1 : 0; i < e_at; ++i)
        if (s[i] != '.') digits[n++] = s[i];
    int exponent = 0;
    // from_chars accepts a leading "-" but not "+", so only "+" is skipped; here the exponent read
    // is 2.
    std::from_chars(s.data() + e_at + (s[e_at + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);

    char* out = t.data_;
    if (std::signbit(value)) *out++ = '-';
    const double magnitude = std::fabs(value);
    // Zero goes positional: its scientific text is "0e+00", so the exponent is 0 and the output is
    // "0.0" or "-0.0".
    if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        if (exponent < 0) {
            *out++ = '0';
            *out++ = '.';
            // For 0.00123 (digits "123", exponent -3), this writes "0.", two zeros, then the
            // digits: "0.00123".
            for (int k = -1; k > exponent; --k) *out++ = '0';
            std::memcpy(out, digits, n);
            out += n;
        } else {
            // whole is the count of integer digits. For 123.45 it is 3, giving "123" then ".45".
            // For 1e15 (n = 1, exponent 15), zeros pad the 16 integer digits and ".0" follows.
            const auto whole = static_cast<std::size_t>(exponent) + 1;
            for (std::size_t k = 0; k < whole; ++k) *out++ = k < n ? digits[k] : '0';
            *out++ = '.';
            if (n > whole) {
                std::memcpy(out, digits + whole, n - whole);
                out += n - whole;
            } else {
                *out++ = '0';
            }
        }
    } else {
        *out++ = digits[0];
        // Exponent form writes 2.5e-7 as "2.5e-7" and 1e16 as "1e16", with no point when there is
        // one digit. to_chars writes "-" for a negative exponent and never writes "+".
        if (n > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, n - 1);
            out += n - 1;
        }
        *out++ = 'e';
        out = std::to_chars(out, t.data_ + NumberText::capacity, exponent).ptr;
    }
    t.size_ = static_cast<std::size_t>(out - t.data_);
    return t;
}

}  // namespace quelvar
