#include "text/words.hpp"

#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "common/native.hpp"

namespace quelvar::text {

namespace {

// What a code point is, from ICU's character data.
enum Flag : std::uint8_t {
    space = 1,      // White_Space
    word = 2,       // Alphabetic, or general category Nd, Nl or No
    cased = 4,      // Cased
    ignorable = 8,  // Case_Ignorable
    special = 16,   // its lower case is not one BMP code point, or depends on context
};

constexpr UChar32 capital_sigma = 0x03A3, small_sigma = 0x03C3, final_sigma = 0x03C2;

constexpr bool is_surrogate(UChar32 c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }

std::uint8_t flags_of(UChar32 c) noexcept {
    std::uint8_t f = 0;
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) f |= space;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
        (U_MASK(u_charType(c)) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0)
        f |= word;
    if (u_hasBinaryProperty(c, UCHAR_CASED)) f |= cased;
    if (u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE)) f |= ignorable;
    return f;
}

// The full lower-case mapping of c on its own, in the root locale (no language rules).
std::u16string full_lower(UChar32 c) {
    UChar src[2] = {static_cast<UChar>(c), 0};
    std::int32_t len = 1;
    if (c >= 0x10000) {
        src[0] = U16_LEAD(c);
        src[1] = U16_TRAIL(c);
        len = 2;
    }
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    const std::int32_t n = u_strToLower(dst, 8, src, len, "", &err);
    if (U_FAILURE(err) || n > 8) fault(std::string("u_strToLower failed: ") + u_errorName(err));
    return std::u16string(reinterpret_cast<const char16_t*>(dst), static_cast<std::size_t>(n));
}

template <class F>
void for_each_bmp_code_point(const USet* set, F&& f) {
    UErrorCode err = U_ZERO_ERROR;
    for (std::int32_t k = 0, items = uset_getItemCount(set); k < items; ++k) {
        UChar32 first = 0, last = 0;
        if (uset_getItem(set, k, &first, &last, nullptr, 0, &err) != 0) continue;  // a string
        for (UChar32 c = first; c <= last && c < 0x10000; ++c) f(c);
    }
    if (U_FAILURE(err)) fault(std::string("uset_getItem failed: ") + u_errorName(err));
}

const USet* property_set(UProperty property) {
    UErrorCode err = U_ZERO_ERROR;
    const USet* set = u_getBinaryPropertySet(property, &err);
    if (U_FAILURE(err)) fault(std::string("u_getBinaryPropertySet failed: ") + u_errorName(err));
    return set;
}

// Character data for the BMP, filled once per process from ICU's property sets: a property
// call costs tens of nanoseconds, a table lookup one. Supplementary code points are rare
// and asked of ICU directly.
struct BmpData {
    std::uint8_t flags[0x10000] = {};
    char16_t lower[0x10000];  // the lower case where it is one BMP code point

    BmpData() {
        for (UChar32 c = 0; c < 0x10000; ++c) lower[c] = static_cast<char16_t>(c);
        const auto mark = [this](const USet* set, std::uint8_t flag) {
            for_each_bmp_code_point(set, [&](UChar32 c) { flags[c] |= flag; });
        };
        mark(property_set(UCHAR_WHITE_SPACE), space);
        mark(property_set(UCHAR_ALPHABETIC), word);
        mark(property_set(UCHAR_CASED), cased);
        mark(property_set(UCHAR_CASE_IGNORABLE), ignorable);
        UErrorCode err = U_ZERO_ERROR;
        const std::unique_ptr<USet, decltype(&uset_close)> numeric(uset_openEmpty(), uset_close);
        uset_applyIntPropertyValue(numeric.get(), UCHAR_GENERAL_CATEGORY_MASK,
                                   U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK, &err);
        if (U_FAILURE(err))
            fault(std::string("uset_applyIntPropertyValue failed: ") + u_errorName(err));
        mark(numeric.get(), word);
        // Every other character is its own lower case.
        for_each_bmp_code_point(property_set(UCHAR_CHANGES_WHEN_LOWERCASED), [&](UChar32 c) {
            const std::u16string m = full_lower(c);
            if (m.size() == 1 && !U16_IS_SURROGATE(m[0]))
                lower[c] = m[0];
            else
                flags[c] |= special;
        });
        flags[capital_sigma] |= special;
    }
};

