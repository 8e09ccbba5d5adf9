#include "tree/price_tree.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace quelvar::tree {

namespace {

constexpr double merge_epsilon = 2.220446049250313e-16;

// A tick joins the node of the tick before it when the two prices are this close.
bool merges(double previous, double price) { return std::fabs(previous - price) < merge_epsilon; }

std::uint32_t height_of(const std::vector<std::uint32_t>& heights, std::uint32_t child) {
    return child == no_child ? 0 : heights[child];
}

// Links the pool's nodes into the tree that inserting them one by one, in pool order,
// would give, without walking from the root for every node (a rising chain would cost
// n^2/2 steps that way).
//
// Inserting at the leaves keeps the in-order sequence sorted by a key and every node
// after its ancestors in arrival order, and those two orders determine the tree: it is
// the Cartesian tree of the key-sorted sequence with the earliest arrival on top. Equal
// prices go right, so a number's key is (price, arrival). Every comparison with NaN is
// false: a NaN goes right everywhere, landing just after the largest key present (its
// anchor: the latest node with the largest price); later numbers also pass to its right,
// so those above the anchor end up after it. It sorts as (anchor's price, arrival), and
// before every number when it came before all of them.
void link_as_inserted(std::vector<TreeNode>& nodes) {
    const auto m = static_cast<std::uint32_t>(nodes.size());
    std::vector<double> key(m);
    double largest = -INFINITY;
    for (std::uint32_t i = 0; i < m; ++i) {
        const double p = nodes[i].price;
        if (!std::isnan(p) && !(p < largest)) largest = p;
        key[i] = std::isnan(p) ? largest : p;
    }
    std::vector<std::uint32_t> order(m);
    std::iota(order.begin(), order.end(), 0u);
    // Stable, so equal keys keep arrival order; merging runs of a price path sorts fast.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t i, std::uint32_t j) { return key[i] < key[j]; });
    key = {};

    std::vector<std::uint32_t> spine;
    for (const std::uint32_t i : order) {
        std::uint32_t below = no_child;
        while (!spine.empty() && spine.back() > i) {
            below = spine.back();
            spine.pop_back();
        }
        nodes[i].left = below;
        if (!spine.empty()) nodes[spine.back()].right = i;
        spine.push_back(i);
    }
}

}  // namespace

double array_sum(const View1D<double>& values) {
    const std::size_t n = values.size;
    const double* data = values.data;
    if (values.step == -1 && n > 1) {
        data = values.data - (n - 1);
    } else if (!values.contiguous()) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += values[i];
        return sum;
    }
    double partial[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) partial[k] += data[i + k];
    double sum = 0.0;
    for (std::size_t k = 0; k < 4; ++k) sum += partial[k] + partial[k + 4];
    for (; i < n; ++i) sum += data[i];
    return sum;
}

void PriceTreeState::build(const View1D<std::int64_t>& times, const View1D<double>& prices,
                           const View1D<double>& volumes) {
    const std::size_t n = times.size;
    if (n == 0) return;
    if (prices.size < n || volumes.size < n)
        throw_value_error("PriceTree.build_tree(): prices and volumes must be at least as "
                          "long as times (times has " + std::to_string(n) + " elements, prices " +
                          std::to_string(prices.size) + ", volumes " +
                          std::to_string(volumes.size) + ")");
    const double total = array_sum(volumes);

    // Whether a tick merges depends only on its predecessor's price (never for tick 1,
    // as the root takes in nothing), so the node count is known before building.
    std::size_t count = n >= 2 ? 2 : 1;
    for (std::size_t i = 2; i < n; ++i) count += !merges(prices[i - 1], prices[i]);
    if (count > UINT32_MAX)
        throw_value_error("PriceTree.build_tree(): a tree holds at most 4294967295 nodes");

    nodes_ = {};
    counters_ = {};
    try {
        std::vector<TreeNode> nodes;
        nodes.reserve(count);
        nodes.push_back({prices[0], volumes[0], volumes[0] / total, times[0], no_child, no_child});
        for (std::size_t i = 1; i < n; ++i) {
            const double p = prices[i], v = volumes[i];
            const std::int64_t t = times[i];
            if (i >= 2 && merges(prices[i - 1], p)) {
                TreeNode& last = nodes.back();
                last.volume = v + last.volume;
                last.probability = last.volume / total;
                last.time = std::min(t, last.time);
            } else {
                nodes.push_back({p, v, v / total, t, no_child, no_child});
            }
        }
        link_as_inserted(nodes);
        nodes_ = std::move(nodes);
        collect_statistics();
    } catch (...) {
        nodes_ = {};
        counters_ = {};
        throw;
    }
}

std::vector<std::uint32_t> PriceTreeState::subtree_heights() const {
    std::vector<std::uint32_t> heights(nodes_.size());
    for (std::size_t i = nodes_.size(); i-- > 0;)
        heights[i] = 1 + std::max(height_of(heights, nodes_[i].left),
                                  height_of(heights, nodes_[i].right));
    return heights;
}

std::vector<std::uint32_t> PriceTreeState::subtree_sizes() const {
    std::vector<std::uint32_t> sizes(nodes_.size());
    for (std::size_t i = nodes_.size(); i-- > 0;) {
        const TreeNode& x = nodes_[i];
        sizes[i] = 1 + (x.left != no_child ? sizes[x.left] : 0) +
                   (x.right != no_child ? sizes[x.right] : 0);
    }
    return sizes;
}

