"""dtw_distance against the best peers a user would reach for: dtaidistance's C kernel
(use_pruning=False, so that it computes the same full distance rather than abandoning early
against an upper bound) and the two-row algorithm compiled with numba; the plain
full-matrix algorithm is kept as the textbook reference. Also the cost of a time limit."""
import pathlib
import subprocess
import sys
import textwrap

import numpy as np

import quelvar
from harness import interleaved_times, median_time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
from tickday import make_tick_day  # noqa: E402

RADIUS = 50


def full_matrix_kernel():
    """The textbook algorithm: the whole (n+1) x (m+1) matrix, every column of every row."""
    try:
        import numba
    except ImportError:
        return None

    @numba.njit(cache=False)
    def dtw_full(s1, s2, radius):
        n, m = len(s1), len(s2)
        d = np.full((n + 1, m + 1), np.inf)
        d[0, 0] = 0.0
        for i in range(1, n + 1):
            lo = i - radius if radius >= 0 and i >= radius else 0
            hi = i + radius if radius >= 0 else m
            for j in range(1, m + 1):
                if lo <= j <= hi:
                    a = d[i, j - 1] if np.isnan(d[i - 1, j - 1]) else (
                        d[i - 1, j - 1] if np.isnan(d[i, j - 1]) else min(d[i, j - 1], d[i - 1, j - 1]))
                    up = d[i - 1, j]
                    b = a if np.isnan(up) else (up if np.isnan(a) else min(up, a))
                    d[i, j] = b + abs(s1[i - 1] - s2[j - 1])
        return d[n, m]

    return dtw_full


def two_row_kernel():
    """What a user who knows numba writes: two rows, only the band's columns visited."""
    try:
        import numba
    except ImportError:
        return None

    @numba.njit(cache=False)
    def dtw_two_rows(s1, s2, radius):
        n, m = len(s1), len(s2)
        if radius >= 0 and abs(n - m) > radius:
            return np.inf
        prev = np.full(m + 1, np.inf)
        cur = np.full(m + 1, np.inf)
        prev[0] = 0.0
        for i in range(1, n + 1):
            lo, hi = (max(1, i - radius), min(m, i + radius)) if radius >= 0 else (1, m)
            cur[lo - 1] = np.inf
            if hi < m:
                cur[hi + 1] = np.inf  # read by the next row, whose band reaches one further
            x = s1[i - 1]
            left = cur[lo - 1]
            for j in range(lo, hi + 1):
                left = min(left, prev[j], prev[j - 1]) + abs(x - s2[j - 1])
                cur[j] = left
            prev, cur = cur, prev
        return prev[m]

    return dtw_two_rows


def peak_memory_added_mib(n, m):
    """Peak resident memory one dtw_distance call adds on top of its inputs, in MiB, measured
    in a fresh process with the kernel's high-water mark reset just before the call."""
    script = textwrap.dedent(f"""
        import numpy as np, quelvar
        def status(key):
            for line in open("/proc/self/status"):
                if line.startswith(key):
                    return int(line.split()[1])
        rng = np.random.default_rng(1)
        s1, s2 = rng.standard_normal({n}), rng.standard_normal({m})
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        base = status("VmRSS:")
        quelvar.dtw_distance(s1, s2)
        print(status("VmHWM:") - base)
    """)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    return int(out.stdout) / 1024


def run(report):
    try:
        from dtaidistance import dtw as dtai
    except ImportError:
        dtai = None
    full = full_matrix_kernel()
    two_rows = two_row_kernel()
    prices = make_tick_day(20_000)["prices"]

    for n in (2000, 10_000):
        s1, s2 = prices[:n].copy(), prices[n:2 * n].copy()
        label = f"{n}x{n}"
        for radius, case in ((None, "no band"), (RADIUS, f"radius {RADIUS}")):
            ours = lambda: quelvar.dtw_distance(s1, s2, radius)  # noqa: E731
            r = -1 if radius is None else radius
            peers = {}
            if two_rows is not None:
                peers["numba two rows"] = lambda: two_rows(s1, s2, r)
            if dtai is not None:
                # Its window w admits |i - j| < w; with equal lengths the distances agree.
                window = None if radius is None else radius + 1
                peers["dtaidistance, no pruning"] = lambda: dtai.distance_fast(
                    s1, s2, window=window, inner_dist="euclidean", use_pruning=False)
            want = ours()
            if full is not None and n <= 2000:
                assert want == full(s1, s2, r)
            for fn in peers.values():
                assert abs(fn() - want) <= 1e-9 * abs(want)
            times = interleaved_times({"quelvar": ours, **peers}, repeat=5)
            for name in peers:
                report.add("dtw", f"{label} {case}", times["quelvar"], name, times[name])
            if full is not None and n <= 2000:
                report.add("dtw", f"{label} {case}", times["quelvar"], "numba full matrix",
                           median_time(lambda: full(s1, s2, r), repeat=3))

        # A limit that never expires, against the same call without one.
        for radius, case in ((None, "no band"), (RADIUS, f"radius {RADIUS}")):
            assert quelvar.dtw_distance(s1, s2, radius, 1e9) == quelvar.dtw_distance(s1, s2, radius)
            times = interleaved_times({
                "limit": lambda: quelvar.dtw_distance(s1, s2, radius, 1e9),
                "none": lambda: quelvar.dtw_distance(s1, s2, radius)}, repeat=9)
            report.add("dtw", f"{label} {case}, time limit", times["limit"], "same call, no limit",
                       times["none"])

    ours_band = median_time(lambda: quelvar.dtw_distance(s1, s2, RADIUS), repeat=5)
    # Band time should follow n * radius: the peer column is radius 50's time scaled by r / 50.
    s1, s2 = prices[:10_000].copy(), prices[10_000:].copy()
    for radius in (25, 100, 400):
        t = median_time(lambda: quelvar.dtw_distance(s1, s2, radius), repeat=5)
        report.add("dtw", f"10000x10000 radius {radius}", t, f"radius {RADIUS} x {radius}/{RADIUS}",
                   ours_band * radius / RADIUS)

    for n, m in ((1, 2_000_000), (1000, 2_000_000), (10_000, 10_000)):
        print(f"dtw: peak memory of one {n}x{m} call: {peak_memory_added_mib(n, m):.1f} MiB "
              f"(two rows {2 * (m + 1) * 8 / 2**20:.1f} MiB, input copies "
              f"{(n + m) * 8 / 2**20:.1f} MiB; a full matrix would be "
              f"{(n + 1) * (m + 1) * 8 / 2**20:.0f} MiB)")
