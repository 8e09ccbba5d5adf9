"""dtw_distance against dtaidistance's C kernel and the plain full-matrix algorithm."""
import pathlib
import subprocess
import sys
import textwrap

import numpy as np

import quelvar
from harness import median_time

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
    prices = make_tick_day(20_000)["prices"]

    for n in (2000, 10_000):
        s1, s2 = prices[:n].copy(), prices[n:2 * n].copy()
        label = f"{n}x{n}"
        if full is not None:
            assert quelvar.dtw_distance(s1, s2) == full(s1, s2, -1)
            assert quelvar.dtw_distance(s1, s2, RADIUS) == full(s1, s2, RADIUS)

        ours = median_time(lambda: quelvar.dtw_distance(s1, s2), repeat=5)
        ours_band = median_time(lambda: quelvar.dtw_distance(s1, s2, RADIUS), repeat=5)
        # dtaidistance's window w admits |i - j| < w; its cost differs, only time compares.
        peer = peer_band = None
        if dtai is not None:
            peer = median_time(lambda: dtai.distance_fast(s1, s2, inner_dist="euclidean"), repeat=5)
            peer_band = median_time(
                lambda: dtai.distance_fast(s1, s2, window=RADIUS + 1, inner_dist="euclidean"), repeat=5)
        report.add("dtw", f"{label} no band", ours, "dtaidistance distance_fast", peer)
        report.add("dtw", f"{label} radius {RADIUS}", ours_band, "dtaidistance distance_fast", peer_band)

        if full is not None:
            repeat = 5 if n <= 2000 else 1
            report.add("dtw", f"{label} no band", ours, "numba full matrix",
                       median_time(lambda: full(s1, s2, -1), repeat=repeat))
            report.add("dtw", f"{label} radius {RADIUS}", ours_band, "numba full matrix",
                       median_time(lambda: full(s1, s2, RADIUS), repeat=repeat))
        with_limit = median_time(lambda: quelvar.dtw_distance(s1, s2, None, 1e9), repeat=5)
        report.add("dtw", f"{label} with a time limit", with_limit, "same call without", ours)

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
