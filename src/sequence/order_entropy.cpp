#include "sequence/order_entropy.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "common/keyed_hash.hpp"

namespace quelvar::sequence {

std::int64_t saturating_whole(double x) noexcept {
    constexpr double two63 = 9223372036854775808.0;
    if (std::isnan(x)) return 0;
    if (x >= two63) return std::numeric_limits<std::int64_t>::max();
    if (x < -two63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

std::int64_t window_limit(std::int64_t second, std::int64_t window) noexcept {
    std::int64_t sum;
    if (!__builtin_add_overflow(second, window, &sum)) return sum;
    return window > 0 ? std::numeric_limits<std::int64_t>::max()
                      : std::numeric_limits<std::int64_t>::min();
}

std::size_t window_end(const View1D<double>& exchtime, std::size_t from,
                       std::int64_t limit) noexcept {
    std::size_t j = from;
    while (j < exchtime.size && whole_second(exchtime[j]) <= limit) ++j;
    return j - 1;
}

namespace {

const char* const length_mismatch = "所有输入数组长度必须相同";

void check_lengths(std::size_t n, std::initializer_list<std::size_t> others) {
    for (std::size_t m : others)
        if (m != n) throw_value_error(length_mismatch);
}

// ln(p) * p for p = value / total: what each positive entry takes off the entropy.
inline double entropy_term(double value, double total) noexcept {
    const double p = value / total;
    return std::log(p) * p;
}

// Summed volume per order id, plus the total in row order.
class Distribution {
public:
    Distribution() = default;
    Distribution(const Distribution&) = delete;  // would copy `last_` into the other map
    Distribution& operator=(const Distribution&) = delete;

    void add(std::int64_t order, double volume) {
        entry(order) += volume;
        total_ += volume;
    }

    // The entry of `order`, created as 0.0. Fills of one order often arrive back to back;
    // the entry found for the previous row is then still in place (nothing was inserted
    // since), so the hash lookup is skipped.
    double& entry(std::int64_t order) {
        if (!last_ || order != last_order_) {
            last_ = &entries_.try_emplace(order, 0.0).first->second;
            last_order_ = order;
        }
        return *last_;
    }

    void add_to_total(double volume) noexcept { total_ += volume; }
    double total() const noexcept { return total_; }
    bool empty() const noexcept { return entries_.empty(); }

    // Summed in map order: the last bits follow the per-thread hash key.
    double entropy() const noexcept {
        if (!(total_ > 0) || entries_.empty()) return 0.0;
        double h = +0.0;
        for (const auto& e : entries_)
            if (e.second > 0) h = h - entropy_term(e.second, total_);
        return h;
    }

private:
    FlatMap<std::int64_t, double> entries_;
    double total_ = 0.0;
    double* last_ = nullptr;
    std::int64_t last_order_ = 0;
};

// Entropy of the base distribution of row `last`.
double base_entropy(const View1D<std::int64_t>& order, const View1D<double>& volume,
                    std::size_t last) {
    Distribution d;
    for (std::size_t i = 0; i <= last; ++i) d.add(order[i], volume[i]);
    return d.entropy();
}

// A Distribution that also keeps how many entries hold each positive value. Entries with
// equal values have equal entropy terms, so the entropy costs one logarithm per distinct
// value (hundreds on a tick day) instead of one per order id (a hundred thousand); the
// per-value term is multiplied by its count, which changes only the rounding of the sum,
// no more than a different map order does.
class CountedDistribution {
public:
    void add(std::int64_t order, double volume) {
        double& entry = sums_.entry(order);
        const double old = entry;
        entry = old + volume;
        sums_.add_to_total(volume);
        if (entry == old) return;
        if (old > 0) uncount(old);
        if (entry > 0) count(entry);
    }

    double total() const noexcept { return sums_.total(); }

    double entropy() const noexcept {
        const double total = sums_.total();
        if (!(total > 0) || sums_.empty()) return 0.0;
        double h = +0.0;
        for (std::size_t i = 0; i < values_.size(); ++i)
            h = h - (counts_[i] * entropy_term(values_[i], total));
        return h;
    }

private:
    // Positive values only: their bit patterns identify them (no NaN, no signed zero).
    static std::uint64_t key(double v) noexcept { return std::bit_cast<std::uint64_t>(v); }

    void count(double v) {
        const auto [it, inserted] = slot_of_.try_emplace(key(v), values_.size());
        if (inserted) {
            values_.push_back(v);
            counts_.push_back(1.0);
        } else {
            counts_[it->second] += 1.0;
        }
    }

    void uncount(double v) {
        const auto it = slot_of_.find(key(v));
        if (it == slot_of_.end()) fault("entropy value count lost track of a value");
        const std::size_t slot = it->second;
        if ((counts_[slot] -= 1.0) > 0) return;
        slot_of_.erase(it);
        const std::size_t last = values_.size() - 1;
        if (slot != last) {
            values_[slot] = values_[last];
            counts_[slot] = counts_[last];
            slot_of_.find(key(values_[slot]))->second = slot;
        }
        values_.pop_back();
        counts_.pop_back();
    }

    Distribution sums_;
    FlatMap<std::uint64_t, std::size_t> slot_of_;
    std::vector<double> values_;
    std::vector<double> counts_;  // exact small integers, kept as double for the product
};

// A trade whose window reaches past it: its value is H(window) - H(base).
struct Window {
    std::size_t trade, end;
};

// The window distribution of a trade holds the same sums as the base distribution of its
// window end (both are cumulative from trade 0 in row order), so every value needed is the
// entropy of a base distribution at some row. One forward pass produces all of them.
void evaluate_windows(const std::vector<Window>& windows, const View1D<std::int64_t>& order,
                      const View1D<double>& volume, std::vector<double>& result) {
    if (windows.empty()) return;
    std::vector<std::size_t> rows;
    rows.reserve(2 * windows.size());
    for (const Window& w : windows) {
        rows.push_back(w.trade);
        rows.push_back(w.end);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    std::vector<double> entropy(rows.size()), total(rows.size());
    CountedDistribution cumulative;
    std::size_t next = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (; next <= rows[r]; ++next) cumulative.add(order[next], volume[next]);
        entropy[r] = cumulative.entropy();
        total[r] = cumulative.total();
    }
    const auto at = [&rows](std::size_t row) {
        return static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), row) -
                                        rows.begin());
    };
    for (const Window& w : windows) {
        const std::size_t e = at(w.end);
        if (total[e] > 0) result[w.trade] = entropy[e] - entropy[at(w.trade)];
    }
}

enum class Direction { High, Low };

struct ExtremeRecord {
    std::uint64_t position;
    double price;
};

template <Direction D>
bool beyond(double price, double extreme) noexcept {
    if constexpr (D == Direction::High)
        return price > extreme;
    else
        return price < extreme;
}

// Stable; record prices are distinct and never NaN, so the order is strict.
template <Direction D>
void sort_by_extremity(std::vector<ExtremeRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const ExtremeRecord& a, const ExtremeRecord& b) {
                         return beyond<D>(a.price, b.price);
                     });
}

