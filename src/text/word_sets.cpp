#include "text/word_sets.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/keyed_hash.hpp"
#include "text/words.hpp"

namespace quelvar::text {

namespace {

struct Overlap {
    std::uint64_t common = 0;  // |A ∩ B|
    std::uint64_t either = 0;  // |A ∪ B|
};

// One set holds both texts' words, each marked with the texts it occurs in.
Overlap overlap(std::string_view a, std::string_view b) {
    constexpr unsigned char in_a = 1, in_b = 2;
    std::string buffer_a, buffer_b;
    std::vector<std::string_view> words;
    // Room for a few words per hundred bytes at once, bounded for long texts.
    words.reserve(std::min<std::size_t>((a.size() + b.size()) / 4 + 8, 4096));
    split_words(a, Drop::NonWords, buffer_a, words);
    const std::size_t a_words = words.size();
    split_words(b, Drop::NonWords, buffer_b, words);
    FlatMap<std::string_view, unsigned char> seen;
    seen.reserve(words.size());
    for (std::size_t k = 0; k < words.size(); ++k)
        seen[words[k]] |= k < a_words ? in_a : in_b;
    Overlap out;
    out.either = seen.size();
    for (const auto& [word, where] : seen) out.common += where == (in_a | in_b);
    return out;
}

}  // namespace

double jaccard_similarity(std::string_view a, std::string_view b) {
    const Overlap o = overlap(a, b);
    if (o.either == 0) return 0.0;
    return static_cast<double>(o.common) / static_cast<double>(o.either);
}

std::uint64_t min_word_edit_distance(std::string_view a, std::string_view b) {
    const Overlap o = overlap(a, b);
    return o.either - o.common;
}

}  // namespace quelvar::text
