"""Each array-reading function on a strided view (every second element of a twice-as-long
array) against the same call on contiguous arrays of the same values: the gap is what a
strided input costs. The goal is at most 1.5x."""
import pathlib
import sys

import numpy as np

import quelvar
from harness import interleaved_times

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
from tickday import make_tick_day  # noqa: E402


def strided(a):
    big = np.empty(2 * len(a), dtype=a.dtype)
    big[::2] = a
    return big[::2]


def run(report):
    day = make_tick_day(1_000_000)
    t, p, v, f = day["times"], day["prices"], day["volumes"], day["flags"]
    ts, ps, vs, fs = strided(t), strided(p), strided(v), strided(f)
    cases = [
        ("peaks", quelvar.find_local_peaks_within_window, (t, p, 0.1), (ts, ps, 0.1)),
        ("follow sums", quelvar.find_follow_volume_sum_same_price, (t, p, v, 0.1), (ts, ps, vs, 0.1)),
        ("follow sums+flag", quelvar.find_follow_volume_sum_same_price_and_flag,
         (t, p, v, f, 0.1), (ts, ps, vs, fs, 0.1)),
        ("follow groups", quelvar.mark_follow_groups, (t, p, v, 0.1), (ts, ps, vs, 0.1)),
        ("follow groups+flag", quelvar.mark_follow_groups_with_flag,
         (t, p, v, f, 0.1), (ts, ps, vs, fs, 0.1)),
        ("half extreme", quelvar.find_half_extreme_time, (t, p, 5.0), (ts, ps, 5.0)),
        ("segments", quelvar.identify_segments, (p,), (ps,)),
        ("range product", quelvar.find_max_range_product, (p,), (ps,)),
    ]
    for label, fn, contiguous, views in cases:
        a, b = fn(*contiguous), fn(*views)
        if not np.array_equal(np.asarray(a, dtype=float), np.asarray(b, dtype=float), equal_nan=True):
            raise AssertionError(f"{label}: strided and contiguous results differ")
        times = interleaved_times({"strided": lambda: fn(*views), "contiguous": lambda: fn(*contiguous)},
                                  repeat=5)
        report.add("strided", f"{label} 1e6", times["strided"], "same call, contiguous",
                   times["contiguous"])
