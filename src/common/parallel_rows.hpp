// The one way kernels run independent rows (or columns) in parallel: long-lived oneTBB arenas,
// created on first use and kept for the process, so no pool or thread is made per call.
#pragma once

#include <cstddef>
#include <type_traits>

namespace quelvar::parallel {

enum class Pool {
    HalfMove,  // at most 10 workers serve a call
    Default,   // QUELVAR_NUM_THREADS, else OMP_NUM_THREADS, else the logical processors
};

namespace detail {
using RowsFn = void (*)(void* context, std::size_t begin, std::size_t end);
void run(Pool pool, std::size_t n, std::size_t grain, RowsFn rows, void* context);
}  // namespace detail

// Runs rows(b, e) over [0, n) in chunks of at least `grain` and waits for all of them. An
// exception thrown by rows reaches the caller. Rows must not depend on how [0, n) is split.
// A call that fits one chunk, and every call in a process forked after the pools were made
// (their workers do not exist there), runs on the calling thread.
template <class Rows>
void for_rows(Pool pool, std::size_t n, std::size_t grain, Rows&& rows) {
    if (n <= grain) {
        rows(std::size_t{0}, n);
        return;
    }
    using R = std::remove_reference_t<Rows>;
    detail::run(
        pool, n, grain,
        [](void* c, std::size_t b, std::size_t e) { (*static_cast<R*>(c))(b, e); },
        const_cast<void*>(static_cast<const void*>(&rows)));
}

}  // namespace quelvar::parallel
