#include "common/parallel_rows.hpp"

#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quelvar::parallel {

namespace {

// A positive whole number, or 0 when the variable is missing, 0 or not a number.
std::size_t threads_from(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return 0;
    std::size_t n = 0;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, n);
    return ec == std::errc() && p == end ? n : 0;
}

std::size_t default_pool_size() {
    if (std::size_t n = threads_from("QUELVAR_NUM_THREADS")) return n;
    if (std::size_t n = threads_from("OMP_NUM_THREADS")) return n;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores ? cores : 1;
}

struct Pools {
    pid_t owner = ::getpid();
    tbb::task_arena half_move;
    tbb::task_arena default_pool;

    // Capped at the process limit: an arena that asks for more workers than oneTBB allows
    // makes it warn on stderr, and rows are independent, so the cap changes only speed.
    Pools() {
        const std::size_t limit =
            tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
        half_move.initialize(static_cast<int>(std::clamp<std::size_t>(limit, 1, 10)));
        default_pool.initialize(
            static_cast<int>(std::clamp<std::size_t>(default_pool_size(), 1, limit)));
    }
};

// Never destroyed: the arenas live as long as the process, and a forked child must not
// tear down workers that exist only in its parent.
Pools& pools() {
    static Pools* p = new Pools();
    return *p;
}

}  // namespace

namespace detail {

void run(Pool pool, std::size_t n, std::size_t grain, RowsFn rows, void* context) {
    Pools& P = pools();
    if (P.owner != ::getpid()) {
        rows(context, 0, n);
        return;
    }
    tbb::task_arena& arena = pool == Pool::HalfMove ? P.half_move : P.default_pool;
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              rows(context, r.begin(), r.end());
                          });
    });
}

}  // namespace detail

}  // namespace quelvar::parallel
