#include "time_series/transfer_entropy.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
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

// The value of a key; the key of the two zeros gives 0.0.
inline double from_order_key(std::uint64_t key) noexcept {
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    return std::bit_cast<double>((key & sign) ? key & ~sign : ~key);
}

// A bin edge: the key at rank m * size, and the rank of the first key equal to it.
struct Edge {
    std::uint64_t key;
    std::uint64_t first_rank;
};

// Finds edges m_lo .. m_hi - 1 (into out[m - 1]) among `keys`, which hold, in any order,
// exactly the keys of ranks offset .. offset + keys.size() - 1, and agree in every bit
// above shift + 11. A most-significant-digit radix select: one histogram pass per digit,
// and only the buckets that hold an edge go on to the next digit, so the work is O(n)
// rather than a sort's O(n log n).
void select_edges(std::vector<std::uint64_t> keys, unsigned shift, std::uint64_t offset,
                  std::uint64_t size, std::uint64_t m_lo, std::uint64_t m_hi, Edge* out) {
    const std::size_t n = keys.size();
    if (n <= 2048 || (m_hi - m_lo) * 8 >= n) {
        std::sort(keys.begin(), keys.end());
        for (std::uint64_t m = m_lo; m < m_hi; ++m) {
            const auto at = keys.begin() + static_cast<std::ptrdiff_t>(m * size - offset);
            const auto first = std::lower_bound(keys.begin(), at, *at);
            out[m - 1] = {*at, offset + static_cast<std::uint64_t>(first - keys.begin())};
        }
        return;
    }
    constexpr std::uint64_t mask = 2047;
    std::array<std::uint64_t, mask + 1> count{};
    for (const std::uint64_t k : keys) ++count[(k >> shift) & mask];
    const unsigned next = shift >= 11 ? shift - 11 : 0;

    // The buckets that hold edges, in order, with their edges and first ranks.
    struct Part {
        std::uint64_t bucket, start, m_lo, m_hi;
    };
    std::vector<Part> parts;
    std::uint64_t start = offset, m = m_lo;
    for (std::uint64_t b = 0; b <= mask && m < m_hi; ++b) {
        const std::uint64_t end = start + count[b];
        const std::uint64_t first_m = m;
        while (m < m_hi && m * size < end) ++m;
        if (m > first_m) parts.push_back({b, start, first_m, m});
        start = end;
    }
    if (shift == 0) {
        // Every key of a bucket is the same: the bucket's digit over the bits all share.
        for (const Part& part : parts)
            for (std::uint64_t e = part.m_lo; e < part.m_hi; ++e)
                out[e - 1] = {(keys[0] & ~mask) | part.bucket, part.start};
        return;
    }
    if (parts.size() == 1 && count[parts[0].bucket] == n) {
        select_edges(std::move(keys), next, offset, size, m_lo, m_hi, out);
        return;
    }
    std::array<std::int32_t, mask + 1> slot;
    slot.fill(-1);
    std::vector<std::vector<std::uint64_t>> subsets(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        slot[parts[i].bucket] = static_cast<std::int32_t>(i);
        subsets[i].reserve(count[parts[i].bucket]);
    }
    for (const std::uint64_t k : keys)
        if (const std::int32_t i = slot[(k >> shift) & mask]; i >= 0)
            subsets[static_cast<std::size_t>(i)].push_back(k);
    keys = {};
    for (std::size_t i = 0; i < parts.size(); ++i)
        select_edges(std::move(subsets[i]), next, parts[i].start, size, parts[i].m_lo,
                     parts[i].m_hi, out);
}

// Where a value falls among the sorted, distinct edge values: the index of the first edge
// not below it, found without branches that random values would mispredict. Up to 16
// edges are counted two at a time with SSE2 compares (part of every x86-64 processor),
// padded with +inf, which is never below a value; more are searched by halving.
class EdgeSearch {
public:
    explicit EdgeSearch(const std::vector<double>& edges) : edges_(edges) {
        few_.fill(std::numeric_limits<double>::infinity());
        if (edges.size() <= few_.size()) std::copy(edges.begin(), edges.end(), few_.begin());
        pairs_ = (edges.size() + 1) / 2;
    }

    std::size_t operator()(double v) const noexcept {
        if (edges_.size() <= few_.size()) {
            const __m128d value = _mm_set1_pd(v);
            __m128i count = _mm_setzero_si128();
            for (std::size_t i = 0; i < pairs_; ++i) {
                const __m128d below = _mm_cmplt_pd(_mm_loadu_pd(few_.data() + 2 * i), value);
                count = _mm_sub_epi64(count, _mm_castpd_si128(below));  // a true lane is -1
            }
            return static_cast<std::size_t>(_mm_cvtsi128_si64(count) +
                                            _mm_cvtsi128_si64(_mm_unpackhi_epi64(count, count)));
        }
        const double* base = edges_.data();
        std::size_t len = edges_.size();
        while (len > 1) {
            const std::size_t half = len / 2;
            base = base[half - 1] < v ? base + half : base;
            len -= half;
        }
        return static_cast<std::size_t>(base - edges_.data()) + (*base < v);
    }

private:
    const std::vector<double>& edges_;
    std::array<double, 16> few_;
    std::size_t pairs_;
};

// The bin label (1 .. c) of every value, in input order: with values ranked by value and
// equal values by position, rank r gets min(r / (n / c) + 1, c), so the last bin takes the
// rest. When c exceeds n every label is c.
//
// Only the values at the bin edges (ranks m * (n / c)) need their exact rank: a value that
// differs from every edge value lies strictly between two edges, all of its equals in one
// bin. So the edge values are selected, and the ranks among the equals of an edge value
// are counted in position order; nothing is sorted in full.
std::vector<std::uint64_t> rank_bins(const std::vector<double>& values, std::uint64_t c) {
    const std::size_t n = values.size();
    if (n >= 2 && std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); }))
        fault("a value comparison of the rank sort produced no ordering: the series holds NaN");
    if (c == 0) fault("attempt to divide by zero: the bin count is 0");
    const std::uint64_t size = n / c;
    if (size == 0 || c == 1) return std::vector<std::uint64_t>(n, c);

    // c <= n here, so the c - 1 edges fit in memory. Distinct edge values go to `edges`
    // with the rank of their first occurrence; below[d]: the edges under distinct value d.
    const auto edges_count = static_cast<std::size_t>(c - 1);
    std::vector<double> edges;
    std::vector<std::uint64_t> rank, below;
    {
        std::vector<Edge> found(edges_count);
        std::vector<std::uint64_t> keys;
        keys.reserve(n);
        for (const double v : values) keys.push_back(order_key(v));
        select_edges(std::move(keys), 53, 0, size, 1, c, found.data());
        for (std::size_t m = 0; m < edges_count; ++m) {
            if (m > 0 && found[m].key == found[m - 1].key) continue;
            edges.push_back(from_order_key(found[m].key));
            rank.push_back(found[m].first_rank);
            below.push_back(m);
        }
    }
    // A value equal to an edge value counts its rank among its equals in position order;
    // any other value lies strictly between two edges, in the bin above the lower one.
    const std::size_t distinct = edges.size();
    const EdgeSearch search(edges);
    std::vector<std::uint64_t> labels;
    labels.reserve(n);
    for (const double v : values) {
        const std::size_t d = search(v);
        if (d < distinct && edges[d] == v)
            labels.push_back(std::min(rank[d]++ / size + 1, c));
        else
            labels.push_back((d < distinct ? below[d] : edges_count) + 1);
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
