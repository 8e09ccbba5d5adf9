/*
 * Returns the sum of two unsigned 64-bit arguments as decimal text. A sum that fits in 64 bits is
 * formatted with std::to_chars. A sum that overflows is carried into a 128-bit integer and its
 * digits are written out by hand.
 */
#include <charconv>

#include "frame.hpp"

using namespace quelvar;

QUELVAR_FUNCTION(sum_as_string,
                 "sum_as_string(a, b)\n--\n\n"
                 "Returns the sum of two non-negative integers as a decimal string.\n\n"
                 "Each value must fit in an unsigned 64-bit integer; the sum is exact.",
                 2, {.name = "a"}, {.name = "b"}) {
    const std::uint64_t a = args.size_arg(0);
    const std::uint64_t b = args.size_arg(1);
    std::uint64_t small;
    if (!__builtin_add_overflow(a, b, &small)) {
        // 20 bytes is enough here because 2^64 - 1 has exactly 20 digits.
        char text[20];
        const auto end = std::to_chars(text, text + sizeof text, small).ptr;
        return quelvar::make_str(std::string_view(text, static_cast<std::size_t>(end - text)));
    }
    // Carried exactly: a sum past 2^64 - 1 still gets its true digits.
    unsigned __int128 sum = static_cast<unsigned __int128>(a) + b;
    // The largest possible sum, 2^65 - 2 = 36893488147419103230, has 20 digits, so 40 bytes leave
    // ample room.
    char digits[40];
    char* p = digits + sizeof digits;
    // Digits are produced least significant first, so they are written backwards from the end of
    // the buffer. `p` ends at the first digit.
    do {
        *--p = static_cast<char>('0' + static_cast<int>(sum % 10));
        sum /= 10;
    } while (sum != 0);
    return make_str(std::string_view(p, static_cast<std::size_t>(digits + sizeof digits - p)));
}
