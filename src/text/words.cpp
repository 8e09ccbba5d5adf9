#include "text/words.hpp"

#include <unicode/uchar.h>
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

// Character data for the BMP, asked of ICU once per process: a property call costs tens of
// nanoseconds, a table lookup one. Supplementary code points are rare and asked directly.
struct BmpData {
    std::uint8_t flags[0x10000];
    char16_t lower[0x10000];  // the lower case where it is one BMP code point

    BmpData() {
        for (UChar32 c = 0; c < 0x10000; ++c) {
            flags[c] = flags_of(c);
            lower[c] = static_cast<char16_t>(c);
            if (is_surrogate(c)) continue;
            const std::u16string m = full_lower(c);
            if (m.size() == 1 && !U16_IS_SURROGATE(m[0]))
                lower[c] = m[0];
            else
                flags[c] |= special;
        }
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
UChar32 decode(const char* s, std::size_t n, std::size_t& i) noexcept {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || b > 0xF4 || n - i < len) {
        ++i;
        return -1;
    }
    auto c = static_cast<UChar32>(b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) {
        const auto t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        c = (c << 6) | (t & 0x3F);
    }
    static constexpr UChar32 least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[len] || c > 0x10FFFF || is_surrogate(c)) {
        ++i;
        return -1;
    }
    i += len;
    return c;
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

// The words of a pure-ASCII text: no Final_Sigma context and one byte per character.
void split_ascii(std::string_view text, Drop drop, const BmpData& d, std::string& buffer,
                 std::vector<std::string_view>& words) {
    buffer.resize(text.size());
    char* const out = buffer.data();
    std::size_t w = 0, start = 0;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        const std::uint8_t f = d.flags[b];
        if (f & space) {
            if (w > start) words.emplace_back(out + start, w - start);
            start = w;
        } else if (drop == Drop::FullStops ? b != '.' : (f & word) != 0) {
            out[w++] = static_cast<char>(d.lower[b]);
        }
    }
    if (w > start) words.emplace_back(out + start, w - start);
}

}  // namespace

void split_words(std::string_view text, Drop drop, std::string& buffer,
                 std::vector<std::string_view>& words) {
    const BmpData& d = bmp();
    if (is_ascii(text)) return split_ascii(text, drop, d, buffer, words);

    const char* const src = text.data();
    const std::size_t n = text.size();
    // Lower-case mappings lengthen a text's UTF-8 by at most half in practice (U+0130: 2 -> 3
    // bytes); should one ever do more, the buffer grows and this text's words move with it.
    buffer.resize(n + n / 2 + 8);
    char* out = buffer.data();
    const std::size_t first_word = words.size();
    std::size_t w = 0, start = 0, i = 0;
    const auto room_for = [&](std::size_t more) {
        if (w + more <= buffer.size()) return;
        std::vector<std::size_t> offsets;
        for (std::size_t k = first_word; k < words.size(); ++k)
            offsets.push_back(static_cast<std::size_t>(words[k].data() - out));
        buffer.resize(2 * buffer.size() + more);
        out = buffer.data();
        for (std::size_t k = first_word; k < words.size(); ++k)
            words[k] = {out + offsets[k - first_word], words[k].size()};
    };
    bool after_cased = false;  // a cased letter precedes, case-ignorable characters skipped

    const auto end_word = [&] {
        if (w > start) words.emplace_back(out + start, w - start);
        start = w;
    };
    // One character of the lower-cased text, with its source bytes when it is unchanged.
    const auto put = [&](UChar32 c, const char* bytes, std::size_t len) {
        const std::uint8_t f = flags_at(d, c);
        if (f & space) {
            end_word();
        } else if (drop == Drop::FullStops ? c != '.' : (f & word) != 0) {
            room_for(4);
            if (bytes) {
                while (len--) out[w++] = *bytes++;
            } else {
                w += encode(c, out + w);
            }
        }
    };

    while (i < n) {
        const std::size_t from = i;
        const auto b = static_cast<unsigned char>(src[i]);
        const UChar32 c = b < 0x80 ? (++i, UChar32{b}) : decode(src, n, i);
        if (c < 0) {  // not from a Python str; kept as it stands where punctuation is kept
            if (drop == Drop::FullStops) {
                room_for(1);
                out[w++] = src[from];
            }
            after_cased = false;
            continue;
        }
        const std::uint8_t f = flags_at(d, c);
        if (c == capital_sigma) {
            put(after_cased && no_cased_letter_follows(d, src, n, i) ? final_sigma : small_sigma,
                nullptr, 0);
        } else if (c < 0x10000 && !(f & special)) {
            const UChar32 lower = d.lower[c];
            put(lower, lower == c ? src + from : nullptr, i - from);
        } else {
            const std::u16string m = full_lower(c);
            for (std::size_t k = 0; k < m.size(); ++k) {
                if (U16_IS_LEAD(m[k]) && k + 1 < m.size() && U16_IS_TRAIL(m[k + 1])) {
                    put(U16_GET_SUPPLEMENTARY(m[k], m[k + 1]), nullptr, 0);
                    ++k;
                } else {
                    put(m[k], nullptr, 0);
                }
            }
        }
        if (!(f & ignorable)) after_cased = (f & cased) != 0;
    }
    end_word();
}

}  // namespace quelvar::text
