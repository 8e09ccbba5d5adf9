"""rolling_window_stat on the demo's tick day (times in seconds, price moves as values) against
pandas, and against the same scan compiled by numba where pandas has no such statistic.

pandas peers: for windows with the current row, time-based rolling on the reversed series
with negated times and closed="both" gives the same forward windows; for windows without it,
a custom indexer whose bounds come from np.searchsorted. "rank" is pandas' rolling rank of
the current row rescaled by the window count to (rank - 1) / (count - 1). Times lie on a
microsecond grid and every window is half a microsecond longer than its label, so both sides
decide every boundary row alike."""
import math
import pathlib
import sys

import numpy as np

import quelvar
from harness import interleaved_times

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from tickday import DAY_START_NS, make_tick_day  # noqa: E402

PANDAS_STATS = ["sum", "mean", "count", "max", "min", "std", "skew", "median", "rank"]
NUMBA_STATS = ["last", "trend_time", "trend_oneton"]
SLACK_US = 0.5


def series(n):
    day = make_tick_day(n)
    us = (day["times_i64"] - DAY_START_NS) // 1000
    # the price move since the open, on its 0.01 grid: raw moments of the prices themselves
    # would leave the skewness mostly rounding
    moves = np.round(day["prices"] - day["prices"][0], 2)
    return us, us / 1e6, moves


def pandas_peers():
    import pandas as pd
    from pandas.api.indexers import BaseIndexer

    class Bounds(BaseIndexer):
        def __init__(self, start, end):
            super().__init__()
            self.start, self.end = start, end

        def get_window_bounds(self, num_values=0, min_periods=None, center=None, closed=None,
                              step=None):
            return self.start, self.end

    def with_current(us, v, window_us, stat):
        s = pd.Series(v[::-1], index=pd.to_timedelta(-us[::-1], unit="us"))
        r = s.rolling(pd.Timedelta(microseconds=window_us + SLACK_US), closed="both")
        if stat == "rank":
            rank, count = r.rank().to_numpy()[::-1], r.count().to_numpy()[::-1]
            with np.errstate(invalid="ignore", divide="ignore"):
                return (rank - 1.0) / (count - 1.0)
        return getattr(r, stat)().to_numpy()[::-1]

    def without_current(us, v, window_us, stat):
        t = us / 1e6
        end = np.searchsorted(t, t + (window_us + SLACK_US) / 1e6, "right")
        start = np.minimum(np.arange(1, len(t) + 1), end)
        r = pd.Series(v).rolling(Bounds(start, end), min_periods=0 if stat == "count" else 1)
        return getattr(r, stat)().to_numpy()

    return with_current, without_current


def numba_peers():
    from numba import njit

    @njit(cache=False)
    def last(t, v, w, skip):
        n = len(t)
        out = np.full(n, np.nan)
        end = 0
        for i in range(n):
            f = i + skip
            if end < f:
                end = f
            while end < n and w >= t[end] - t[i]:
                end += 1
            if end > f:
                out[i] = v[end - 1]
        return out

    @njit(cache=False)
    def trend_time(t, v, w, skip):
        n = len(t)
        out = np.full(n, np.nan)
        end = 0
        t1 = t2 = tv = s1 = s2 = 0.0
        for i in range(n):
            f = i + skip
            if skip and end <= f:
                t1 = t2 = tv = s1 = s2 = 0.0
            elif f > 0 and f - 1 < end:
                j = f - 1
                t1 -= t[j]
                t2 -= t[j] * t[j]
                tv -= t[j] * v[j]
                s1 -= v[j]
                s2 -= v[j] * v[j]
            if end < f:
                end = f
            while end < n and w >= t[end] - t[i]:
                j = end
                t1 += t[j]
                t2 += t[j] * t[j]
                tv += t[j] * v[j]
                s1 += v[j]
                s2 += v[j] * v[j]
                end += 1
            c = end - f
            if c <= 1:
                continue
            sxx = t2 - (t1 * t1) / c
            syy = s2 - (s1 * s1) / c
            if sxx > 0 and syy > 0:
                out[i] = (tv - (s1 * t1) / c) / (math.sqrt(syy) * math.sqrt(sxx))
        return out

    @njit(cache=False)
    def trend_oneton(t, v, w, skip):
        n = len(t)
        out = np.full(n, np.nan)
        for i in range(n):
            s1 = s2 = sk = 0.0
            j = i
            while j < n and w >= t[j] - t[i]:
                s1 += v[j]
                s2 += v[j] * v[j]
                sk += (j - i + 1) * v[j]
                j += 1
            c = j - i
            if c <= 1:
                continue
            d = (c * c - 1.0) / 12.0
            m = s1 / c
            ss = s2 - (m * c) * m
            if d > 0 and ss > 0:
                out[i] = (sk + (((c + 1.0) * -0.5) * c) * m) / (math.sqrt(ss) * math.sqrt(d))
        return out

    return {"last": last, "trend_time": trend_time, "trend_oneton": trend_oneton}