const BmpData& bmp() {
    static const std::unique_ptr<const BmpData> data = std::make_unique<const BmpData>();
    return *data;
}

std::uint8_t flags_at(const BmpData& d, UChar32 c) noexcept {
    return c < 0x10000 ? d.flags[c] : flags_of(c);
}

bool is_ascii(std::string_view s) noexcept {
    unsigned char any = 0;
    for (const char ch : s) any |= static_cast<unsigned char>(ch);
    return any < 0x80;
}

// The code point that starts at s[i] (a byte >= 0x80), advancing i past it; -1 and one
// byte for a byte that starts no well-formed UTF-8 sequence.
inline UChar32 decode(const char* s, std::size_t n, std::size_t& i) noexcept {
    const auto byte = [s, i](std::size_t k) {
        return static_cast<UChar32>(static_cast<unsigned char>(s[i + k]));
    };
    const auto tail = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    const UChar32 b = byte(0);
    const std::size_t left = n - i;
    if (b >= 0xC2 && b < 0xE0 && left >= 2 && tail(1)) {
        i += 2;
        return ((b & 0x1F) << 6) | (byte(1) & 0x3F);
    }
    if (b >= 0xE0 && b < 0xF0 && left >= 3 && tail(1) && tail(2)) {
        const UChar32 c = ((b & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        if (c >= 0x800 && !is_surrogate(c)) {
            i += 3;
            return c;
        }
    } else if (b >= 0xF0 && b <= 0xF4 && left >= 4 && tail(1) && tail(2) && tail(3)) {
        const UChar32 c = ((b & 0x07) << 18) | ((byte(1) & 0x3F) << 12) |
                          ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            i += 4;
            return c;
        }
    }
    ++i;
    return -1;
}

std::size_t encode(UChar32 c, char* out) noexcept {
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
        out[0] = static_cast<char>(u);
        return 1;
    }
    if (u < 0x800) {
        out[0] = static_cast<char>(0xC0 | (u >> 6));
        out[1] = static_cast<char>(0x80 | (u & 0x3F));
        return 2;
    }
    if (u < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (u >> 12));
        out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (u & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (u >> 18));
    out[1] = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (u & 0x3F));
    return 4;
}

// The rest of the Final_Sigma condition for a capital sigma that ends at s[i]: no cased
// letter follows it, case-ignorable characters skipped.
bool no_cased_letter_follows(const BmpData& d, const char* s, std::size_t n, std::size_t i) {
    while (i < n) {
        const auto b = static_cast<unsigned char>(s[i]);
        const UChar32 c = b < 0x80 ? (++i, UChar32{b}) : decode(s, n, i);
        if (c < 0) return true;
        const std::uint8_t f = flags_at(d, c);
        if (!(f & ignorable)) return !(f & cased);
    }
    return true;
}

// Ends the word that started at out[start], if it has any characters.
// Inlined by force: the character loops keep their positions in registers only so.
[[gnu::always_inline]] inline void end_word(char* out, std::size_t w, std::size_t& start,
                                            std::vector<std::string_view>& words) {
    if (w > start) words.emplace_back(out + start, w - start);
    start = w;
}

// One ASCII character: white space ends a word, anything else is lower-cased or dropped.
[[gnu::always_inline]] inline void put_ascii(const BmpData& d, Drop drop, unsigned char b,
                                             char* out, std::size_t& w, std::size_t& start,
                                             std::vector<std::string_view>& words) {
    const std::uint8_t f = d.flags[b];
    if (f & space)
        end_word(out, w, start, words);
    else if (drop == Drop::FullStops ? b != '.' : (f & word) != 0)
        out[w++] = static_cast<char>(d.lower[b]);
}

// The words of a pure-ASCII text: no Final_Sigma context and one byte per character.
void split_ascii(std::string_view text, Drop drop, const BmpData& d, std::string& buffer,
                 std::vector<std::string_view>& words) {
    buffer.resize(text.size());
    char* const out = buffer.data();
    std::size_t w = 0, start = 0;
    for (const char ch : text)
        put_ascii(d, drop, static_cast<unsigned char>(ch), out, w, start, words);
    end_word(out, w, start, words);
}

