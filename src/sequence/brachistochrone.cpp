#include "sequence/brachistochrone.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace quelvar::sequence {
namespace {

constexpr std::string_view curve_reason = "最速曲线计算超时";
constexpr std::string_view fit_reason = "优化R和theta参数时超时";
constexpr std::string_view theta_reason = "求解theta时超时";

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.141592653589793;
constexpr int fit_iterations = 100;
constexpr std::size_t block_size = 10;
constexpr int bisection_steps = 50;
constexpr double accept_tolerance = 1e-6;
constexpr double last_tolerance = 9.999999999999999e-6;  // the largest double below 1e-5

// Work between clock readings inside the evaluation, in rough nanoseconds on a current
// x86 core: a sine or cosine, a bisection step whose offset is already known, a position
// outside the curve's range. A reading every ~10 us of work costs well under 1 %, and an
// exceeded limit is seen within ~10 us of work (plus at most one position's walk).
constexpr std::size_t trig_work = 20, step_work = 2, skip_work = 2;
constexpr std::size_t work_budget = 10'000;

struct Curve {
    double radius, theta;
};

double fit_error(double radius, double theta, double dx, double ady) {
    const double across = radius * (theta - std::sin(theta)) - dx;
    const double down = radius * (1.0 - std::cos(theta)) - ady;
    return across * across + down * down;
}

// Pattern search over the radius and the end angle; every comparison is strict and
// against the error at the start of the iteration, so a NaN error never wins.
Curve fit(double dx, double dy, double ady, const Timeout& timeout) {
    double radius = std::sqrt(dy * dy + dx * dx) * 0.5;
    double radius_step = radius * 0.1;
    double theta = pi;
    double theta_step = 0.1;
    for (int i = 0; i < fit_iterations; ++i) {
        timeout.check(fit_reason);
        const double e0 = fit_error(radius, theta, dx, ady);
        if (e0 > fit_error(radius + radius_step, theta, dx, ady))
            radius = radius + radius_step;
        else if (e0 > fit_error(radius - radius_step, theta, dx, ady))
            radius = radius - radius_step;
        else
            radius_step = radius_step * 0.5;
        if (e0 > fit_error(radius, theta + theta_step, dx, ady))
            theta = theta + theta_step;
        else if (e0 > fit_error(radius, theta - theta_step, dx, ady))
            theta = theta - theta_step;
        else
            theta_step = theta_step * 0.5;
        if (radius_step < 1e-6 && theta_step < 1e-6) break;
    }
    return {radius, theta};
}

// Bisection on [0, theta] for the parameter whose horizontal offset is d. The interval
// after k halvings depends on nothing but the k decisions taken, so walks share steps.
// A walk first follows the previous walk's path as long as its decisions agree, which
// leaves neighbouring positions of a sorted series only their last few steps to compute;
// then the first levels come from a tree of the offsets of every interval walks can
// reach, filled as walks reach them, which serves positions in any order.
class ParameterSearch {
public:
    ParameterSearch(Curve curve, std::size_t positions)
        : radius_(curve.radius), theta_(curve.theta) {
        // At most one tree node per 16 positions: filling it costs a small part of the
        // walks it shortens.
        while (levels_ < max_tree_levels && (std::size_t{16} << levels_) <= positions) ++levels_;
        tree_.assign((std::size_t{1} << levels_) - 1, nan);  // NaN: not yet computed
    }

    // The accepted parameter, or NaN; adds the work done to `work`.
    double solve(double d, std::size_t& work) {
        double lo = 0.0, hi = theta_;
        std::size_t node = 0;  // heap order: the children of node i are 2i+1 and 2i+2
        int k = 0;
        auto go = [&](bool up, double mid) {
            if (up)
                lo = mid;
            else
                hi = mid;
            node = 2 * node + 1 + up;
        };
        for (; k < known_; ++k) {
            Step& step = path_[k];
            work += step_work;
            if (std::fabs(step.offset - d) < accept_tolerance) return step.mid;
            const bool up = d > step.offset;
            go(up, step.mid);
            if (up != step.up) {  // the path's deeper steps lie on the other side
                step.up = up;
                ++k;
                break;
            }
        }
        for (; k < bisection_steps; ++k) {
            Step& step = path_[k];
            known_ = k + 1;
            step.mid = (hi + lo) * 0.5;
            double* shared = k < levels_ ? &tree_[node] : nullptr;
            if (shared && !std::isnan(*shared)) {
                step.offset = *shared;
                work += step_work;
            } else {
                step.offset = (step.mid - std::sin(step.mid)) * radius_;
                if (shared) *shared = step.offset;
                work += trig_work;
            }
            if (std::fabs(step.offset - d) < accept_tolerance) return step.mid;
            step.up = d > step.offset;
            go(step.up, step.mid);
        }
        const double mid = (lo + hi) * 0.5;
        work += trig_work;
        return std::fabs((mid - std::sin(mid)) * radius_ - d) < last_tolerance ? mid : nan;
    }

private:
    static constexpr int max_tree_levels = 16;

    struct Step {
        double mid = 0.0, offset = 0.0;
        bool up = false;  // the decision that leads to the next step on the path
    };

    double radius_, theta_;
    int levels_ = 0;
    std::vector<double> tree_;
    Step path_[bisection_steps];
    int known_ = 0;  // path_[0 .. known_) is the path of the last walk
};

}  // namespace

std::vector<double> brachistochrone_curve(double x1, double y1, double x2, double y2,
                                          const View1D<double>& x_series,
                                          const Timeout& timeout) {
    const std::size_t n = x_series.size;
    std::vector<double> out(n, nan);
    const bool swapped = x2 < x1;
    const double xs = swapped ? x2 : x1, ys = swapped ? y2 : y1;
    const double xe = swapped ? x1 : x2, ye = swapped ? y1 : y2;
    const double dx = xe - xs, dy = ye - ys, ady = std::fabs(dy);

    timeout.check(curve_reason);
    const Curve curve = fit(dx, dy, ady, timeout);

    // The clock is read only when enough work has passed since the last reading. A
    // position's bisection work is counted at the next bisection's check, so on a series
    // whose positions all lie on the curve every reading falls on a bisection check.
    ParameterSearch search(curve, n);
    PacedCheck checks(timeout, work_budget);
    std::size_t pending = 0;
    for (std::size_t begin = 0; begin < n; begin += block_size) {
        checks.check(curve_reason);
        const std::size_t end = std::min(n, begin + block_size);
        for (std::size_t j = begin; j < end; ++j) {
            const double d = x_series[j] - xs;
            // A NaN d (or dx) is never accepted by the bisection: NaN without walking it.
            if (!(d >= 0.0 && d <= dx)) {
                checks.add(skip_work);
                continue;
            }
            checks.add(pending);
            pending = 0;
            checks.check(theta_reason);
            const double t = search.solve(d, pending);
            if (std::isnan(t)) continue;
            const double h = curve.radius * (1.0 - std::cos(t));
            out[j] = dy > 0.0 ? ys + h : ys - h;
            pending += trig_work;
        }
    }
    return out;
}

}  // namespace quelvar::sequence
