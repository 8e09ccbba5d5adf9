// Word-count vectors of sentences over the vocabulary they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quelvar::text {

// The vectors of one call, stored sparse: sentence s has the words at vocabulary positions
// positions[k] with counts[k] for k in [ends[s - 1], ends[s]) (from 0 for s = 0); every
// other entry of its vector is 0.
struct WordVectors {
    std::size_t vocabulary_size = 0;
    std::vector<std::size_t> ends;
    std::vector<std::size_t> positions;
    std::vector<std::uint64_t> counts;
};

// Words are lower-cased, stripped of every "." and split at White_Space. The vocabulary
// order is that of one keyed hash set, random from call to call.
WordVectors vectorize_sentences(std::span<const std::string_view> sentences);

}  // namespace quelvar::text