// Makes room for `size` bytes in `buffer`; the views of this text's words, from
// words[first] on, move with it.
char* grow(std::string& buffer, std::size_t size, std::vector<std::string_view>& words,
           std::size_t first) {
    std::vector<std::size_t> offsets;
    for (std::size_t k = first; k < words.size(); ++k)
        offsets.push_back(static_cast<std::size_t>(words[k].data() - buffer.data()));
    buffer.resize(size);
    for (std::size_t k = first; k < words.size(); ++k)
        words[k] = {buffer.data() + offsets[k - first], words[k].size()};
    return buffer.data();
}

}  // namespace

void split_words(std::string_view text, Drop drop, std::string& buffer,
                 std::vector<std::string_view>& words) {
    const BmpData& d = bmp();
    if (is_ascii(text)) return split_ascii(text, drop, d, buffer, words);

    const char* const src = text.data();
    const std::size_t n = text.size();
    // Lower-casing lengthens no character of the tables by more than half (2 -> 3 bytes), so
    // n + n / 2 bytes hold the text; only a character mapped through ICU at the time can
    // need more, and is given room before it is written.
    const auto room_for_rest = [n](std::size_t i) { return n - i + (n - i) / 2 + 8; };
    buffer.resize(room_for_rest(0));
    char* out = buffer.data();
    const std::size_t first_word = words.size();
    std::size_t w = 0, start = 0, i = 0;
    bool after_cased = false;  // a cased letter precedes, case-ignorable characters skipped
    while (i < n) {
        const std::size_t from = i;
        const auto b = static_cast<unsigned char>(src[i]);
        if (b < 0x80) {  // the common case
            ++i;
            put_ascii(d, drop, b, out, w, start, words);
            if (!(d.flags[b] & ignorable)) after_cased = (d.flags[b] & cased) != 0;
            continue;
        }
        const UChar32 c = decode(src, n, i);
        if (c < 0) {  // not from a Python str; kept as it stands where punctuation is kept
            if (drop == Drop::FullStops) out[w++] = src[from];
            after_cased = false;
            continue;
        }
        const std::uint8_t f = flags_at(d, c);
        // One character of the lower-cased text; `same` when it is c, whose bytes are copied.
        const auto put = [&](UChar32 x, std::uint8_t xf, bool same) {
            if (xf & space) {
                end_word(out, w, start, words);
            } else if (drop == Drop::FullStops ? x != '.' : (xf & word) != 0) {
                if (same) {
                    const std::size_t len = i - from;
                    out[w] = src[from];
                    if (len > 1) out[w + 1] = src[from + 1];
                    if (len > 2) out[w + 2] = src[from + 2];
                    if (len > 3) out[w + 3] = src[from + 3];
                    w += len;
                } else {
                    w += encode(x, out + w);
                }
            }
        };
        if (c < 0x10000 && !(f & special)) {
            const UChar32 x = d.lower[c];
            if (x == c)
                put(c, f, true);
            else
                put(x, d.flags[x], false);
        } else if (c == capital_sigma) {
            const UChar32 x = after_cased && no_cased_letter_follows(d, src, n, i) ? final_sigma
                                                                                  : small_sigma;
            put(x, d.flags[x], false);
        } else {
            // Through ICU at the time: U+0130 and the supplementary planes.
            const std::u16string m = full_lower(c);
            if (w + 4 * m.size() + room_for_rest(i) > buffer.size())
                out = grow(buffer, 2 * buffer.size() + 4 * m.size(), words, first_word);
            for (std::size_t k = 0; k < m.size(); ++k) {
                UChar32 x = m[k];
                if (U16_IS_LEAD(m[k]) && k + 1 < m.size() && U16_IS_TRAIL(m[k + 1]))
                    x = U16_GET_SUPPLEMENTARY(m[k], m[k + 1]), ++k;
                put(x, flags_at(d, x), x == c);
            }
        }
        if (!(f & ignorable)) after_cased = (f & cased) != 0;
    }
    end_word(out, w, start, words);
}

}  // namespace quelvar::text
