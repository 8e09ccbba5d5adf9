#include "text/word_counts.hpp"

#include <string>

#include "common/keyed_hash.hpp"
#include "text/words.hpp"

namespace quelvar::text {

WordVectors vectorize_sentences(std::span<const std::string_view> sentences) {
    // One buffer per sentence, never moved: the vocabulary's keys view them.
    std::vector<std::string> buffers(sentences.size());
    std::vector<std::string_view> words;
    std::vector<std::size_t> word_ends;
    word_ends.reserve(sentences.size());
    for (std::size_t s = 0; s < sentences.size(); ++s) {
        split_words(sentences[s], Drop::FullStops, buffers[s], words);
        word_ends.push_back(words.size());
    }

    // Each occurrence finds its word's entry by one lookup; the entry holds the word's
    // number in order of first appearance until the vocabulary is complete.
    FlatMap<std::string_view, std::size_t> vocabulary;
    std::vector<std::size_t> ids(words.size());
    for (std::size_t k = 0; k < words.size(); ++k)
        ids[k] = vocabulary.try_emplace(words[k], vocabulary.size()).first->second;
    std::vector<std::size_t> position(vocabulary.size());
    std::size_t next = 0;
    for (const auto& [word, id] : vocabulary) position[id] = next++;

    WordVectors out;
    out.vocabulary_size = vocabulary.size();
    out.ends.reserve(sentences.size());
    out.positions.reserve(words.size());
    out.counts.reserve(words.size());
    std::vector<std::uint64_t> count(vocabulary.size(), 0);
    std::size_t k = 0;
    for (const std::size_t end : word_ends) {
        const std::size_t first = out.positions.size();
        for (; k < end; ++k) {
            const std::size_t p = position[ids[k]];
            if (count[p]++ == 0) out.positions.push_back(p);
        }
        for (std::size_t e = first; e < out.positions.size(); ++e) {
            std::uint64_t& c = count[out.positions[e]];
            out.counts.push_back(c);
            c = 0;
        }
        out.ends.push_back(out.positions.size());
    }
    return out;
}

}  // namespace quelvar::text
