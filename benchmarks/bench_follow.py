"""Follow-volume sums, follow groups and local peaks on the demo's tick day, against numba:
the same naive scan, and what a numba user who knows the trick writes: each row linked to
the next row with exactly the same price and volume (and flag), by a typed dict, by a sort
or by a hash table of its own, and the chain walked inside the window; for peaks, a next-greater-element stack.

Exact keys stand in for the 1e-10 tolerance only because tick prices lie on a 0.01 grid and
volumes are whole lots; every result is checked against quelvar's before it is timed."""
import pathlib
import sys

import numpy as np

import quelvar
from harness import interleaved_times

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from tickday import make_tick_day  # noqa: E402

NAIVE = "numba @njit naive scan"


def naive_peaks():
    from numba import njit

    @njit
    def peaks(times, prices, window):
        n = len(times)
        s = times / 1e9
        out = np.ones(n, dtype=np.bool_)
        for i in range(n):
            for k in range(i + 1, n):
                if s[k] - s[i] > window:
                    break
                if prices[k] > prices[i]:
                    out[i] = False
                    break
        return out

    return peaks


def naive_follow(with_flags):
    """Sums and groups written as plain loops, the way a numba user would write them; numba
    compiles `with_flags` in as a constant."""
    from numba import njit

    @njit
    def sums(times, prices, volumes, flags, window):
        n = len(times)
        s = times / 1e9
        out = np.empty(n)
        for i in range(n):
            total = volumes[i]
            for k in range(i + 1, n):
                if s[k] - s[i] > window:
                    break
                if (abs(prices[k] - prices[i]) < 1e-10 and abs(volumes[k] - volumes[i]) < 1e-10
                        and (not with_flags or flags[k] == flags[i])):
                    total += volumes[k]
            out[i] = total
        return out

    @njit
    def groups(times, prices, volumes, flags, window):
        n = len(times)
        s = times / 1e9
        out = np.zeros(n, dtype=np.int32)
        c = 0
        for j in range(n):
            if out[j] != 0:
                continue
            found = False
            for k in range(j, n):
                if k > j and s[k] - s[j] > window:
                    break
                if (abs(prices[k] - prices[j]) < 1e-10 and abs(volumes[k] - volumes[j]) < 1e-10
                        and (not with_flags or flags[k] == flags[j])):
                    if not found:
                        c += 1
                        found = True
                    out[k] = c
        return out

    return sums, groups


def stack_peaks():
    from numba import njit

    @njit
    def peaks(times, prices, window):
        # A row leaves the stack at its first strictly higher later price; the stack holds
        # the rows still waiting, prices non-increasing from the bottom.
        n = len(times)
        s = times / 1e9
        out = np.ones(n, dtype=np.bool_)
        stack = np.empty(n, dtype=np.int64)
        top = 0
        for k in range(n):
            pk = prices[k]
            while top > 0 and pk > prices[stack[top - 1]]:
                top -= 1
                i = stack[top]
                if not (s[k] - s[i] > window):
                    out[i] = False
            stack[top] = k
            top += 1
        return out

    return peaks


def chained_follow(with_flags):
    """Sums and groups over links to the next row with the same key, the links built by a
    typed dict, a stable sort or an open-addressing hash table; {how: (sums, groups)}."""
    from numba import njit, types
    from numba.typed import Dict

    key_type = (types.Tuple((types.float64, types.float64, types.int64)) if with_flags
                else types.UniTuple(types.float64, 2))

    @njit
    def links_by_dict(prices, volumes, flags):
        n = len(prices)
        last = Dict.empty(key_type=key_type, value_type=types.int64)
        nxt = np.full(n, -1, dtype=np.int64)
        for i in range(n - 1, -1, -1):
            key = (prices[i], volumes[i], flags[i]) if with_flags else (prices[i], volumes[i])
            nxt[i] = last.get(key, -1)
            last[key] = i
        return nxt

    @njit
    def links_from_order(order, prices, volumes, flags):
        # np.lexsort is stable: equal keys stay in row order, so neighbours are the links
        nxt = np.full(len(order), -1, dtype=np.int64)
        for j in range(len(order) - 1):
            a, b = order[j], order[j + 1]
            if (prices[a] == prices[b] and volumes[a] == volumes[b]
                    and (not with_flags or flags[a] == flags[b])):
                nxt[a] = b
        return nxt

    def links_by_sort(prices, volumes, flags):
        keys = (flags, volumes, prices) if with_flags else (volumes, prices)
        return links_from_order(np.lexsort(keys), prices, volumes, flags)

    @njit
    def links_in_table(pbits, vbits, prices, volumes, flags):
        # Hashed by the bits, compared with ==: -0.0 and 0.0 would miss each other, which
        # the tick day never asks.
        n = len(prices)
        size = 1
        while size < 2 * n:
            size *= 2
        mask = np.uint64(size - 1)
        row_of = np.full(size, -1, dtype=np.int64)  # the latest row of the slot's key
        nxt = np.full(n, -1, dtype=np.int64)
        for i in range(n - 1, -1, -1):
            h = pbits[i] * np.uint64(0x9E3779B97F4A7C15) ^ vbits[i] * np.uint64(0xC2B2AE3D27D4EB4F)
            if with_flags:
                h ^= np.uint64(flags[i]) * np.uint64(0x165667B19E3779F9)
            j = (h ^ (h >> np.uint64(29))) & mask
            while row_of[j] >= 0:
                r = row_of[j]
                if (prices[r] == prices[i] and volumes[r] == volumes[i]
                        and (not with_flags or flags[r] == flags[i])):
                    nxt[i] = r
                    break
                j = (j + np.uint64(1)) & mask
            row_of[j] = i
        return nxt

    def links_by_hash(prices, volumes, flags):
        return links_in_table(prices.view(np.uint64), volumes.view(np.uint64), prices, volumes,
                              flags)

    @njit
    def walk_sums(times, volumes, nxt, window):
        n = len(times)
        s = times / 1e9
        out = np.empty(n)
        for i in range(n):
            total = volumes[i]
            k = nxt[i]
            while k >= 0 and not (s[k] - s[i] > window):
                total += volumes[k]
                k = nxt[k]
            out[i] = total
        return out

    @njit
    def walk_groups(times, prices, volumes, nxt, window):
        n = len(times)
        s = times / 1e9
        out = np.zeros(n, dtype=np.int32)
        c = 0
        for j in range(n):
            if out[j] != 0 or not (np.isfinite(prices[j]) and np.isfinite(volumes[j])):
                continue
            c += 1
            out[j] = c
            k = nxt[j]
            while k >= 0 and not (s[k] - s[j] > window):
                out[k] = c
                k = nxt[k]
        return out

    peers = {}
    for how, links in (("typed dict", links_by_dict), ("lexsort", links_by_sort),
                       ("own hash", links_by_hash)):
        peers[how] = (
            lambda t, p, v, f, w, links=links: walk_sums(t, v, links(p, v, f), w),
            lambda t, p, v, f, w, links=links: walk_groups(t, p, v, links(p, v, f), w),
        )
    return peers


