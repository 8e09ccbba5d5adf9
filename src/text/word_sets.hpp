// Measures of two texts' sets of distinct words.
#pragma once

#include <cstdint>
#include <string_view>

namespace quelvar::text {

// Words are taken after lower-casing and keeping only alphabetic, numeric and white-space
// characters, so punctuation joins what it stood between.

// |A ∩ B| / |A ∪ B|, and 0.0 when neither text has a word.
double jaccard_similarity(std::string_view a, std::string_view b);

// |A \ B| + |B \ A|.
std::uint64_t min_word_edit_distance(std::string_view a, std::string_view b);

}  // namespace quelvar::text
