"""Half-move times on a 1e6-tick day against the same per-row rule compiled by numba with
prange on the machine's cores, and the cost of a 10-row call."""
import pathlib
import sys

import numpy as np

import quelvar
from harness import median_time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from tickday import make_tick_day  # noqa: E402

WINDOW = 5.0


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


def run(report):
    day = make_tick_day()
    times, prices = day["times"], day["prices"]
    try:
        peers = numba_peers()
    except ImportError:
        peers = None
    codes = {"ignore": 0, "pos": 1, "neg": -1}
    functions = [("find_half_extreme_time", quelvar.find_half_extreme_time),
                 ("find_half_energy_time", quelvar.find_half_energy_time)]
    for index, (name, ours) in enumerate(functions):
        for direction in ("ignore", "pos"):
            mine = np.array(ours(times, prices, WINDOW, direction))
            peer_time = None
            if peers:
                peer = peers[index]
                expected = peer(times, prices, WINDOW, codes[direction])
                if not np.array_equal(mine, expected, equal_nan=True):
                    raise AssertionError(f"{name} {direction}: results differ from numba")
                peer_time = median_time(lambda: peer(times, prices, WINDOW, codes[direction]),
                                        repeat=5)
            ours_time = median_time(lambda: ours(times, prices, WINDOW, direction), repeat=5)
            report.add("halfmove", f"{name[5:-5]} 1e6 {direction}", ours_time,
                       "numba prange", peer_time)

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
    base_time = median_time(base, repeat=9, number=20000)
    for name, ours in functions:
        t = median_time(lambda: ours(few_t, few_p, WINDOW), repeat=9, number=20000)
        report.add("halfmove", f"{name[5:-5]} 10 rows (goal >= 0.33x)", t, peer_name, base_time)
