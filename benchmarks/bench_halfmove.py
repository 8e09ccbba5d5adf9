"""Half-move times on a 1e6-tick day against numba on the machine's cores: the per-row rule
compiled with prange as written, and what a numba user who knows the tricks writes: the
window's highest and lowest price by two monotone deques whose window end only moves forward,
the half-way crossing found by a scan or by walking the rows that set a new high (low) since
the row (a next-greater / next-smaller stack; the first crossing is always such a row), and
the energy rule's end row by a forward pointer. Also the cost of a 10-row call."""
import pathlib
import sys

import numpy as np

import quelvar
from harness import interleaved_times

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from tickday import make_tick_day  # noqa: E402

WINDOW = 5.0
NAIVE = "numba prange naive"


def numba_peers():
    """The per-row rules written plainly, one row per prange iteration."""
    import numba

    jit = numba.njit(parallel=True, error_model="numpy", cache=False)

    @jit
    def half_extreme(times, prices, w, direction):
        n = times.shape[0]
        s = times / 1e9
        out = np.full(n, w)
        for i in numba.prange(n):
            p0 = prices[i]
            if not np.isfinite(p0):
                out[i] = np.nan
                continue
            rise = 0.0
            fall = 0.0
            for k in range(i, n):
                if s[k] - s[i] > w:
                    break
                if not np.isfinite(prices[k]):
                    continue
                r = (prices[k] - p0) / p0
                if r > rise:
                    rise = r
                elif -r > fall:
                    fall = -r
            if direction == 1:
                if rise <= 0:
                    out[i] = np.nan
                    continue
                ext, sign = rise, 1.0
            elif direction == -1:
                if fall <= 0:
                    out[i] = np.nan
                    continue
                ext, sign = fall, -1.0
            else:
                sign = 1.0 if rise > fall else -1.0
                ext = rise if rise > fall else fall
                if ext <= 0:
                    continue
            target = 0.5 * ext * sign
            for k in range(i, n):
                if s[k] - s[i] > w:
                    break
                if not np.isfinite(prices[k]):
                    continue
                r = (prices[k] - p0) / p0
                if (sign > 0 and r >= target) or (sign < 0 and r <= target):
                    out[i] = s[k] - s[i]
                    break
        return out

    @jit
    def half_energy(times, prices, w, direction):
        n = times.shape[0]
        s = times / 1e9
        out = np.full(n, w)
        for i in numba.prange(n):
            p0 = prices[i]
            if not np.isfinite(p0):
                out[i] = np.nan
                continue
            if i == n - 1:
                out[i] = 0.0
                continue
            end = -1
            for k in range(i + 1, n):
                if not (s[k] - s[i] < w) and np.isfinite(prices[k]):
                    end = k
                    break
            if end < 0:
                out[i] = 0.0
                continue
            move = prices[end] - p0
            if (direction == 1 and move <= 0) or (direction == -1 and move >= 0):
                out[i] = np.nan
                continue
            energy = abs(move) / p0
            if energy <= 0:
                out[i] = 0.0
                continue
            target = 0.5 * energy
            for k in range(i + 1, n):
                if s[k] - s[i] > w:
                    break
                if np.isfinite(prices[k]) and abs(prices[k] - p0) / p0 >= target:
                    out[i] = s[k] - s[i]
                    break
        return out

    return half_extreme, half_energy


