#include "time_series/halfmove.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>

#include "common/convert.hpp"
#include "common/parallel_rows.hpp"
#include "common/window.hpp"

namespace quelvar::time_series {
namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

// False for NaN and both infinities; compiles to a compare without a branch.
inline bool finite(double x) { return std::fabs(x) <= DBL_MAX; }

// What the rows read, shared read-only by the workers.
struct Series {
    Seconds seconds;
    std::vector<double> price_copy;  // only when `prices` is strided
    std::vector<std::size_t> next_finite;  // energy rule on ordered times with gaps in prices
    // For every finite row, the next row with a strictly higher (lower) finite price, or n.
    std::vector<std::size_t> higher, lower;
    const double* s = nullptr;
    const double* p = nullptr;
    std::size_t n = 0;
    double w = 0.0;
    Direction dir = Direction::Either;
    // Times ordered and w not NaN: then every window boundary of row i+1 lies at or after
    // that of row i, so boundaries are found by pointers that only advance.
    bool ordered = false;
};

Series make_series(View1D<double> times, View1D<double> prices, double w, Direction direction) {
    Series S;
    S.n = times.size;
    if (prices.size < S.n) throw_value_error("prices的长度不能小于times的长度");
    S.w = w;
    S.dir = direction;
    S.seconds = to_seconds(times);
    S.s = S.seconds.data();
    S.p = contiguous_prefix(prices, S.n, S.price_copy).data;
    S.ordered = !std::isnan(w) && S.seconds.ordered;
    return S;
}

// The first crossing of a monotone change is a row whose price lies beyond every finite price
// before it since the row (an earlier price at least as far would cross first), so only
// the rows of these chains need a test.
template <bool Higher, bool Lower>
void build_chains_of(Series& S) {
    const std::size_t n = S.n;
    const double* p = S.p;
    if (Higher) S.higher.resize(n);
    if (Lower) S.lower.resize(n);
    std::size_t* higher = S.higher.data();
    std::size_t* lower = S.lower.data();
    // From the back, each row's answer is found by jumping along the links of the rows after
    // it; this beats a stack pass from the front on prices that often repeat.
    std::size_t next = n;  // the next finite row
    for (std::size_t k = n; k-- > 0;) {
        const double x = p[k];
        if (!finite(x)) {
            if (Higher) higher[k] = n;
            if (Lower) lower[k] = n;
            continue;
        }
        if (Higher) {
            std::size_t j = next;
            while (j < n && p[j] <= x) j = higher[j];
            higher[k] = j;
        }
        if (Lower) {
            std::size_t j = next;
            while (j < n && p[j] >= x) j = lower[j];
            lower[k] = j;
        }
        next = k;
    }
}

void build_chains(Series& S, bool higher, bool lower) {
    if (higher && lower)
        build_chains_of<true, true>(S);
    else if (higher)
        build_chains_of<true, false>(S);
    else if (lower)
        build_chains_of<false, true>(S);
}

// The first row of the chain from `from` (links `next`, ending at n) below `to` that passes,
// or `to`.
template <class Test>
std::size_t first_on_chain(const std::size_t* next, std::size_t from, std::size_t to,
                           Test test) {
    std::size_t k = from;
    while (k < to && !test(k)) k = next[k];
    return std::min(k, to);
}

template <class Test>
std::size_t first_passing(const double* p, std::size_t from, std::size_t to, Test test) {
    for (std::size_t k = from; k < to; ++k)
        if (test(p[k])) return k;
    return to;
}

// Rows [b, e) of the extreme rule.
void half_extreme_rows(const Series& S, std::size_t b, std::size_t e, double* out) {
    const double* s = S.s;
    const double* p = S.p;
    // Only finite prices enter, so these orders are those of plain > and <.
    WindowExtreme<double, NotBelow> highs(p, 64);
    WindowExtreme<double, NotAbove> lows(p, 64);
    std::size_t end = b;  // first row past the window of row i
    for (std::size_t i = b; i < e; ++i) {
        const double si = s[i];
        const double p0 = p[i];
        double hi = p0, lo = p0;
        if (S.ordered) {
            for (; end < S.n && !(s[end] - si > S.w); ++end) {
                if (!finite(p[end])) continue;
                highs.push(end);
                lows.push(end);
            }
            hi = highs.drop_before(i) ? p[highs.front()] : p0;
            lo = lows.drop_before(i) ? p[lows.front()] : p0;
        } else {
            for (end = i; end < S.n && !(s[end] - si > S.w); ++end) {
                if (!finite(p[end])) continue;
                hi = p[end] > hi ? p[end] : hi;
                lo = p[end] < lo ? p[end] : lo;
            }
        }
        if (!finite(p0)) {
            out[i] = nan_v;
            continue;
        }
        // The change is monotone in the price (rising with it when p0's sign bit is clear),
        // so the largest rise and fall come from the window's highest and lowest finite
        // prices. p0 is one of them whenever the window is not empty, and its own change
        // (0, or NaN for a zero p0) never moves rise or fall.
        const bool falling_base = std::signbit(p0);
        const double up_change = ((falling_base ? lo : hi) - p0) / p0;
        const double down_change = -(((falling_base ? hi : lo) - p0) / p0);
        const double rise = up_change > 0 ? up_change : 0.0;
        const double fall = down_change > 0 ? down_change : 0.0;

        // Undirected, a tie times the fall.
        const bool up = S.dir == Direction::Either ? rise > fall : S.dir == Direction::Up;
        const double extreme = up ? rise : fall;
        if (!(extreme > 0)) {
            // No move that way; undirected, the window is flat and the slot keeps w.
            if (S.dir != Direction::Either) out[i] = nan_v;
            continue;
        }
        const double target = up ? 0.5 * extreme : -(0.5 * extreme);
        // The row that set the extreme lies in the window, so this always finds a row.
        auto reaches = [=](double x) {
            const double r = (x - p0) / p0;
            return up ? r >= target : r <= target;
        };
        // The change rises with the price for p0 > 0 and falls with it for p0 < 0; a zero p0
        // makes it NaN at p0 itself, and then it is tested row by row.
        const std::vector<std::size_t>& chain = up != falling_base ? S.higher : S.lower;
        const std::size_t k =
            p0 != 0 && !chain.empty()
                ? first_on_chain(chain.data(), i, end, [&](std::size_t j) { return reaches(p[j]); })
                : first_passing(p, i, end, [&](double x) { return finite(x) && reaches(x); });
        if (k < end) out[i] = s[k] - si;
    }
}

// Rows [b, e) of the energy rule.
void half_energy_rows(const Series& S, std::size_t b, std::size_t e, double* out) {
    const double* s = S.s;
    const double* p = S.p;
    const std::size_t n = S.n;
    std::size_t reach = b + 1;  // first later row at or beyond the window end (>= w or NaN)
    std::size_t stop = b + 1;   // first later row beyond it (> w)
    for (std::size_t i = b; i < e; ++i) {
        const double p0 = p[i];
        if (!finite(p0)) {
            out[i] = nan_v;
            continue;
        }
        if (i + 1 == n) {
            out[i] = 0.0;
            continue;
        }
        const double si = s[i];
        if (!S.ordered || reach <= i) reach = i + 1;
        while (reach < n && s[reach] - si < S.w) ++reach;
        std::size_t end_row = reach;
        if (!S.ordered) {
            // Unordered times: a later row below the window end can follow one beyond it.
            while (end_row < n && (s[end_row] - si < S.w || !finite(p[end_row]))) ++end_row;
        } else if (!S.next_finite.empty()) {
            end_row = S.next_finite[end_row];
        }
        if (end_row == n) {
            out[i] = 0.0;
            continue;
        }

        const double move = p[end_row] - p0;
        if ((S.dir == Direction::Up && move <= 0) || (S.dir == Direction::Down && move >= 0)) {
            out[i] = nan_v;
            continue;
        }
        const double energy = std::fabs(move) / p0;
        if (energy <= 0) {  // a NaN energy (0 / 0) goes on and never crosses
            out[i] = 0.0;
            continue;
        }
        const double target = 0.5 * energy;

        if (!S.ordered || stop <= i) stop = i + 1;
        while (stop < n && !(s[stop] - si > S.w)) ++stop;
        auto reaches = [=](double x) { return std::fabs(x - p0) / p0 >= target; };
        std::size_t k;
        if (p0 > 0 && target > 0) {
            // Unchanged prices never cross a positive target, so the first crossing lies on
            // the chain of new highs or on that of new lows.
            auto test = [&](std::size_t j) { return reaches(p[j]); };
            const std::size_t k_up = first_on_chain(S.higher.data(), S.higher[i], stop, test);
            k = first_on_chain(S.lower.data(), S.lower[i], k_up, test);
        } else {
            k = first_passing(p, i + 1, stop, [&](double x) { return finite(x) && reaches(x); });
        }
        if (k < stop) out[i] = s[k] - si;
    }
}

}  // namespace