def cases(day, window, naive, best):
    """(label, ours, {peer name: peer}) per function."""
    peaks, (sums, groups), (sums_flag, groups_flag) = naive
    fast_peaks, chains, chains_flag = best
    t, p, v, f = day["times"], day["prices"], day["volumes"], day["flags"]

    def chain_peers(which, chained):
        return {f"numba chain ({how})": (lambda fns=fns: fns[which](t, p, v, f, window))
                for how, fns in chained.items()}

    return [
        ("peaks",
         lambda: quelvar.find_local_peaks_within_window(t, p, window),
         {NAIVE: lambda: peaks(t, p, window),
          "numba next-greater stack": lambda: fast_peaks(t, p, window)}),
        ("sums",
         lambda: quelvar.find_follow_volume_sum_same_price(t, p, v, window),
         {NAIVE: lambda: sums(t, p, v, f, window), **chain_peers(0, chains)}),
        ("sums+flag",
         lambda: quelvar.find_follow_volume_sum_same_price_and_flag(t, p, v, f, window),
         {NAIVE: lambda: sums_flag(t, p, v, f, window), **chain_peers(0, chains_flag)}),
        ("groups",
         lambda: quelvar.mark_follow_groups(t, p, v, window),
         {NAIVE: lambda: groups(t, p, v, f, window), **chain_peers(1, chains)}),
        ("groups+flag",
         lambda: quelvar.mark_follow_groups_with_flag(t, p, v, f, window),
         {NAIVE: lambda: groups_flag(t, p, v, f, window), **chain_peers(1, chains_flag)}),
    ]


def run(report):
    try:
        import numba  # noqa: F401
    except ImportError:
        print("bench_follow: numba is not installed; nothing to compare against")
        return
    naive = naive_peaks(), naive_follow(False), naive_follow(True)
    best = stack_peaks(), chained_follow(False), chained_follow(True)
    day = make_tick_day(1_000_000)
    # 1e5 and 1e7 rows show the time per row staying flat.
    # 1e5 and 1e7 rows show the time per row staying flat; the best peers are timed at 1e6.
    workloads = [(day, "1e6", 0.1, 7, True), (day, "1e6", 1.0, 5, True),
                 (make_tick_day(100_000), "1e5", 0.1, 7, False),
                 (make_tick_day(10_000_000), "1e7", 0.1, 3, False)]
    for data, size, window, repeat, with_best in workloads:
        for label, ours, peers in cases(data, window, naive, best):
            case = f"{label} {size} w={window:g}s"
            if not with_best:
                peers = {NAIVE: peers[NAIVE]}
            expected = ours()
            for name, peer in peers.items():
                if peer().tolist() != expected:
                    raise AssertionError(f"{case}: {name} gives other results than quelvar")
            times = interleaved_times({"quelvar": ours, **peers}, repeat=repeat)
            report.add("follow", case, times["quelvar"], NAIVE, times[NAIVE])
            if with_best:
                fastest = min((name for name in peers if name != NAIVE), key=times.get)
                report.add("follow", case, times["quelvar"], fastest, times[fastest])
