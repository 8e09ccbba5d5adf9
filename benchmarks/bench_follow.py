"""Follow-volume sums, follow groups and local peaks against the same naive scan compiled
with numba, on the demo's tick day."""
import pathlib
import sys

import numpy as np

import quelvar
from harness import median_time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from tickday import make_tick_day  # noqa: E402

PEER = "numba @njit naive scan"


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


def cases(day, window, naive):
    """(label, ours, peer) per function."""
    peaks, (sums, groups), (sums_flag, groups_flag) = naive
    t, p, v, f = day["times"], day["prices"], day["volumes"], day["flags"]
    return [
        ("peaks",
         lambda: quelvar.find_local_peaks_within_window(t, p, window),
         lambda: peaks(t, p, window)),
        ("sums",
         lambda: quelvar.find_follow_volume_sum_same_price(t, p, v, window),
         lambda: sums(t, p, v, f, window)),
        ("sums+flag",
         lambda: quelvar.find_follow_volume_sum_same_price_and_flag(t, p, v, f, window),
         lambda: sums_flag(t, p, v, f, window)),
        ("groups",
         lambda: quelvar.mark_follow_groups(t, p, v, window),
         lambda: groups(t, p, v, f, window)),
        ("groups+flag",
         lambda: quelvar.mark_follow_groups_with_flag(t, p, v, f, window),
         lambda: groups_flag(t, p, v, f, window)),
    ]


def run(report):
    try:
        import numba  # noqa: F401
    except ImportError:
        print("bench_follow: numba is not installed; nothing to compare against")
        return
    naive = naive_peaks(), naive_follow(False), naive_follow(True)
    day = make_tick_day(1_000_000)
    # 1e5 and 1e7 rows show the time per row staying flat.
    workloads = [(day, "1e6", 0.1, 7), (day, "1e6", 1.0, 3),
                 (make_tick_day(100_000), "1e5", 0.1, 7), (make_tick_day(10_000_000), "1e7", 0.1, 3)]
    for data, size, window, repeat in workloads:
        for label, ours, peer in cases(data, window, naive):
            case = f"{label} {size} w={window:g}s"
            if ours() != peer().tolist():
                raise AssertionError(f"{case}: results differ from the naive scan")
            report.add("follow", case,
                       median_time(ours, repeat=repeat), PEER, median_time(peer, repeat=repeat))
