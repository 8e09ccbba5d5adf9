// Decimal texts of numbers for reports: locale-free, correctly rounded, one routine per
// kind. NaN is "NaN" whatever its sign bit; infinities are "inf" and "-inf".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quelvar {

// A number text held by value, so that writing one allocates nothing.
class NumberText {
public:
    // Room for the widest fixed-point text: "-", the 309 integer digits of the largest
    // float64, "." and the decimals.
    static constexpr int max_decimals = 17;
    static constexpr std::size_t capacity = 1 + 309 + 1 + max_decimals;

    std::string_view view() const noexcept { return {data_, size_}; }
    std::size_t size() const noexcept { return size_; }

private:
    friend NumberText integer_text(std::int64_t);
    friend NumberText fixed_text(double, int);
    friend NumberText shortest_text(double);
    char data_[capacity];
    std::size_t size_ = 0;
};

// Signed decimal digits: "-" before a negative value, no "+", no leading zeros.
NumberText integer_text(std::int64_t value);

// The exact value rounded to `decimals` places (0 to max_decimals), ties to the even
// digit, the integer part in full; "-" before every negative value, -0.0 and values
// that round to zero included.
NumberText fixed_text(double value, int decimals);

// The shortest digits that read back as the same float64 (the nearest of several),
// positionally with at least one digit after the point for 0 and 1e-4 <= |x| < 1e16
// ("100.0", "0.0001"), otherwise as a first digit, the other digits after a point if
// any, "e" and the exponent ("1e-5", "2.5e-7", "1e16"); "-" before every negative value.
NumberText shortest_text(double value);

}  // namespace quelvar
