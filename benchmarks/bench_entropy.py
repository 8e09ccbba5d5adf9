"""Order-volume entropy on a 1e6-trade tick day, against two numba peers around a typed
dict: the best one a user would write, one pass over the trades keeping a running
sum of v ln v with the total (entropy = ln T - S / T at the rows that need it), and the
definition as it reads, where the cumulative map is copied into the window map at every
new high and, with a count, every selected high rebuilds its base map from the first trade.
The one-pass peer loses digits when one order dominates; quelvar keeps 1e-12 there too."""
import pathlib
import sys

import numpy as np

from harness import interleaved_times, median_time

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


def numba_one_pass():
    """Window ends first, then one pass that keeps S = sum v ln v over the positive entries
    and the total, evaluating ln T - S / T at every row a value needs."""
    try:
        import numba
        from numba import types
        from numba.typed import Dict
    except ImportError:
        return None

    @numba.njit
    def change(times, orders, volumes, prices, w, k):
        n = len(times)
        T = (times / 1e9).astype(np.int64)
        res = np.full(n, np.nan)
        trades = np.empty(n, np.int64)
        ends = np.empty(n, np.int64)
        records = np.empty(n, np.int64)
        m = r = 0
        top = -np.inf
        end = 0
        for t in range(n):
            if not prices[t] > top:
                continue
            top = prices[t]
            records[r] = t
            r += 1
            if k >= 0:
                continue
            j = end + 1
            while j < n and T[j] <= T[t] + w:
                j += 1
            end = j - 1
            if end > t and t > 0:
                trades[m], ends[m] = t, end
                m += 1
        # Record prices rise strictly, so the k highest are the k most recent.
        for i in range(min(max(k, 0), r)):
            v = records[r - 1 - i]
            j = v + 1
            while j < n and T[j] <= T[v] + w:
                j += 1
            if j - 1 > v and v > 0:
                trades[m], ends[m] = v, j - 1
                m += 1
        need = np.zeros(n, np.bool_)
        for i in range(m):
            need[trades[i]] = True
            need[ends[i]] = True
        h = np.empty(n)
        tot = np.empty(n)
        d = Dict.empty(types.int64, types.float64)
        total = s = 0.0
        for i in range(n):
            old = d.get(orders[i], 0.0)
            new = old + volumes[i]
            d[orders[i]] = new
            if old > 0:
                s -= old * np.log(old)
            if new > 0:
                s += new * np.log(new)
            total += volumes[i]
            if need[i]:
                h[i] = np.log(total) - s / total if total > 0 else 0.0
                tot[i] = total
        for i in range(m):
            if tot[ends[i]] > 0:
                res[trades[i]] = h[ends[i]] - h[trades[i]]
        return res

    return change


def with_highs(day, drift):
    """The day's prices with an upward drift per trade: more new highs, same orders."""
    prices = day["prices"] + drift * np.arange(len(day["prices"]))
    running = np.maximum.accumulate(prices)
    highs = 1 + int(np.count_nonzero(prices[1:] > running[:-1]))
    return prices, highs


def run(report):
    day = make_tick_day(1_000_000)
    t, o, v, p = day["times"], day["orders"], day["volumes"], day["prices"]
    naive, naive_window = numba_peer() or (None, None)
    one_pass = numba_one_pass()
    w = int(WINDOW)
    n = len(t)
    change = quelvar.calculate_shannon_entropy_change

    def compare(case, ours, peers, repeat=7, slow=None):
        """Checks every peer's result against ours, then times all sides interleaved and
        reports each peer, the best one first. A `slow` peer (seconds per call) is checked
        and timed once, after the others."""
        got = ours()
        for fn in [*peers.values(), *(slow or {}).values()]:
            want = fn()
            assert np.array_equal(np.isnan(got), np.isnan(want))
            assert np.allclose(got, want, rtol=0, atol=1e-9, equal_nan=True)
        times = interleaved_times({"quelvar": ours, **peers}, repeat=repeat)
        for name in peers:
            report.add(FAMILY, case, times["quelvar"], name, times[name])
        for name, fn in (slow or {}).items():
            report.add(FAMILY, case, times["quelvar"], name, median_time(fn, repeat=1))

    # The day as it is (few new highs) and with a drift that makes every fourth trade one.
    for drift in (0.0, 1e-3):
        prices, highs = with_highs(day, drift)
        peers = {}
        if one_pass is not None:
            peers["numba one pass, running S"] = lambda: one_pass(t, o, v, prices, w, -1)
        slow = {}
        if naive is not None and highs < 5000:
            slow["numba copy per high"] = lambda: naive(t, o, v, prices, w, -1)
        compare(f"change n=1e6 highs={highs}", lambda: change(t, o, v, prices, WINDOW), peers,
                repeat=5, slow=slow)

    k = 20
    peers = {} if one_pass is None else {
        "numba one pass, running S": lambda: one_pass(t, o, v, p, w, k)}
    slow = {} if naive is None else {"numba copy per high": lambda: naive(t, o, v, p, w, k)}
    compare(f"change n=1e6 top_k={k}", lambda: change(t, o, v, p, WINDOW, k), peers, slow=slow)

    lows = quelvar.calculate_shannon_entropy_change_at_low
    report.add(FAMILY, "change_at_low n=1e6", median_time(lambda: lows(t, o, v, p, WINDOW)),
               "-", None)

    mid = n // 2
    peers = {} if naive is None else {"numba typed.Dict": lambda: naive_window(t, o, v, mid, w)}
    compare("window_entropy n=1e6 index=n/2",
            lambda: quelvar.calculate_window_entropy(t, o, v, mid, WINDOW), peers)

    # One order carrying nearly all the volume: entropies near 1e-4, where ln T - S / T
    # cancels. Shown as the largest relative error of each against the direct sums.
    dominant_o, dominant_v = o.copy(), v.copy()
    dominant_o[::3], dominant_v[::3] = 7, 1e9
    prices, _ = with_highs(day, 1e-5)
    got = change(t, dominant_o, dominant_v, prices, WINDOW)
    rows = np.flatnonzero(~np.isnan(got))[::50]
    T = (t / 1e9).astype(np.int64)
    ends = np.searchsorted(T, T[rows] + w, side="right") - 1
    base = quelvar.calculate_base_entropy
    hw = np.array([base(t, dominant_o, dominant_v, e) for e in ends])
    hb = np.array([base(t, dominant_o, dominant_v, i) for i in rows])
    scale = np.abs(hw) + np.abs(hb)  # each value is a difference of two entropies

    def worst(values):
        return np.max(np.abs(values[rows] - (hw - hb)) / scale)

    line = f"entropy change, one dominant order (entropies ~{np.median(hw):.0e}): largest " \
           f"error over the two direct sums: quelvar {worst(got):.1e}"
    if one_pass is not None:
        line += f", numba one pass {worst(one_pass(t, dominant_o, dominant_v, prices, w, -1)):.1e}"
    print(line)
