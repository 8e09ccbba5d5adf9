// Unicode lower-casing and word splitting shared by the text measures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelvar::text {

// What is removed from the lower-cased text before it is split.
enum class Drop {
    FullStops,  // every "." and nothing else
    NonWords,   // everything neither alphabetic, nor numeric (Nd, Nl, No), nor white space
};

// Lower-cases `text` (full mappings character by character, Final_Sigma, no language
// rules), removes what `drop` names and appends its words, the maximal runs of
// non-White_Space characters, to `words`. The words view `buffer`, which the caller keeps
// unchanged for as long as it uses them.
void split_words(std::string_view text, Drop drop, std::string& buffer,
                 std::vector<std::string_view>& words);

}  // namespace quelvar::text
