#include "time_series/transfer_entropy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "common/keyed_hash.hpp"
#include "common/native.hpp"

namespace quelvar::time_series {

namespace {

// Unsigned integers in the order of the values: -0.0 and 0.0 get one key, the infinities
// the two ends. NaN has no place in it and is refused before.
inline std::uint64_t order_key(double v) noexcept {
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    const auto bits = std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
    return (bits & sign) ? ~bits : bits | sign;
}

struct Keyed {
    std::uint64_t key;
    std::uint64_t position;
};

// Positions sorted by value, equal values in position order. A least-significant-digit
// radix sort is stable, so it yields exactly that order; digits in which every key agrees
// are skipped.
std::vector<Keyed> sorted_positions(const std::vector<double>& values) {
    const std::size_t n = values.size();
    std::vector<Keyed> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = {order_key(values[i]), i};
    if (n < 64) {
        // (key, position) pairs are all distinct, so any sort gives the stable order.
        std::sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) {
            return a.key < b.key || (a.key == b.key && a.position < b.position);
        });
        return items;
    }
    constexpr unsigned bits = 11, digits = (64 + bits - 1) / bits;
    constexpr std::size_t buckets = std::size_t{1} << bits;
    std::vector<std::array<std::size_t, buckets>> counts(digits);
    for (auto& c : counts) c.fill(0);
    for (const Keyed& it : items)
        for (unsigned d = 0; d < digits; ++d) ++counts[d][(it.key >> (d * bits)) & (buckets - 1)];
    std::vector<Keyed> other(n);
    for (unsigned d = 0; d < digits; ++d) {
        auto& c = counts[d];
        const std::uint64_t first = (items[0].key >> (d * bits)) & (buckets - 1);
        if (c[first] == n) continue;
        std::size_t start = 0;
        for (auto& slot : c) start += std::exchange(slot, start);
        for (const Keyed& it : items) other[c[(it.key >> (d * bits)) & (buckets - 1)]++] = it;
        items.swap(other);
    }
    return items;
}

// The bin label (1 .. c) of every value, in input order: bins of n / c values by rank,
// the last one taking the rest. When c exceeds n every label is c.
std::vector<std::uint64_t> rank_bins(const std::vector<double>& values, std::uint64_t c) {
    const std::size_t n = values.size();
    if (n >= 2 && std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); }))
        fault("a value comparison of the rank sort produced no ordering: the series holds NaN");
    if (c == 0) fault("attempt to divide by zero: the bin count is 0");
    const std::uint64_t size = n / c;
    std::vector<std::uint64_t> labels(n, c);
    if (size == 0) return labels;
    std::uint64_t label = 1, filled = 0;
    for (const Keyed& it : sorted_positions(values)) {
        if (filled == size && label < c) {
            ++label;
            filled = 0;
        }
        labels[it.position] = label;
        ++filled;
    }
    return labels;
}

struct LabelPair {
    std::uint64_t source, target;
    bool operator==(const LabelPair&) const = default;
};

struct PairHash {
    using is_avalanching = void;
    KeyedHash inner;
    // Labels below 2^32 land in disjoint halves of the word; larger ones merely collide.
    std::size_t operator()(const LabelPair& p) const noexcept {
        return inner(p.source ^ std::rotl(p.target, 32));
    }
};

}  // namespace

double transfer_entropy(const std::vector<double>& x, const std::vector<double>& y,
                        std::uint64_t k, std::uint64_t c) {
    const std::vector<std::uint64_t> source = rank_bins(x, c);
    const std::vector<std::uint64_t> target = rank_bins(y, c);
    const std::size_t n = x.size();
    if (k >= n) return 0.0;
    if (y.size() < n)
        fault("index out of range: the len is " + std::to_string(y.size()) + " but the index is " +
              std::to_string(std::max<std::uint64_t>(k, y.size())));

    // Counted in 64 bits: 32-bit counts would overflow from 2^31 samples on.
    boost::unordered_flat_map<LabelPair, std::uint64_t, PairHash> joint;
    FlatMap<std::uint64_t, std::uint64_t> target_count;
    for (std::size_t t = k; t < n; ++t) {
        ++joint[{source[t - k], target[t]}];
        ++target_count[target[t]];
    }

    // The conditional sum of a pair gets j / (target count of its source label) once per
    // visit, j visits in all, and nothing else: it is formed here by the same j additions.
    const double pairs = static_cast<double>(n - k);
    double te = 0.0;
    for (const auto& [pair, j] : joint) {
        double conditional = 0.0;
        if (const auto it = target_count.find(pair.source); it != target_count.end()) {
            const double share = static_cast<double>(j) / static_cast<double>(it->second);
            for (std::uint64_t r = 0; r < j; ++r) conditional += share;
        }
        const double yb = static_cast<double>(target_count.find(pair.target)->second);
        const double p = static_cast<double>(j) / pairs;
        te = te + std::log2(conditional / yb) * p;
    }
    return te;
}

}  // namespace quelvar::time_series