def competent_peers():
    """{name: (half_extreme, half_energy)}, each called like the naive peers. They rely on
    times in order and positive prices, as on the tick day."""
    import numba

    @numba.njit
    def window_extremes(s, prices, w):
        n = len(s)
        hi = np.empty(n)
        lo = np.empty(n)
        dmax = np.empty(n, dtype=np.int64)
        dmin = np.empty(n, dtype=np.int64)
        hmax = tmax = hmin = tmin = 0
        end = 0
        for i in range(n):
            while end < n and not (s[end] - s[i] > w):
                x = prices[end]
                if np.isfinite(x):
                    while tmax > hmax and prices[dmax[tmax - 1]] <= x:
                        tmax -= 1
                    dmax[tmax] = end
                    tmax += 1
                    while tmin > hmin and prices[dmin[tmin - 1]] >= x:
                        tmin -= 1
                    dmin[tmin] = end
                    tmin += 1
                end += 1
            while hmax < tmax and dmax[hmax] < i:
                hmax += 1
            while hmin < tmin and dmin[hmin] < i:
                hmin += 1
            hi[i] = prices[dmax[hmax]] if hmax < tmax else np.nan
            lo[i] = prices[dmin[hmin]] if hmin < tmin else np.nan
        return hi, lo

    @numba.njit
    def next_records(prices):
        """The next row with a strictly higher / strictly lower finite price, -1 if none."""
        n = len(prices)
        up = np.full(n, -1, dtype=np.int64)
        down = np.full(n, -1, dtype=np.int64)
        su = np.empty(n, dtype=np.int64)
        sd = np.empty(n, dtype=np.int64)
        tu = td = 0
        for k in range(n):
            x = prices[k]
            if not np.isfinite(x):
                continue
            while tu > 0 and x > prices[su[tu - 1]]:
                tu -= 1
                up[su[tu]] = k
            su[tu] = k
            tu += 1
            while td > 0 and x < prices[sd[td - 1]]:
                td -= 1
                down[sd[td]] = k
            sd[td] = k
            td += 1
        return up, down

    @numba.njit
    def end_rows(s, prices, w):
        """The energy rule's end row of every row, -1 if none."""
        n = len(s)
        end = np.full(n, -1, dtype=np.int64)
        e = 0
        for i in range(n):
            e = max(e, i + 1)
            while e < n and (s[e] - s[i] < w or not np.isfinite(prices[e])):
                e += 1
            if e < n:
                end[i] = e
        return end

    @numba.njit
    def crosses(prices, k, p0, target, sign):
        r = (prices[k] - p0) / p0
        return (sign > 0 and r >= target) or (sign < 0 and r <= target)

    @numba.njit(error_model="numpy")
    def extreme_row(i, s, prices, w, direction, hi, lo, up, down, chained):
        p0 = prices[i]
        if not np.isfinite(p0):
            return np.nan
        # Positive prices: the largest relative change is that of the highest price.
        rise = max((hi[i] - p0) / p0, 0.0)
        fall = max(-((lo[i] - p0) / p0), 0.0)
        if direction == 1:
            if rise <= 0:
                return np.nan
            ext, sign = rise, 1.0
        elif direction == -1:
            if fall <= 0:
                return np.nan
            ext, sign = fall, -1.0
        else:
            sign = 1.0 if rise > fall else -1.0
            ext = rise if rise > fall else fall
            if ext <= 0:
                return w
        target = 0.5 * ext * sign
        k = i
        if chained:
            records = up if sign > 0 else down
            while not crosses(prices, k, p0, target, sign):
                k = records[k]
        else:
            while not (np.isfinite(prices[k]) and crosses(prices, k, p0, target, sign)):
                k += 1
        return s[k] - s[i]

    @numba.njit(error_model="numpy")
    def energy_row(i, s, prices, w, direction, end, up, down):
        p0 = prices[i]
        if not np.isfinite(p0):
            return np.nan
        if i == len(s) - 1 or end[i] < 0:
            return 0.0
        move = prices[end[i]] - p0
        if (direction == 1 and move <= 0) or (direction == -1 and move >= 0):
            return np.nan
        energy = abs(move) / p0
        if energy <= 0:
            return 0.0
        target = 0.5 * energy
        # The first crossing is the first new high or the first new low that reaches it.
        best = -1
        k = up[i]
        while k >= 0 and not (s[k] - s[i] > w):
            if abs(prices[k] - p0) / p0 >= target:
                best = k
                break
            k = up[k]
        k = down[i]
        while k >= 0 and not (s[k] - s[i] > w) and (best < 0 or k < best):
            if abs(prices[k] - p0) / p0 >= target:
                best = k
                break
            k = down[k]
        return w if best < 0 else s[best] - s[i]

    def extreme_rows(s, prices, w, direction, hi, lo, up, down, chained):
        out = np.empty(len(s))
        for i in numba.prange(len(s)):
            # np.int64: without it the parallel loop types the index as a float here
            out[i] = extreme_row(np.int64(i), s, prices, w, direction, hi, lo, up, down, chained)
        return out

    def energy_rows(s, prices, w, direction, end, up, down):
        out = np.empty(len(s))
        for i in numba.prange(len(s)):
            out[i] = energy_row(np.int64(i), s, prices, w, direction, end, up, down)
        return out

    def compiled(fn, parallel):
        return numba.njit(parallel=parallel, error_model="numpy")(fn)

    def extreme(rows, chained):
        def half_extreme(times, prices, w, direction):
            s = times / 1e9
            hi, lo = window_extremes(s, prices, w)
            up, down = next_records(prices) if chained else (np.empty(0, np.int64),) * 2
            return rows(s, prices, w, direction, hi, lo, up, down, chained)
        return half_extreme

    def energy(rows):
        def half_energy(times, prices, w, direction):
            s = times / 1e9
            up, down = next_records(prices)
            return rows(s, prices, w, direction, end_rows(s, prices, w), up, down)
        return half_energy

    serial_e, parallel_e = compiled(extreme_rows, False), compiled(extreme_rows, True)
    serial_h, parallel_h = compiled(energy_rows, False), compiled(energy_rows, True)
    # A serial deque walk with scans costs seconds per call: the scans need the cores.
    return [
        {"numba deque+scan prange": extreme(parallel_e, False),
         "numba deque+chain serial": extreme(serial_e, True),
         "numba deque+chain prange": extreme(parallel_e, True)},
        {"numba chain serial": energy(serial_h),
         "numba chain prange": energy(parallel_h)},
    ]