void PriceTreeState::collect_statistics() {
    TreeCounters c;
    for_each_preorder([&](std::uint32_t i, std::uint32_t depth) {
        const TreeNode& x = nodes_[i];
        const std::int64_t d = depth;
        const int children = (x.left != no_child) + (x.right != no_child);
        c.total_nodes += 1;
        c.total_depth += d;
        c.min_depth = std::min(c.min_depth, d);
        c.max_depth = std::max(c.max_depth, d);
        c.degree_two_nodes += children == 2;
        c.degree_one_nodes += children == 1;
        c.total_path_length += d;
        c.max_path_length = std::max(c.max_path_length, d);
        if (x.price < c.min_price) c.min_price = x.price;
        if (x.price > c.max_price) c.max_price = x.price;
        c.earliest_time = std::min(c.earliest_time, x.time);
        c.latest_time = std::max(c.latest_time, x.time);
        c.total_volume = x.volume + c.total_volume;
        c.leaf_nodes += children == 0;
        c.internal_nodes += children > 0;
    });
    // Integer sums: their order does not matter, so no walk is needed.
    const std::vector<std::uint32_t> heights = subtree_heights();
    const std::vector<std::uint32_t> sizes = subtree_sizes();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const TreeNode& x = nodes_[i];
        const std::int64_t hl = height_of(heights, x.left), hr = height_of(heights, x.right);
        const std::int64_t balance = hl > hr ? hl - hr : hr - hl;
        c.max_balance_factor = std::max(c.max_balance_factor, balance);
        c.total_balance_factor += balance;
        c.max_subtree_nodes = std::max<std::int64_t>(c.max_subtree_nodes, sizes[i]);
        c.total_subtree_nodes += sizes[i];
    }
    counters_ = c;
}

double PriceTreeState::skewness() const { return skewness(subtree_heights()); }

double PriceTreeState::skewness(const std::vector<std::uint32_t>& heights) const {
    if (nodes_.empty()) return 0.0;
    const std::int64_t hl = height_of(heights, nodes_[0].left);
    const std::int64_t hr = height_of(heights, nodes_[0].right);
    if (hl + hr <= 0) return 0.0;
    return (static_cast<double>(hl) - static_cast<double>(hr)) / static_cast<double>(hl + hr);
}

std::int64_t PriceTreeState::critical_nodes() const { return critical_nodes(subtree_sizes()); }

std::int64_t PriceTreeState::critical_nodes(const std::vector<std::uint32_t>& sizes) const {
    const double threshold = ratio(counters_.total_subtree_nodes, counters_.total_nodes);
    std::int64_t count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const TreeNode& x = nodes_[i];
        const bool one_child = (x.left != no_child) != (x.right != no_child);
        count += one_child && static_cast<double>(sizes[i]) > threshold;
    }
    return count;
}

double PriceTreeState::average_search_length() const {
    // The levels sum to total_depth + total_nodes exactly, so no walk is needed.
    if (counters_.total_nodes <= 0) return 0.0;
    return static_cast<double>(counters_.total_depth + counters_.total_nodes) /
           static_cast<double>(counters_.total_nodes);
}

double PriceTreeState::weighted_path_length() const {
    double sum = 0.0;
    for_each_preorder([&](std::uint32_t i, std::uint32_t depth) {
        const TreeNode& x = nodes_[i];
        if (x.left == no_child && x.right == no_child)
            sum += static_cast<double>(depth) * x.probability;
    });
    return sum;
}

LevelWidths PriceTreeState::level_widths() const {
    if (nodes_.empty()) return {};
    std::vector<std::int64_t> widths(static_cast<std::size_t>(counters_.max_depth) + 1);
    for_each_preorder([&](std::uint32_t, std::uint32_t depth) { ++widths[depth]; });
    const auto [lo, hi] = std::minmax_element(widths.begin(), widths.end());
    return {*lo, *hi,
            static_cast<double>(nodes_.size()) / static_cast<double>(widths.size())};
}

std::int64_t PriceTreeState::diameter() const { return diameter(subtree_heights()); }

std::int64_t PriceTreeState::diameter(const std::vector<std::uint32_t>& heights) const {
    // The longest path bends at some node X and runs down both of its subtrees.
    std::int64_t longest = 0;
    for (const TreeNode& x : nodes_)
        longest = std::max<std::int64_t>(
            longest, std::int64_t{height_of(heights, x.left)} + height_of(heights, x.right));
    return longest;
}

TreeMeasures PriceTreeState::measures() const {
    const std::vector<std::uint32_t> heights = subtree_heights();
    return {skewness(heights),       critical_nodes(subtree_sizes()), average_search_length(),
            weighted_path_length(),  level_widths(),                  diameter(heights)};
}

double PriceTreeState::completeness() const {
    const std::int64_t d = counters_.max_depth, n = counters_.total_nodes;
    if (d <= 0) return n > 0 ? 1.0 : 0.0;
    if (d <= 62) return static_cast<double>(n) / static_cast<double>((std::int64_t{1} << d) - 1);
    return static_cast<double>(n) / DBL_MAX;
}

double PriceTreeState::density() const {
    const std::int64_t n = counters_.total_nodes;
    if (n <= 1) return 0.0;
    const double nf = static_cast<double>(n);
    return static_cast<double>(n - 1) / (((nf - 1.0) * nf) * 0.5);
}

}  // namespace quelvar::tree
