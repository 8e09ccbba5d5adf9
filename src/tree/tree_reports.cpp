/*
 * Turns a price tree into readable output: nested structure text, node labels, calendar
 * timestamps, the statistics rows and the feature groups. One template walk writes the structure
 * text into either of two sinks. structure_text_size runs it with the measuring sink, and
 * write_structure_text runs it again with a writing sink over a buffer of that exact size; a
 * longer or shorter second pass calls fault. Summary gathers the tree's counters, measures,
 * completeness and density once, and both statistics_report and all_features take their derived
 * averages and ratios from it.
 */
#include "tree/tree_reports.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>

#include "common/native.hpp"
#include "common/number_text.hpp"

namespace quelvar::tree {

namespace {

// ---------------------------------------------------------------- structure text

// The structure text is written twice over one walk: once to measure, once into a buffer
// of exactly that size, so a text too large to hold fails before anything is written.
class MeasuringSink {
public:
    void text(std::string_view s) { add(s.size()); }
    void spaces(std::size_t n) { add(n); }
    std::size_t size() const noexcept { return size_; }

private:
    // Every count from the walk goes through here; stopping at PTRDIFF_MAX keeps end_ - at_ in the
    // writing sink a valid pointer difference for any size this returns.
    void add(std::size_t n) {
        // A long chain's text grows with the square of its length and can pass any size.
        if (__builtin_add_overflow(size_, n, &size_) || size_ > PTRDIFF_MAX) throw std::bad_alloc();
    }
    std::size_t size_ = 0;
};

// Fills a caller's buffer from the front; each write claims its bytes through take, so the text
// can never run past end_.
class WritingSink {
public:
    WritingSink(char* out, std::size_t size) : at_(out), end_(out + size) {}
    void text(std::string_view s) { std::memcpy(take(s.size()), s.data(), s.size()); }
    void spaces(std::size_t n) { std::memset(take(n), ' ', n); }
    // True only when every byte of the buffer was used, which write_structure_text checks to catch
    // a second pass shorter than the first.
    bool full() const noexcept { return at_ == end_; }

private:
    char* take(std::size_t n) {
        // The check comes before the pointer moves, so a longer text calls fault without writing
        // anything past the buffer.
        if (n > static_cast<std::size_t>(end_ - at_)) fault("structure text longer than measured");
        // Returns the old position for the caller to fill and advances by n in one step.
        return std::exchange(at_, at_ + n);
    }
    char* at_;
    char* end_;
};

template <class Sink>
void field(Sink& out, std::size_t pad, std::string_view name, std::string_view value) {
    // Fields sit four spaces inside the node's own indent: at level 1, pad is 8, so each field
    // line starts with 12 spaces.
    out.spaces(pad + 4);
    out.text(name);
    out.text(value);
    out.text(",\n");
}

// "left: None," or "left: Some(" opening the child's record; returns the child to descend into.
template <class Sink>
std::uint32_t child_slot(Sink& out, std::size_t pad, std::string_view name, std::uint32_t child) {
    out.spaces(pad + 4);
    out.text(name);
    if (child == no_child) {
        out.text("None,\n");
    } else {
        out.text("Some(\n");
        // The child's "TreeNode {" follows on the next line at pad + 8, which is exactly the pad
        // the child's own frame computes from level + 1.
        out.spaces(pad + 8);
    }
    return child;
}

template <class Sink>
void structure_walk(const PriceTreeState& tree, Sink& out) {
    // Each node's frame is visited three times, once per stage, so the walk needs no recursion
    // however deep the tree is.
    struct Frame {
        std::uint32_t node;
        std::uint32_t level;
        int stage;  // 0: fields and left child next, 1: right child next, 2: closing
    };
    const std::vector<TreeNode>& nodes = tree.nodes();
    // Starts at node 0 as the root at level 0; both callers run the walk only when the tree has a
    // root.
    std::vector<Frame> stack{{0u, 0u, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        const TreeNode& x = nodes[top.node];
        // Copied out because the push_back at the end of the loop can move the stack and leave top
        // dangling.
        const std::uint32_t level = top.level;
        // Eight spaces per level, so a node at level 2 has pad 16.
        const std::size_t pad = 8 * std::size_t{level};
        std::uint32_t child = no_child;
        // Post-increment, so the next visit of this frame does the next stage even if a child is
        // pushed above it now.
        switch (top.stage++) {
        case 0:
            out.text("TreeNode {\n");
            field(out, pad, "price: ", shortest_text(x.price).view());
            field(out, pad, "volume: ", shortest_text(x.volume).view());
            field(out, pad, "probability: ", shortest_text(x.probability).view());
            field(out, pad, "time: ", integer_text(x.time).view());
            child = child_slot(out, pad, "left: ", x.left);
            break;
        case 1:
            child = child_slot(out, pad, "right: ", x.right);
            break;
        default:
            out.spaces(pad);
            // The closing brace lines up with the node's own indent, and the root's brace ends the
            // text with no newline.
            out.text("}");
            if (level > 0) {  // the end of the parent's "Some(" slot
                out.text(",\n");
                // pad - 4 is the parent's field indent: a child at level 1 (pad 8) closes its slot
                // with "),\n" at 4 spaces, under the parent's "left: ".
                out.spaces(pad - 4);
                out.text("),\n");
            }
            stack.pop_back();
            continue;
        }
        // The child goes on top of the stack, so its whole subtree is written before this frame
        // reaches its next stage; the left subtree is therefore finished before "right: " appears.
        if (child != no_child) stack.push_back({child, level + 1, 0});
    }
}

// ---------------------------------------------------------------- report and features

// The thirty property values, each computed as its property computes it.
struct Summary {
    explicit Summary(const PriceTreeState& tree)
        : c(tree.counters()),
          m(tree.measures()),
          completeness(tree.completeness()),
          density(tree.density()) {}
    const TreeCounters& c;
    const TreeMeasures m;
    const double completeness;
    const double density;

    // Each average divides one of the counters' running totals by a count through ratio.
    double avg_depth() const { return ratio(c.total_depth, c.total_nodes); }
    double leaf_internal_ratio() const { return ratio(c.leaf_nodes, c.internal_nodes); }
    double degree_ratio() const { return ratio(c.degree_one_nodes, c.degree_two_nodes); }
    double avg_balance_factor() const { return ratio(c.total_balance_factor, c.total_nodes); }
    double avg_path_length() const { return ratio(c.total_path_length, c.total_nodes); }
    double avg_subtree_nodes() const { return ratio(c.total_subtree_nodes, c.total_nodes); }
};

// These helpers return owned strings so the string_views that join receives stay valid until the
// end of the full expression.
std::string digits(std::int64_t v) { return std::string(integer_text(v).view()); }
std::string fixed2(double v) { return std::string(fixed_text(v, 2).view()); }
std::string fixed4(double v) { return std::string(fixed_text(v, 4).view()); }

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) out += part;
    return out;
}

// Expects 0..99 and always writes two characters, for example 7 becomes "07"; the callers only
// pass months, days, hours, minutes and seconds.
void two_digits(std::string& out, std::int64_t v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::size_t structure_text_size(const PriceTreeState& tree) {
    MeasuringSink sink;
    // An empty tree measures 0, leaving its text to the caller.
    if (tree.has_root()) structure_walk(tree, sink);
    return sink.size();
}

void write_structure_text(const PriceTreeState& tree, char* out, std::size_t size) {
    WritingSink sink(out, size);
    // size must be the value structure_text_size returned for the same unchanged tree, or a fault
    // follows.
    if (tree.has_root()) structure_walk(tree, sink);
    if (!sink.full()) fault("structure text shorter than measured");
}

void write_node_label(std::string& out, const TreeNode& node) {
    out += "Price: ";
    out += fixed_text(node.price, 2).view();
    out += "\nVolume: ";
    out += fixed_text(node.volume, 2).view();
    out += "\nProb: ";
    // Probability is shown as a percentage, so 0.125 gives "12.50%".
    out += fixed_text(node.probability * 100.0, 2).view();
    out += "%\nTime: ";
    out += integer_text(node.time).view();
}

std::string format_timestamp(std::int64_t seconds) {
    // Out-of-range input returns before any arithmetic, which keeps the day and era products
    // within int64.
    if (seconds < -8334601315200 || seconds > 8210266876799) return "Invalid timestamp";
    constexpr std::int64_t day = 86400;
    // Division truncates toward zero, so negatives step down by one: -1 gives days = -1 and
    // second_of_day = 86399, which is 1969-12-31 23:59:59.
    const std::int64_t days = seconds / day - (seconds % day < 0);  // floor division
    const std::int64_t second_of_day = seconds - days * day;

    // Days to civil date in 400-year eras of 146097 days, years starting on March 1.
    const std::int64_t z = days + 719468;
    // Floors the era for negative z; for seconds = 0, z = 719468 and era = 4.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    // Removes the leap days so the division by 365 gives years 0..399 within the era; continuing
    // the example, day_of_era 135080 gives year_of_era 369 and day_of_year 306.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Month 0 is March, so day_of_year 306 gives shifted_month 10 and day_of_month 1.
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const std::int64_t day_of_month = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February end a March-based year, so they count toward the next one: 369 + 1600 +
    // 1 = 1970, which gives 1970-01-01.
    const std::int64_t year = year_of_era + era * 400 + (month <= 2);

    std::string out;
    const std::int64_t magnitude = year < 0 ? -year : year;
    if (year < 0) out.push_back('-');
    // Years of five or more digits get a '+' and negative years a '-', matching "+10000" and
    // "-0001".
    if (year >= 10000) out.push_back('+');
    const std::string year_digits = digits(magnitude);
    // Pads the magnitude to at least four digits, so year 5 is written "0005".
    if (year_digits.size() < 4) out.append(4 - year_digits.size(), '0');
    out += year_digits;
    out.push_back('-');
    two_digits(out, month);
    out.push_back('-');
    two_digits(out, day_of_month);
    out.push_back(' ');
    two_digits(out, second_of_day / 3600);
    out.push_back(':');
    two_digits(out, second_of_day / 60 % 60);
    out.push_back(':');
    two_digits(out, second_of_day % 60);
    return out;
}

// Rows keep a fixed order, and several rows pack two or three values into one text joined with
// "/".
std::vector<std::pair<std::string, std::string>> statistics_report(const PriceTreeState& tree) {
    const Summary s(tree);
    const TreeCounters& c = s.c;
    const TreeMeasures& m = s.m;
    return {
        {"Tree Depth (min/avg/max)",
         join({digits(c.min_depth), "/", fixed2(s.avg_depth()), "/", digits(c.max_depth)})},
        {"Total Nodes", digits(c.total_nodes)},
        {"Leaf Nodes", digits(c.leaf_nodes)},
        {"Node Distribution (leaf/internal)",
         join({digits(c.leaf_nodes), "/", digits(c.internal_nodes), " (ratio: ",
               fixed2(s.leaf_internal_ratio()), ")"})},
        {"Degree Distribution (1/2)",
         join({digits(c.degree_one_nodes), "/", digits(c.degree_two_nodes), " (ratio: ",
               fixed2(s.degree_ratio()), ")"})},
        {"Balance Factor (avg/max)",
         join({fixed2(s.avg_balance_factor()), "/", digits(c.max_balance_factor)})},
        {"Skewness", fixed4(m.skewness)},
        {"Path Length (avg/max)",
         join({fixed2(s.avg_path_length()), "/", digits(c.max_path_length)})},
        {"Subtree Nodes (avg/max)",
         join({fixed2(s.avg_subtree_nodes()), "/", digits(c.max_subtree_nodes)})},
        {"Tree Width (min/avg/max)",
         join({digits(m.widths.min), "/", fixed2(m.widths.avg), "/", digits(m.widths.max)})},
        {"Completeness", fixed4(s.completeness)},
        {"Density", fixed4(s.density)},
        {"Critical Nodes", digits(m.critical_nodes)},
        {"Total Volume", fixed2(c.total_volume)},
        {"Avg Volume/Node", fixed2(avg_volume_per_node(c))},
        {"Price Range", join({"[", fixed2(c.min_price), ", ", fixed2(c.max_price), "]"})},
        {"Time Range",
         join({format_timestamp(c.earliest_time), " \u2192 ", format_timestamp(c.latest_time)})},
        {"Average Search Length", fixed2(m.average_search_length)},
        {"Weighted Path Length", fixed2(m.weighted_path_length)},
        {"Tree Diameter", digits(m.diameter)},
    };
}

std::vector<FeatureGroup> all_features(const PriceTreeState& tree) {
    const Summary s(tree);
    const TreeCounters& c = s.c;
    const TreeMeasures& m = s.m;
    // Converts integer counters to the double each feature holds; values past 2^53 lose precision.
    const auto f = [](std::int64_t v) { return static_cast<double>(v); };
    return {
        {"structure",
         {{"min_depth", f(c.min_depth)},
          {"max_depth", f(c.max_depth)},
          {"avg_depth", s.avg_depth()},
          {"total_nodes", f(c.total_nodes)},
          {"leaf_nodes", f(c.leaf_nodes)},
          {"internal_nodes", f(c.internal_nodes)}}},
        {"distribution",
         {{"leaf_internal_ratio", s.leaf_internal_ratio()},
          {"degree_one_nodes", f(c.degree_one_nodes)},
          {"degree_two_nodes", f(c.degree_two_nodes)},
          {"degree_ratio", s.degree_ratio()}}},
        {"balance",
         {{"avg_balance_factor", s.avg_balance_factor()},
          {"max_balance_factor", f(c.max_balance_factor)},
          {"skewness", m.skewness}}},
        {"path_tree",
         {{"avg_path_length", s.avg_path_length()},
          {"max_path_length", f(c.max_path_length)},
          {"avg_subtree_nodes", s.avg_subtree_nodes()},
          {"max_subtree_nodes", f(c.max_subtree_nodes)}}},
        {"shape",
         {{"min_width", f(m.widths.min)},
          {"max_width", f(m.widths.max)},
          {"avg_width", m.widths.avg},
          {"completeness", s.completeness},
          {"density", s.density},
          {"critical_nodes", f(m.critical_nodes)}}},
        {"efficiency",
         {{"asl", m.average_search_length},
          {"wpl", m.weighted_path_length},
          {"diameter", f(m.diameter)}}},
        {"data",
         {{"total_volume", c.total_volume},
          {"avg_volume_per_node", avg_volume_per_node(c)},
          {"min_price", c.min_price},
          {"max_price", c.max_price},
          {"earliest_time", f(c.earliest_time)},
          {"latest_time", f(c.latest_time)}}},
    };
}

}  // namespace quelvar::tree
