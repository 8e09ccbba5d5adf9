// Readable forms of a price tree: the nested structure text, the node ids and labels for
// drawing it, the statistics report and the feature groups. Every walk is iterative:
// a tree can be as deep as it has nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tree/price_tree.hpp"

namespace quelvar::tree {

// Exact length of the structure text (nodes as nested records, children indented eight
// spaces deeper than their parent). Throws std::bad_alloc when no buffer could hold it.
// The text of an empty tree is the caller's ("Empty tree").
std::size_t structure_text_size(const PriceTreeState& tree);

// Writes the structure text into out[0, size), size being structure_text_size(tree).
void write_structure_text(const PriceTreeState& tree, char* out, std::size_t size);

// "Price: <p>\nVolume: <v>\nProb: <100 p>%\nTime: <t>" with two decimals, into `out`.
void write_node_label(std::string& out, const TreeNode& node);

// Visits every node in pre-order (node, left subtree, right subtree) as
// fn(depth, id, label). The id spells the path from the root: "0", then "L" or "R" per
// step down. Both texts are valid until fn returns.
template <class F>
void for_each_labelled_node(const PriceTreeState& tree, F&& fn) {
    if (!tree.has_root()) return;
    struct Pending {
        std::uint32_t node;
        std::uint32_t depth;
        char step;
    };
    const std::vector<TreeNode>& nodes = tree.nodes();
    std::string id, label;
    std::vector<Pending> stack{{0u, 0u, '0'}};
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        // Pre-order keeps the id's first `depth` characters those of the parent.
        id.resize(p.depth);
        id.push_back(p.step);
        const TreeNode& x = nodes[p.node];
        label.clear();
        write_node_label(label, x);
        fn(p.depth, std::string_view(id), std::string_view(label));
        if (x.right != no_child) stack.push_back({x.right, p.depth + 1, 'R'});
        if (x.left != no_child) stack.push_back({x.left, p.depth + 1, 'L'});
    }
}

// Seconds since 1970-01-01 00:00:00 UTC as "YYYY-MM-DD HH:MM:SS" in the proleptic
// Gregorian calendar with astronomical years ("0000", "-0001", "+10000"); outside
// -8334601315200 .. 8210266876799, "Invalid timestamp".
std::string format_timestamp(std::int64_t seconds);

// The 20 (label, value text) rows of the statistics report.
std::vector<std::pair<std::string, std::string>> statistics_report(const PriceTreeState& tree);

struct FeatureGroup {
    std::string name;
    std::vector<std::pair<std::string, double>> features;
};

// The 7 groups of float features, 32 in all, each the value of its property.
std::vector<FeatureGroup> all_features(const PriceTreeState& tree);

}  // namespace quelvar::tree