def run(report):
    day = make_tick_day()
    times, prices = day["times"], day["prices"]
    try:
        naive, best = numba_peers(), competent_peers()
    except ImportError:
        print("bench_halfmove: numba is not installed; nothing to compare against")
        naive = best = None
    codes = {"ignore": 0, "pos": 1, "neg": -1}
    functions = [("find_half_extreme_time", quelvar.find_half_extreme_time),
                 ("find_half_energy_time", quelvar.find_half_energy_time)]
    for index, (name, ours) in enumerate(functions):
        for direction in ("ignore", "pos"):
            fns = {"quelvar": lambda: ours(times, prices, WINDOW, direction)}
            if naive:
                code = codes[direction]
                peers = {NAIVE: naive[index], **best[index]}
                mine = np.array(fns["quelvar"]())
                for peer_name, peer in peers.items():
                    if not np.array_equal(mine, peer(times, prices, WINDOW, code), equal_nan=True):
                        raise AssertionError(f"{name} {direction}: {peer_name} gives other results")
                    fns[peer_name] = lambda peer=peer: peer(times, prices, WINDOW, code)
            t = interleaved_times(fns, repeat=5)
            case = f"{name[5:-5]} 1e6 {direction}"
            if not naive:
                report.add("halfmove", case, t["quelvar"], NAIVE, None)
                continue
            report.add("halfmove", case, t["quelvar"], NAIVE, t[NAIVE])
            fastest = min(best[index], key=t.get)
            report.add("halfmove", case, t["quelvar"], fastest, t[fastest])

    few_t, few_p, few_v = times[:10].copy(), prices[:10].copy(), day["volumes"][:10].copy()
    if hasattr(quelvar, "find_follow_volume_sum_same_price"):
        peer_name = "follow_volume_sum 10 rows"
        base = lambda: quelvar.find_follow_volume_sum_same_price(few_t, few_p, few_v, 1.0)  # noqa: E731
    else:
        # Stand-in until that function lands: a call that reads the same arguments and
        # returns a 10-float list but computes nothing (every price NaN ends its row at once).
        peer_name = "call + args + list, no work"
        no_prices = np.full(10, np.nan)
        base = lambda: quelvar.find_half_energy_time(few_t, no_prices, WINDOW)  # noqa: E731
    calls = {peer_name: base}
    for name, ours in functions:
        calls[name] = lambda ours=ours: ours(few_t, few_p, WINDOW)
    t = interleaved_times(calls, repeat=9, number=20000)
    for name, _ in functions:
        report.add("halfmove", f"{name[5:-5]} 10 rows (goal >= 0.33x)", t[name], peer_name,
                   t[peer_name])
