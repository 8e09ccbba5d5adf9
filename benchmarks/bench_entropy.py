"""Order-volume entropy on a 1e6-trade tick day, against the same algorithm compiled with
numba around a typed dict: the cumulative map is copied into the window map at every new
high, and with a count every selected high rebuilds its base map from the first trade."""
import pathlib
import sys
import time

import numpy as np

from harness import median_time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from tickday import make_tick_day  # noqa: E402

import quelvar  # noqa: E402

WINDOW = 10.0
FAMILY = "entropy"


def numba_peer():
    try:
        import numba
        from numba import types
        from numba.typed import Dict
    except ImportError:
        return None

    @numba.njit
    def entropy(d, total):
        if not total > 0 or len(d) == 0:
            return 0.0
        h = 0.0
        for v in d.values():
            if v > 0:
                p = v / total
                h -= np.log(p) * p
        return h

    @numba.njit
    def add(d, key, v):
        d[key] = d.get(key, 0.0) + v

    @numba.njit
    def window_end(T, start, limit):
        j = start
        while j < len(T) and T[j] <= limit:
            j += 1
        return j - 1

    @numba.njit
    def change(times, orders, volumes, prices, w, k):
        n = len(times)
        T = (times / 1e9).astype(np.int64)
        res = np.full(n, np.nan)
        A = Dict.empty(types.int64, types.float64)
        B = Dict.empty(types.int64, types.float64)
        total, top, end = 0.0, -np.inf, 0
        records = []
        for t in range(n):
            add(A, orders[t], volumes[t])
            total += volumes[t]
            if not prices[t] > top:
                continue
            top = prices[t]
            records.append(t)
            if k >= 0:
                continue
            hb = entropy(A, total)
            end = window_end(T, end + 1, T[t] + w)
            if end <= t:
                continue
            B.clear()
            for key, v in A.items():
                B[key] = v
            tb = total
            for j in range(t + 1, end + 1):
                add(B, orders[j], volumes[j])
                tb += volumes[j]
            if tb > 0:
                res[t] = entropy(B, tb) - hb
        # Record prices rise strictly, so the k highest are the k most recent.
        for i in range(min(max(k, 0), len(records))):
            v = records[len(records) - 1 - i]
            B.clear()
            tb = 0.0
            for j in range(v + 1):
                add(B, orders[j], volumes[j])
                tb += volumes[j]
            hb = entropy(B, tb)
            e = window_end(T, v + 1, T[v] + w)
            if e <= v:
                continue
            for j in range(v + 1, e + 1):
                add(B, orders[j], volumes[j])
                tb += volumes[j]
            if tb > 0:
                res[v] = entropy(B, tb) - hb
        if n:
            res[0] = np.nan
        return res

    @numba.njit
    def window_entropy(times, orders, volumes, index, w):
        T = (times / 1e9).astype(np.int64)
        B = Dict.empty(types.int64, types.float64)
        total = 0.0
        for j in range(window_end(T, index + 1, T[index] + w) + 1):
            add(B, orders[j], volumes[j])
            total += volumes[j]
        return entropy(B, total)

    return change, window_entropy


def with_highs(day, drift):
    """The day's prices with an upward drift per trade: more new highs, same orders."""
    prices = day["prices"] + drift * np.arange(len(day["prices"]))
    running = np.maximum.accumulate(prices)
    highs = 1 + int(np.count_nonzero(prices[1:] > running[:-1]))
    return prices, highs


def run(report):
    day = make_tick_day(1_000_000)
    t, o, v, p = day["times"], day["orders"], day["volumes"], day["prices"]
    peer, peer_window = numba_peer() or (None, None)
    w = int(WINDOW)
    _, highs = with_highs(day, 0.0)
    n = len(t)

    def ours_change():
        return quelvar.calculate_shannon_entropy_change(t, o, v, p, WINDOW)

    ours = median_time(ours_change, repeat=5)
    peer_t = None
    if peer is not None:
        got, want = ours_change(), peer(t, o, v, p, w, -1)
        scale = np.nanmax(np.abs(want))
        assert np.array_equal(np.isnan(got), np.isnan(want))
        print(f"entropy change: {highs} new highs, max |ours - numba| = "
              f"{np.nanmax(np.abs(got - want)):.2e} (largest value {scale:.3g})")
        peer_t = median_time(lambda: peer(t, o, v, p, w, -1), repeat=1)
    report.add(FAMILY, f"change n=1e6 highs={highs}", ours, "numba typed.Dict", peer_t)

    k = 20
    ours = median_time(lambda: quelvar.calculate_shannon_entropy_change(t, o, v, p, WINDOW, k))
    peer_t = median_time(lambda: peer(t, o, v, p, w, k), repeat=3) if peer else None
    report.add(FAMILY, f"change n=1e6 top_k={k}", ours, "numba typed.Dict", peer_t)

    lows = quelvar.calculate_shannon_entropy_change_at_low
    ours = median_time(lambda: lows(t, o, v, p, WINDOW), repeat=5)
    report.add(FAMILY, "change_at_low n=1e6", ours, "-", None)

    mid = n // 2
    ours = median_time(lambda: quelvar.calculate_window_entropy(t, o, v, mid, WINDOW))
    peer_t = median_time(lambda: peer_window(t, o, v, mid, w)) if peer else None
    report.add(FAMILY, "window_entropy n=1e6 index=n/2", ours, "numba typed.Dict", peer_t)

    # Growth with the number of new highs: a rising drift over the same trades.
    for drift in (1e-7, 1e-5, 1e-4, 1e-3):
        prices, highs = with_highs(day, drift)
        ours = median_time(
            lambda: quelvar.calculate_shannon_entropy_change(t, o, v, prices, WINDOW), repeat=3)
        peer_t = None
        if peer is not None and highs < 5000:
            start = time.perf_counter()
            peer(t, o, v, prices, w, -1)
            peer_t = time.perf_counter() - start
        report.add(FAMILY, f"change n=1e6 highs={highs}", ours, "numba typed.Dict", peer_t)