std::vector<double> half_extreme_times(View1D<double> times, View1D<double> prices,
                                       double window, Direction direction) {
    Series S = make_series(times, prices, window, direction);
    // A directed move on positive prices follows one chain only.
    const bool negative =
        std::any_of(S.p, S.p + S.n, [](double x) { return x < 0 && finite(x); });
    build_chains(S, negative || direction != Direction::Down,
                 negative || direction != Direction::Up);
    std::vector<double> out(S.n, window);
    parallel::for_rows(parallel::Pool::HalfMove, S.n, 256,
                       [&](std::size_t b, std::size_t e) { half_extreme_rows(S, b, e, out.data()); });
    return out;
}

std::vector<double> half_energy_times(View1D<double> times, View1D<double> prices,
                                      double window, Direction direction) {
    Series S = make_series(times, prices, window, direction);
    if (S.ordered && std::any_of(S.p, S.p + S.n, [](double x) { return !finite(x); })) {
        S.next_finite.resize(S.n + 1);
        S.next_finite[S.n] = S.n;
        for (std::size_t k = S.n; k-- > 0;)
            S.next_finite[k] = finite(S.p[k]) ? k : S.next_finite[k + 1];
    }
    build_chains(S, true, true);
    std::vector<double> out(S.n, window);
    parallel::for_rows(parallel::Pool::HalfMove, S.n, 256,
                       [&](std::size_t b, std::size_t e) { half_energy_rows(S, b, e, out.data()); });
    return out;
}

}  // namespace quelvar::time_series