void sort_highs_descending(std::vector<ExtremeRecord>& records) {
    sort_by_extremity<Direction::High>(records);
}
void sort_lows_ascending(std::vector<ExtremeRecord>& records) {
    sort_by_extremity<Direction::Low>(records);
}

template <Direction D>
std::vector<double> entropy_change(const View1D<double>& exchtime,
                                   const View1D<std::int64_t>& order,
                                   const View1D<double>& volume, const View1D<double>& price,
                                   double window_seconds, std::optional<std::uint64_t> count) {
    const std::size_t n = exchtime.size;
    check_lengths(n, {order.size, volume.size, price.size});
    std::vector<double> result(n, std::numeric_limits<double>::quiet_NaN());
    const std::int64_t w = saturating_whole(window_seconds);

    // Window ends depend on the seconds only, so they are found first, in one pass over
    // the prices; the distributions follow in evaluate_windows.
    std::vector<ExtremeRecord> records;
    std::vector<Window> windows;
    double extreme = D == Direction::High ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity();
    std::size_t running_end = 0;  // never decreases: all searches together are one pass
    for (std::size_t t = 0; t < n; ++t) {
        if (!beyond<D>(price[t], extreme)) continue;
        extreme = price[t];
        if (count) {
            records.push_back({t, price[t]});
            continue;
        }
        running_end = window_end(exchtime, running_end + 1,
                                 window_limit(whole_second(exchtime[t]), w));
        // Position 0 never keeps a value, but its search still moves the running end.
        if (running_end > t && t > 0) windows.push_back({t, running_end});
    }

    if (count && *count >= 1 && !records.empty()) {
        if constexpr (D == Direction::High)
            sort_highs_descending(records);
        else
            sort_lows_ascending(records);
        const std::size_t selected =
            static_cast<std::size_t>(std::min<std::uint64_t>(*count, records.size()));
        for (std::size_t i = 0; i < selected; ++i) {
            const std::size_t v = records[i].position;
            const std::size_t end =
                window_end(exchtime, v + 1, window_limit(whole_second(exchtime[v]), w));
            if (end > v && v > 0) windows.push_back({v, end});
        }
    }

    evaluate_windows(windows, order, volume, result);
    return result;
}

}  // namespace

double calculate_base_entropy(const View1D<double>& exchtime, const View1D<std::int64_t>& order,
                              const View1D<double>& volume, std::uint64_t index) {
    const std::size_t n = exchtime.size;
    check_lengths(n, {order.size, volume.size});
    if (index >= n) throw_value_error("索引超出数组范围");
    return base_entropy(order, volume, static_cast<std::size_t>(index));
}

double calculate_window_entropy(const View1D<double>& exchtime, const View1D<std::int64_t>& order,
                                const View1D<double>& volume, std::uint64_t index,
                                double window_seconds) {
    const std::size_t n = exchtime.size;
    check_lengths(n, {order.size, volume.size});
    if (index >= n) throw_value_error("索引超出数组范围");
    const auto k = static_cast<std::size_t>(index);
    const std::int64_t limit =
        window_limit(whole_second(exchtime[k]), saturating_whole(window_seconds));
    // The window distribution is the base distribution of the window end (see
    // evaluate_windows), built directly instead of copying the base and extending it.
    return base_entropy(order, volume, window_end(exchtime, k + 1, limit));
}

std::vector<double> entropy_change_core(const View1D<double>& exchtime,
                                        const View1D<std::int64_t>& order,
                                        const View1D<double>& volume, const View1D<double>& price,
                                        double window_seconds, std::optional<std::uint64_t> top_k) {
    return entropy_change<Direction::High>(exchtime, order, volume, price, window_seconds, top_k);
}

std::vector<double> entropy_change_at_low_core(const View1D<double>& exchtime,
                                               const View1D<std::int64_t>& order,
                                               const View1D<double>& volume,
                                               const View1D<double>& price, double window_seconds,
                                               std::optional<std::uint64_t> bottom_k) {
    return entropy_change<Direction::Low>(exchtime, order, volume, price, window_seconds,
                                          bottom_k);
}

}  // namespace quelvar::sequence
