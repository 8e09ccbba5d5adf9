#include "sequence/order_entropy.hpp"

#include <algorithm>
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

    // Summed in map order: the last bits follow the per-thread hash key.
    double entropy() const noexcept {
        if (!(total_ > 0) || entries_.empty()) return 0.0;
        double h = +0.0;
        for (const auto& e : entries_)
            if (e.second > 0) h = h - entropy_term(e.second, total_);
        return h;
    }

private:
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

// A sum that keeps the rounding error of every addition (a double-double), so that a sum
// updated once per trade for a whole day stays as accurate as one formed afresh.
class CompensatedSum {
public:
    void add(double x) noexcept {
        const double s = hi_ + x;
        const double moved = s - hi_;
        lo_ += (hi_ - (s - moved)) + (x - moved);
        hi_ = s;
    }
    double value() const noexcept { return hi_ + lo_; }

private:
    double hi_ = 0.0, lo_ = 0.0;
};

// The entropy of a cumulative distribution, kept up to date trade by trade. With total T,
//   H = -sum (v/T) ln(v/T) = -(d/T) ln(d/T) + (R ln T - S) / T
// where d is the largest entry (the pivot), R the sum of the other positive entries and S
// their sum of v ln v. The pivot's term is formed exactly as the direct sum forms it, so a
// dominant order (d/T near 1, H near 0) costs no digits; the rest cancels only mildly. An
// error bound decides each evaluation: when it exceeds what the direct sum would agree
// with, the entries are summed directly instead.
class RunningEntropy {
public:
    void add(std::int64_t order, double volume) {
        total_ += volume;
        if (!last_ || order != last_order_) {
            last_ = &entries_.try_emplace(order, Entry{}).first->second;
            last_order_ = order;
        }
        Entry& e = *last_;
        const double old = e.sum;
        const double now = old + volume;
        e.sum = now;
        if (has_pivot_ && order == pivot_order_) {
            pivot_ = now;
            return;
        }
        if (old > 0) leave_rest(old, e.term);
        if (!(now > 0)) return;
        if (!has_pivot_ || now > pivot_) {
            // The old pivot joins the rest; `e` stays valid, as find() never moves entries.
            if (has_pivot_ && pivot_ > 0) {
                Entry& demoted = entries_.find(pivot_order_)->second;
                demoted.term = term(pivot_);
                join_rest(pivot_, demoted.term);
            }
            has_pivot_ = true;
            pivot_order_ = order;
            pivot_ = now;
            return;
        }
        e.term = term(now);
        join_rest(now, e.term);
    }

    double total() const noexcept { return total_; }

    double entropy() const noexcept {
        const double total = total_;
        if (!(total > 0) || entries_.empty()) return 0.0;
        double h = +0.0;
        if (pivot_ > 0) h = h - entropy_term(pivot_, total);
        if (rest_count_ == 0) return h;
        const double ln_total = std::log(total);
        const double r = rest_sum_.value();
        const double s = rest_terms_.value();
        const double result = h + (r * ln_total - s) / total;
        // Each stored v ln v is within 1.5 ulp, ln T within 1 ulp, and the handful of
        // operations here add a few more roundings; the constants are rounded up.
        constexpr double eps = std::numeric_limits<double>::epsilon();
        const double scale = (r * std::fabs(ln_total) + rest_size_.value()) / total;
        const double bound = eps * (3.0 * scale + 2.0 * std::fabs(result));
        if (std::isfinite(result) && bound <= 1e-13 * std::fabs(result)) return result;
        return direct_entropy();
    }

private:
    struct Entry {
        double sum = 0.0;
        double term = 0.0;  // sum * ln(sum), while the sum is positive and not the pivot
    };

    static double term(double v) noexcept { return v * std::log(v); }

    void join_rest(double v, double t) noexcept {
        rest_sum_.add(v);
        rest_terms_.add(t);
        rest_size_.add(std::fabs(t));
        ++rest_count_;
    }
    void leave_rest(double v, double t) noexcept {
        rest_sum_.add(-v);
        rest_terms_.add(-t);
        rest_size_.add(-std::fabs(t));
        --rest_count_;
    }

    // The defining sum, in map order.
    double direct_entropy() const noexcept {
        double h = +0.0;
        for (const auto& e : entries_)
            if (e.second.sum > 0) h = h - entropy_term(e.second.sum, total_);
        return h;
    }

    FlatMap<std::int64_t, Entry> entries_;
    double total_ = 0.0;
    Entry* last_ = nullptr;  // the previous row's entry, valid until the next insertion
    std::int64_t last_order_ = 0;
    bool has_pivot_ = false;
    std::int64_t pivot_order_ = 0;
    double pivot_ = 0.0;
    CompensatedSum rest_sum_, rest_terms_;
    CompensatedSum rest_size_;  // sum of |v ln v| over the rest: the scale of its rounding
    std::size_t rest_count_ = 0;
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
    // Slot 2k is the base entropy of window k, slot 2k + 1 its window entropy.
    struct Need {
        std::size_t row, slot;
    };
    const auto by_row = [](const Need& a, const Need& b) { return a.row < b.row; };
    std::vector<Need> trades, ends, needs(2 * windows.size());
    trades.reserve(windows.size());
    ends.reserve(windows.size());
    for (std::size_t k = 0; k < windows.size(); ++k) {
        trades.push_back({windows[k].trade, 2 * k});
        ends.push_back({windows[k].end, 2 * k + 1});
    }
    // Without a count both lists come in row order already; merging them avoids a sort.
    for (auto* list : {&trades, &ends})
        if (!std::is_sorted(list->begin(), list->end(), by_row))
            std::sort(list->begin(), list->end(), by_row);
    std::merge(trades.begin(), trades.end(), ends.begin(), ends.end(), needs.begin(), by_row);

    std::vector<double> entropy(needs.size()), total(needs.size());
    RunningEntropy cumulative;
    std::size_t next = 0;
    double h = 0.0;
    for (const Need& need : needs) {
        if (need.row >= next) {  // else the row just evaluated
            for (; next <= need.row; ++next) cumulative.add(order[next], volume[next]);
            h = cumulative.entropy();
        }
        entropy[need.slot] = h;
        total[need.slot] = cumulative.total();
    }
    for (std::size_t k = 0; k < windows.size(); ++k)
        if (total[2 * k + 1] > 0) result[windows[k].trade] = entropy[2 * k + 1] - entropy[2 * k];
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

std::vector<double> entropy_change_at_high(const View1D<double>& exchtime,
                                        const View1D<std::int64_t>& order,
                                        const View1D<double>& volume, const View1D<double>& price,
                                        double window_seconds, std::optional<std::uint64_t> top_k) {
    return entropy_change<Direction::High>(exchtime, order, volume, price, window_seconds, top_k);
}

std::vector<double> entropy_change_at_low(const View1D<double>& exchtime,
                                               const View1D<std::int64_t>& order,
                                               const View1D<double>& volume,
                                               const View1D<double>& price, double window_seconds,
                                               std::optional<std::uint64_t> bottom_k) {
    return entropy_change<Direction::Low>(exchtime, order, volume, price, window_seconds,
                                          bottom_k);
}

}  // namespace quelvar::sequence