def agrees(stat, ours, peer, count):
    """The pandas peer computes with other algorithms (compensated sums, centred moments) and
    its own definitions: sample skewness, 0.0 for the spread of equal values where ours is
    NaN. Compare after mapping those, within a tolerance."""
    ours = np.asarray(ours)
    rtol, atol = 1e-9, 1e-9
    if stat == "skew":
        with np.errstate(invalid="ignore", divide="ignore"):
            peer = peer * (count - 2) / np.sqrt(count * (count - 1))
        # pandas calls a nearly flat window flat; ours divides its rounding residue. And the
        # running raw moments of a whole day leave a few small windows with few digits.
        flat = np.isnan(peer) & (count > 2)
        close = np.isclose(ours[~flat], peer[~flat], rtol=1e-2, atol=1e-2, equal_nan=True)
        return close.mean() > 1 - 1e-5
    if stat == "std":
        ours, peer = np.nan_to_num(ours), np.nan_to_num(peer)
        atol = 1e-4
    if stat in ("sum", "count"):  # an empty window without the current row: 0 against NaN
        empty = np.isnan(peer) & (np.abs(ours) < 1e-6)
        ours, peer = ours[~empty], peer[~empty]
    return np.allclose(ours, peer, rtol=rtol, atol=atol, equal_nan=True)


def run(report):
    try:
        import pandas  # noqa: F401
    except ImportError:
        print("bench_windows: pandas is not installed; nothing to compare against")
        return
    with_current, without_current = pandas_peers()
    try:
        numba = numba_peers()
    except ImportError:
        numba = {}
    us, t, v = series(1_000_000)
    # ~50 and ~1000 rows per window on a day of 50 trades per 100 ms
    for window_us, repeat in ((100_000, 5), (2_000_000, 3)):
        w = (window_us + SLACK_US) / 1e6
        for stat in PANDAS_STATS + NUMBA_STATS:
            for include in (True, False):
                if stat == "rank" and not include:
                    continue  # the same windows
                def ours(stat=stat, include=include):
                    return quelvar.rolling_window_stat(t, v, w, stat, include)
                if stat in numba:
                    fn = numba[stat]
                    def peer(fn=fn, include=include):
                        return fn(t, v, w, 0 if include else 1)
                    peer_name = "numba @njit same scan"
                    if not np.array_equal(np.array(ours()), peer(), equal_nan=True):
                        raise AssertionError(f"{stat}: results differ from the numba scan")
                elif stat in PANDAS_STATS:
                    side = with_current if include or stat == "rank" else without_current
                    def peer(side=side, stat=stat):
                        return side(us, v, window_us, stat)
                    peer_name = "pandas rolling"
                    count = side(us, v, window_us, "count")
                    if not agrees(stat, ours(), peer(), count):
                        raise AssertionError(f"{stat} include={include}: results differ from pandas")
                else:
                    continue
                times = interleaved_times({"ours": ours, "peer": peer}, repeat=repeat)
                case = f"{stat} {'incl' if include else 'excl'} 1e6 ~{window_us // 2000} rows"
                report.add("windows", case, times["ours"], peer_name, times["peer"])

    # growth with the number of rows at ~50 rows per window
    for n, repeat in ((100_000, 7), (10_000_000, 1)):
        us_n, t_n, v_n = series(n)
        w = (100_000 + SLACK_US) / 1e6
        for stat in ("sum", "max", "median", "rank"):
            times = interleaved_times({
                "ours": lambda: quelvar.rolling_window_stat(t_n, v_n, w, stat, True),
                "peer": lambda: with_current(us_n, v_n, 100_000, stat),
            }, repeat=repeat)
            report.add("windows", f"{stat} incl {n:.0e} ~50 rows", times["ours"],
                       "pandas rolling", times["peer"])
