#include "text/words.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <cstdint>

#include "common/native.hpp"

namespace quelvar::text {

namespace {

const UCaseMap* root_case_map() {
    static const UCaseMap* const map = [] {
        UErrorCode err = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", 0, &err);  // "": the root locale, no language rules
        if (U_FAILURE(err)) fault(std::string("ucasemap_open failed: ") + u_errorName(err));
        return m;
    }();
    return map;
}

// Appends the lower-cased `piece` (at most 2^30 bytes, so every size fits ICU's int32_t).
void lower_piece(std::string_view piece, std::string& out) {
    const std::size_t at = out.size();
    // A lower-case mapping lengthens a character's UTF-8 by at most half (U+0130: 2 -> 3
    // bytes); a longer result is still handled by asking again with the size ICU reports.
    std::size_t room = piece.size() + piece.size() / 2 + 4;
    for (;;) {
        out.resize(at + room);
        UErrorCode err = U_ZERO_ERROR;
        const std::int32_t got =
            ucasemap_utf8ToLower(root_case_map(), out.data() + at, static_cast<std::int32_t>(room),
                                 piece.data(), static_cast<std::int32_t>(piece.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(got) > room) {
            room = static_cast<std::size_t>(got);
            continue;
        }
        if (U_FAILURE(err)) fault(std::string("ucasemap_utf8ToLower failed: ") + u_errorName(err));
        out.resize(at + static_cast<std::size_t>(got));
        return;
    }
}

// White space is neither cased nor case-ignorable, so a text cut just after a white-space
// character lower-cases piece by piece exactly as it does whole (Final_Sigma included).
void lower_case(std::string_view text, std::string& out) {
    constexpr std::size_t max_piece = std::size_t{1} << 30;
    out.clear();
    while (!text.empty()) {
        std::size_t n = text.size();
        if (n > max_piece) {
            n = text.find_last_of(" \t\n\v\f\r", max_piece - 1);
            if (n == std::string_view::npos)
                throw_value_error("a text with more than 2**30 bytes between ASCII white-space "
                                  "characters cannot be lower-cased");
            ++n;
        }
        lower_piece(text.substr(0, n), out);
        text.remove_prefix(n);
    }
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
    if (c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += len;
    return c;
}

enum class Kind : std::uint8_t { Keep, Space, Drop };

// What each ASCII character does, and its lower case. ASCII White_Space is only U+0009 to
// U+000D and U+0020 (not U+001C to U+001F).
struct AsciiTable {
    Kind kind[128];
    char lower[128];
};

constexpr AsciiTable ascii_table(Drop drop) {
    AsciiTable t{};
    for (int b = 0; b < 128; ++b) {
        const bool upper = b >= 'A' && b <= 'Z';
        t.lower[b] = static_cast<char>(upper ? b + ('a' - 'A') : b);
        const bool word = upper || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
        if ((b >= 0x09 && b <= 0x0D) || b == ' ')
            t.kind[b] = Kind::Space;
        else if (drop == Drop::FullStops ? b == '.' : !word)
            t.kind[b] = Kind::Drop;
        else
            t.kind[b] = Kind::Keep;
    }
    return t;
}

constexpr AsciiTable full_stop_table = ascii_table(Drop::FullStops);
constexpr AsciiTable non_word_table = ascii_table(Drop::NonWords);

bool is_word_character(UChar32 c) noexcept {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           (U_MASK(u_charType(c)) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

}  // namespace

void split_words(std::string_view text, Drop drop, std::string& buffer,
                 std::vector<std::string_view>& words) {
    // A pure-ASCII text has no Final_Sigma context and lower-cases byte by byte in the
    // pass below; any other text is lower-cased whole first and then filtered in place.
    std::string_view src = text;
    if (is_ascii(text)) {
        buffer.resize(text.size());
    } else {
        lower_case(text, buffer);
        src = buffer;
    }
    const AsciiTable& table = drop == Drop::FullStops ? full_stop_table : non_word_table;
    // Writing never overtakes reading, and finished words are never written again.
    char* const out = buffer.data();
    const std::size_t n = src.size();
    std::size_t w = 0, start = 0, i = 0;
    const auto end_word = [&] {
        if (w > start) words.emplace_back(out + start, w - start);
        start = w;
    };
    while (i < n) {
        const auto b = static_cast<unsigned char>(src[i]);
        if (b < 0x80) {
            ++i;
            switch (table.kind[b]) {
                case Kind::Keep: out[w++] = table.lower[b]; break;
                case Kind::Space: end_word(); break;
                case Kind::Drop: break;
            }
            continue;
        }
        std::size_t from = i;
        const UChar32 c = decode(src.data(), n, i);
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
            end_word();
        else if (drop == Drop::FullStops || (c >= 0 && is_word_character(c)))
            while (from < i) out[w++] = src[from++];
    }
    end_word();
}

}  // namespace quelvar::text
