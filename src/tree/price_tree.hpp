// The price tree: a binary search tree of tick prices built by insertion, kept in one
// contiguous node pool, with the structural counters its build fills in.
#pragma once

#include <cfloat>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/native.hpp"

namespace quelvar::tree {

// Child links are pool indices; 0 stands for "no child", since the root (index 0) is
// never anyone's child. Nodes sit in the pool in creation order, so every child comes
// after its parent: a pass over the pool from the back visits children before parents.
struct TreeNode {
    double price;
    double volume;
    double probability;
    std::int64_t time;
    std::uint32_t left;
    std::uint32_t right;
};
static_assert(sizeof(TreeNode) == 40);

inline constexpr std::uint32_t no_child = 0;

struct TreeCounters {
    std::int64_t max_depth = 0;
    std::int64_t total_nodes = 0;
    std::int64_t leaf_nodes = 0;
    double total_volume = 0.0;
    double min_price = DBL_MAX;
    double max_price = -DBL_MAX;
    std::int64_t earliest_time = INT64_MAX;
    std::int64_t latest_time = INT64_MIN;
    std::int64_t degree_one_nodes = 0;
    std::int64_t degree_two_nodes = 0;
    std::int64_t total_depth = 0;
    std::int64_t min_depth = 0;
    std::int64_t max_balance_factor = 0;
    std::int64_t total_balance_factor = 0;
    std::int64_t total_path_length = 0;
    std::int64_t max_path_length = 0;
    std::int64_t max_subtree_nodes = 0;
    std::int64_t total_subtree_nodes = 0;
    std::int64_t internal_nodes = 0;
};

struct LevelWidths {
    std::int64_t min = 0;
    std::int64_t max = 0;
    double avg = 0.0;
};

// The values that are not kept in counters but found by walking the tree.
struct TreeMeasures {
    double skewness = 0.0;
    std::int64_t critical_nodes = 0;
    double average_search_length = 0.0;
    double weighted_path_length = 0.0;
    LevelWidths widths;
    std::int64_t diameter = 0;
};

// a / b as float64 when b > 0, else 0.0.
inline double ratio(std::int64_t a, std::int64_t b) {
    return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0;
}

inline double avg_volume_per_node(const TreeCounters& c) {
    return c.total_nodes > 0 ? c.total_volume / static_cast<double>(c.total_nodes) : 0.0;
}

// Sum of a float64 array: contiguous data (also reversed) in memory order with eight
// partial sums, other strides one element at a time in logical order.
double array_sum(const View1D<double>& values);

class PriceTreeState {
public:
    // Replaces the tree by the one built from the ticks and refills the counters. An
    // empty `times` changes nothing. Refuses `prices`/`volumes` shorter than `times`
    // before anything changes.
    void build(const View1D<std::int64_t>& times, const View1D<double>& prices,
               const View1D<double>& volumes);

    bool has_root() const noexcept { return !nodes_.empty(); }
    const std::vector<TreeNode>& nodes() const noexcept { return nodes_; }
    const TreeCounters& counters() const noexcept { return counters_; }

    double skewness() const;
    std::int64_t critical_nodes() const;
    double average_search_length() const;
    double weighted_path_length() const;
    LevelWidths level_widths() const;
    std::int64_t diameter() const;
    double completeness() const;
    double density() const;
    // Each value exactly as its own accessor gives it, the tree's heights and subtree
    // sizes computed once for all of them.
    TreeMeasures measures() const;

    // Visits every node once, node before its left subtree before its right subtree,
    // as fn(index, depth). Uses an explicit stack: trees can be as deep as they are large.
    template <class F>
    void for_each_preorder(F&& fn) const {
        if (nodes_.empty()) return;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0u, 0u}};
        while (!stack.empty()) {
            auto [i, depth] = stack.back();
            stack.pop_back();
            const TreeNode& x = nodes_[i];
            fn(i, depth);
            if (x.right != no_child) stack.emplace_back(x.right, depth + 1);
            if (x.left != no_child) stack.emplace_back(x.left, depth + 1);
        }
    }

private:
    void collect_statistics();
    // Height (nodes on the longest downward path) of every node's subtree.
    std::vector<std::uint32_t> subtree_heights() const;
    // Node count of every node's subtree, the node included.
    std::vector<std::uint32_t> subtree_sizes() const;
    double skewness(const std::vector<std::uint32_t>& heights) const;
    std::int64_t diameter(const std::vector<std::uint32_t>& heights) const;
    std::int64_t critical_nodes(const std::vector<std::uint32_t>& sizes) const;

    std::vector<TreeNode> nodes_;  // nodes_[0] is the root
    TreeCounters counters_;
};

}  // namespace quelvar::tree
