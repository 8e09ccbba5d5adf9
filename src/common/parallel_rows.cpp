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
#include <optional>
#include <thread>

namespace quelvar::parallel {

namespace {

// The whole number a variable holds, or nothing when it is missing or not a number.
std::optional<std::size_t> threads_from(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::size_t n = 0;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, n);
    if (ec != std::errc() || p != end) return std::nullopt;
    return n;
}

// The first variable that holds a number decides; 0 there means the processor count.
std::size_t default_pool_size() {
    const unsigned cores = std::thread::hardware_concurrency();
    const std::size_t processors = cores ? cores : 1;
    for (const char* name : {"QUELVAR_NUM_THREADS", "OMP_NUM_THREADS"})
        if (const auto n = threads_from(name)) return *n > 0 ? *n : processors;
    return processors;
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
