// Forward time windows that only move on: the end of a row's window, and the extreme of the
// rows inside it kept in a monotone queue. Plain C++, shared by the window families.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

namespace quelvar {

// Extends a forward window from its first row. The rows below `end` were taken for the
// previous row and stay without being tested again when `end` lies beyond `first`;
// otherwise the scan starts at `first`. Rows are taken while `inside(j)` holds and `take(j)`
// sees each of them once; returns the new end, the first row not taken (or n).
template <class Inside, class Take>
inline std::size_t extend_window(std::size_t end, std::size_t first, std::size_t n,
                                 Inside&& inside, Take&& take) {
    std::size_t j = end > first ? end : first;
    for (; j < n && inside(j); ++j) take(j);
    return j;
}

// Row indices of a window whose rows enter in increasing order, kept so that the front holds
// the window's extreme: a new row drops every back row it `replaces(new_value, old_value)`.
// Each row enters once: room for the rows pushed is all it needs, and with less it reuses
// the space of rows that left or grows.
template <class T, class Replaces>
class WindowExtreme {
public:
    WindowExtreme(const T* values, std::size_t capacity)
        : values_(values), capacity_(capacity > 0 ? capacity : 1),
          idx_(std::make_unique_for_overwrite<std::size_t[]>(capacity_)) {}

    void push(std::size_t k) {
        const T x = values_[k];
        while (tail_ > head_ && replaces_(x, values_[idx_[tail_ - 1]])) --tail_;
        if (tail_ == capacity_) make_room();
        idx_[tail_++] = k;
    }
    // Drops the rows before `first`; true when a row of the window is left.
    bool drop_before(std::size_t first) {
        while (head_ < tail_ && idx_[head_] < first) ++head_;
        return head_ < tail_;
    }
    // The extreme's row; only while the window holds a row.
    std::size_t front() const { return idx_[head_]; }

private:
    void make_room() {
        if (head_ > capacity_ / 2) {
            std::copy(idx_.get() + head_, idx_.get() + tail_, idx_.get());
            tail_ -= head_;
            head_ = 0;
            return;
        }
        auto grown = std::make_unique_for_overwrite<std::size_t[]>(2 * capacity_);
        std::copy(idx_.get() + head_, idx_.get() + tail_, grown.get());
        tail_ -= head_;
        head_ = 0;
        capacity_ *= 2;
        idx_ = std::move(grown);
    }

    const T* values_;
    std::size_t capacity_;
    std::unique_ptr<std::size_t[]> idx_;
    std::size_t head_ = 0, tail_ = 0;
    [[no_unique_address]] Replaces replaces_{};
};

// The two orders of window maxima and minima: ">=" lets the later of equal values win (the
// sign of a zero depends on it). A NaN neither drops nor is dropped, since every comparison
// with it is false.
struct NotBelow {
    bool operator()(double x, double back) const { return x >= back; }
};
struct NotAbove {
    bool operator()(double x, double back) const { return back >= x; }
};

}  // namespace quelvar
