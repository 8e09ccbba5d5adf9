import math
import threading

import numpy as np
import pytest

import quelvar

NAN = float("nan")
INF = float("inf")
LEN_ERR = "所有输入数组长度必须相同"
IDX_ERR = "索引超出数组范围"

# Four trades one second apart, every trade its own order.
T4 = np.array([1e9, 2e9, 3e9, 4e9])
O4 = np.array([100, 200, 300, 400], dtype=np.int64)
V4 = np.array([10.0, 20.0, 30.0, 40.0])
P4 = np.array([100.0, 102.0, 101.0, 103.0])
BASE_1 = 0.636514168295
WINDOW_TO_3 = 1.279854225834
CHANGE_4 = [NAN, WINDOW_TO_3 - BASE_1, NAN, NAN]


def close(x):
    return pytest.approx(x, rel=1e-12, abs=1e-12, nan_ok=True)


def arrays(orders, volumes, times=None):
    n = len(orders)
    t = np.zeros(n) if times is None else np.asarray(times, dtype=np.float64)
    return t, np.asarray(orders, dtype=np.int64), np.asarray(volumes, dtype=np.float64)


def change(*a, high=True, **kw):
    fn = quelvar.calculate_shannon_entropy_change if high else \
        quelvar.calculate_shannon_entropy_change_at_low
    return fn(*a, **kw)


# ---------------------------------------------------------------- a literal reference

def _whole(x):
    if math.isnan(x):
        return 0
    if x >= 2.0**63:
        return 2**63 - 1
    if x < -(2.0**63):
        return -(2**63)
    return int(x)


def _second(x):
    return _whole(x / 1e9)


def _entropy(d, total):
    if not total > 0 or not d:
        return 0.0
    h = 0.0
    for v in d.values():
        if v > 0:
            p = v / total
            h -= math.log(p) * p
    return h


def _add_rows(d, total, o, v, rows):
    """Adds the rows to the map and returns the total continued from `total`."""
    for j in rows:
        d[o[j]] = d.get(o[j], 0.0) + v[j]
        total += v[j]
    return total


def _end(T, start, limit):
    j = start
    while j < len(T) and T[j] <= limit:
        j += 1
    return j - 1


def reference_change(t, o, v, p, window, k, high):
    """Copies the cumulative map at every evaluated extreme, as the definition reads."""
    n = len(t)
    T = [_second(x) for x in t]
    W = _whole(window)
    lim = lambda s: max(-(2**63), min(2**63 - 1, s + W))  # noqa: E731
    beyond = (lambda a, b: a > b) if high else (lambda a, b: a < b)
    res = [NAN] * n
    A, total, ext, E, records = {}, 0.0, -INF if high else INF, 0, []
    for i in range(n):
        total = _add_rows(A, total, o, v, (i,))
        if not beyond(p[i], ext):
            continue
        ext = p[i]
        records.append((i, p[i]))
        if k is not None:
            continue
        hb = _entropy(A, total)
        E = _end(T, E + 1, lim(T[i]))
        if E <= i:
            continue
        B = dict(A)
        tb = _add_rows(B, total, o, v, range(i + 1, E + 1))
        if tb > 0:
            res[i] = _entropy(B, tb) - hb
    if k:
        records.sort(key=lambda r: r[1], reverse=high)
        for pos, _ in records[:k]:
            B = {}
            tb = _add_rows(B, 0.0, o, v, range(pos + 1))
            hb = _entropy(B, tb)
            e = _end(T, pos + 1, lim(T[pos]))
            if e <= pos:
                continue
            tb = _add_rows(B, tb, o, v, range(pos + 1, e + 1))
            if tb > 0:
                res[pos] = _entropy(B, tb) - hb
    if n:
        res[0] = NAN
    return res


@pytest.mark.parametrize("seed", range(40))
def test_change_matches_reference_on_random_ticks(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(0, 60))
    if seed % 2:  # non-decreasing seconds
        t = np.cumsum(rng.integers(0, 3, n) * 0.6e9).astype(np.float64)
    else:  # unsorted, with repeated seconds
        t = rng.integers(0, 12, n) * 0.5e9
    o = rng.integers(0, 8, n).astype(np.int64)
    v = rng.integers(0, 40, n) / 7.0
    v[rng.random(n) < 0.08] = -3.0
    if seed % 5 == 0:
        v[rng.random(n) < 0.05] = NAN
    p = rng.integers(0, 10, n).astype(np.float64)
    p[rng.random(n) < 0.1] = NAN
    window = [-2.0, -1.0, -0.5, 0.0, 1.0, 2.5, 5.0, INF, NAN][seed % 9]
    # Strided views must read the same rows as contiguous arrays.
    strided = [np.repeat(a, 2)[::2] for a in (t, o, v, p)] if seed % 3 == 0 else [t, o, v, p]
    for high in (True, False):
        for k in (None, 0, 1, 3, 1000):
            got = change(*strided, window, k, high=high)
            assert got.dtype == np.float64 and got.shape == (n,)
            assert got.tolist() == close(reference_change(t, o, v, p, window, k, high))


def test_change_keeps_relative_precision_near_zero_entropy():
    # One order carries almost all volume: entropies are ~1e-5, so an entropy formula
    # that cancels (ln S minus a sum of v ln v over S) would lose most digits here.
    rng = np.random.default_rng(7)
    n = 3000
    t = np.sort(rng.integers(0, 600, n)) * 1e9
    o = rng.integers(0, 400, n).astype(np.int64)
    v = rng.integers(1, 30, n).astype(np.float64)
    o[::2], v[::2] = 42, 1e7
    p = np.cumsum(rng.choice([-1.0, 0.0, 1.0], n))
    want = reference_change(t, o, v, p, 10.0, None, True)
    got = change(t, o, v, p, 10.0)
    scale = quelvar.calculate_base_entropy(t, o, v, n - 1)
    assert scale < 1e-4 and np.count_nonzero(~np.isnan(got)) > 5
    # Each value is a difference of two entropies: their last bits set the tolerance.
    assert got.tolist() == pytest.approx(want, rel=1e-12, abs=1e-12 * scale, nan_ok=True)


def _tick_day(rng, n, orders):
    t = np.sort(rng.integers(0, n // 20, n)) * 1e9
    o = rng.integers(0, orders, n).astype(np.int64)
    v = (rng.geometric(0.3, n) * 100).astype(np.float64)
    p = np.cumsum(rng.choice([-1.0, 0.0, 1.0], n)) + 2e-3 * np.arange(n)
    return t, o, v, p


def _dominant(t, o, v, p):
    o[::3], v[::3] = 7, 1e9  # one order holds nearly all volume: entropies near 1e-4
    return t, o, v, p


def _corrections(t, o, v, p):
    v[::11] *= -0.5  # busted trades: entries fall, and whole totals with them
    return t, o, v, p


def _burst(t, o, v, p):
    o[:] = np.arange(len(o)) % 3  # three orders only, swapping which is the largest
    v[:] = np.where(np.arange(len(v)) % 50 < 25, 1.0, 1e6)
    return t, o, v, p


@pytest.mark.parametrize("shape", [lambda *a: a, _dominant, _corrections, _burst])
def test_change_on_long_days_matches_direct_sums(shape):
    # The kept-up-to-date entropy against the direct sum of the distributions, over a day
    # long enough for running sums to drift: every value within 1e-12 of its entropies.
    t, o, v, p = shape(*_tick_day(np.random.default_rng(3), 60_000, 5_000))
    got = change(t, o, v, p, 3.0)
    valued = np.flatnonzero(~np.isnan(got))
    assert len(valued) > 100
    T = t // 1e9
    ends = np.searchsorted(T, T[valued] + 3, side="right") - 1
    for i, e in zip(valued[::7], ends[::7]):
        hb = quelvar.calculate_base_entropy(t, o, v, i)
        hw = quelvar.calculate_base_entropy(t, o, v, e)
        assert abs(got[i] - (hw - hb)) <= 1e-12 * (abs(hw) + abs(hb))


def test_change_near_zero_entropy_with_negative_entries():
    # p = 2, three entries at 1/e, one near 0.148 and a negative balance: terms of both
    # signs cancel to an entropy near 1e-9, where a formula built on ln(total) keeps no
    # digits. The base total of trade 1 is negative, so its value is that entropy itself.
    vols = [2000.0, 367.879441171, 367.879441171, 367.879441171, 147.88547181]
    vols.append(1001.0 - sum(vols))
    o = np.array([9, 8, 2, 3, 4, 5, 6, 7], dtype=np.int64)
    v = np.array([0.0, -1.0] + vols)
    t = np.zeros(8)
    p = np.array([0.0, 1.0, 0, 0, 0, 0, 0, 0])
    want = quelvar.calculate_base_entropy(t, o, v, 7)
    assert 0 < abs(want) < 1e-6
    got = change(t, o, v, p, 0.0)
    assert abs(got[1] - want) <= 1e-12 * abs(want)


# ---------------------------------------------------------------- base and window entropy

@pytest.mark.parametrize("orders, volumes, index, expected", [
    ([1, 2], [5.0, 5.0], 1, math.log(2)),
    ([7, 7, 7], [1.0, 2.0, 3.0], 2, 0.0),
    ([1, 2, 3], [0.0, 0.0, 0.0], 2, 0.0),
    ([1, 2], [10.0, -5.0], 1, -1.386294361120),
    ([1, 2, 3], [4.0, NAN, 1.0], 2, 0.0),
    ([1, 2, 3], [4.0, 1.0, NAN], 1, 0.500402423538),  # NaN after the index is not read
    ([1, 2], [INF, 1.0], 1, NAN),
])
def test_base_entropy(orders, volumes, index, expected):
    got = quelvar.calculate_base_entropy(*arrays(orders, volumes), index)
    assert got == close(expected)
    if expected == 0.0:
        assert math.copysign(1, got) == 1


@pytest.mark.parametrize("window, expected", [
    (3.0, WINDOW_TO_3),
    (1.9, 1.011404264707),  # truncated to 1, not rounded
    (1.0, 1.011404264707),
    (0.5, BASE_1),
    (NAN, BASE_1),
    (-1.0, BASE_1),
    (INF, WINDOW_TO_3),
    (1e300, WINDOW_TO_3),
])
def test_window_entropy(window, expected):
    assert quelvar.calculate_window_entropy(T4, O4, V4, 1, window) == close(expected)


def test_window_entropy_at_last_trade_is_base_entropy():
    assert quelvar.calculate_window_entropy(T4, O4, V4, 3, INF) == close(
        quelvar.calculate_base_entropy(T4, O4, V4, 3))
    assert quelvar.calculate_base_entropy(T4, O4, V4, 1) == close(BASE_1)


@pytest.mark.parametrize("times, window, expected_end", [
    ([5e9, 9e9, 6e9, 7e9], 2.0, 0),        # stops at the first row past the limit
    ([1.95e9, 2.05e9, 9e9, 9e9], 0.5, 0),  # a tenth of a second apart, different seconds
    ([-1.5e9, 0.5e9, 9e9, 9e9], 1.0, 1),   # -1.5 s truncates to -1, not -2
    ([0.9e9, NAN, 9e9, 9e9], 0.0, 1),      # NaN is second 0
    ([2e9, 2e9, 2e9, 1e9], 0.0, 3),        # equal to the limit belongs to the window
])
def test_window_end_by_whole_seconds(times, window, expected_end):
    t, o, v = arrays([1, 2, 3, 4], [1.0, 2.0, 3.0, 4.0], times)
    assert quelvar.calculate_window_entropy(t, o, v, 0, window) == close(
        quelvar.calculate_base_entropy(t, o, v, expected_end))


def test_entropy_from_another_thread():
    out = []
    worker = threading.Thread(target=lambda: out.append(
        quelvar.calculate_window_entropy(T4, O4, V4, 1, 3.0)))
    worker.start()
    worker.join()
    assert out == [close(WINDOW_TO_3)]


# ---------------------------------------------------------------- entropy change

def test_change_worked_example():
    assert change(T4, O4, V4, P4, 3.0).tolist() == close(CHANGE_4)
    assert change(T4, O4, V4, P4, 3.0, None).tolist() == close(CHANGE_4)
    for k in (2, 3, 10, 2**64 - 1):
        assert change(T4, O4, V4, P4, 3.0, top_k=k).tolist() == close(CHANGE_4)
    for k in (0, 1):  # the most recent new high is the last trade
        assert np.isnan(change(T4, O4, V4, P4, 3.0, top_k=k)).all()
    low = change(T4, O4, V4, P4, 3.0, high=False)
    assert np.isnan(low).all()
    mirrored = change(T4, O4, V4, -P4, 3.0, high=False, bottom_k=2)
    assert mirrored.tolist() == close(CHANGE_4)


def test_change_running_window_end_on_unsorted_seconds():
    t = np.array([0.0, 5e10, 1e10, 4e10])
    o = np.array([1, 2, 3, 4], dtype=np.int64)
    v = np.array([1.0, 2.0, 3.0, 4.0])
    p = np.array([1.0, 2.0, 3.0, 4.0])
    running = change(t, o, v, p, 5.0)
    fresh = change(t, o, v, p, 5.0, top_k=4)
    assert not np.isnan(running[2]) and np.isnan(fresh[2])
    assert running[1] == close(fresh[1]) and not np.isnan(fresh[1])


@pytest.mark.parametrize("prices, volumes, valued", [
    ([NAN] * 4, [1.0] * 4, []),
    ([5.0] * 4, [1.0] * 4, []),
    ([1.0, 2.0, 2.0, 3.0], [1.0] * 4, [1]),
    ([1.0, 2.0, NAN, 1.5, 3.0, 0.0], [1.0] * 6, [1, 4]),
    ([-INF, 1.0, 2.0, 0.0], [1.0] * 4, [1, 2]),      # -inf is not above -inf
    ([1.0, INF, 5.0, 9.0], [1.0] * 4, [1]),
    ([1.0, 2.0, 3.0, 4.0], [0.0] * 4, []),            # window total 0
])
def test_change_positions_with_values(prices, volumes, valued):
    n = len(prices)
    t = np.zeros(n)
    o = np.arange(n, dtype=np.int64)
    got = change(t, o, np.array(volumes), np.array(prices), INF)
    assert np.flatnonzero(~np.isnan(got)).tolist() == valued


def test_change_with_non_positive_base_total_is_window_entropy():
    t = np.zeros(4)
    o = np.array([1, 2, 3, 4], dtype=np.int64)
    v = np.array([1.0, -1.0, 2.0, 2.0])
    got = change(t, o, v, np.array([1.0, 2.0, 0.0, 0.0]), INF)
    # Base of trade 1 sums to 0 (entropy 0); its window holds 1, -1, 2, 2.
    assert got[1] == close(quelvar.calculate_base_entropy(t, o, v, 3))


def test_change_empty_arrays():
    e = np.array([], dtype=np.float64)
    got = change(e, np.array([], dtype=np.int64), e, e, 1.0)
    assert got.dtype == np.float64 and got.shape == (0,)


# ---------------------------------------------------------------- refused input

def test_length_checked_before_index():
    t, o, v = arrays([1, 2, 3], [1.0, 1.0, 1.0])
    with pytest.raises(ValueError, match=f"^{LEN_ERR}$"):
        quelvar.calculate_base_entropy(t, o[:2], v, 10)
    with pytest.raises(ValueError, match=f"^{LEN_ERR}$"):
        quelvar.calculate_window_entropy(t, o, v[:2], 10, 1.0)
    for fn in (quelvar.calculate_base_entropy, quelvar.calculate_window_entropy):
        extra = (1.0,) if fn is quelvar.calculate_window_entropy else ()
        with pytest.raises(ValueError, match=f"^{IDX_ERR}$"):
            fn(t, o, v, 3, *extra)
        e = np.array([], dtype=np.float64)
        with pytest.raises(ValueError, match=f"^{IDX_ERR}$"):
            fn(e, np.array([], dtype=np.int64), e, 0, *extra)


@pytest.mark.parametrize("high", [True, False])
def test_change_length_mismatch(high):
    with pytest.raises(ValueError, match=f"^{LEN_ERR}$"):
        change(T4, O4, V4, P4[:3], 1.0, high=high)
    with pytest.raises(ValueError, match=f"^{LEN_ERR}$"):
        change(T4, O4[:3], V4, P4, 1.0, None, high=high)


@pytest.mark.parametrize("call, error", [
    (lambda: quelvar.calculate_base_entropy(T4, O4, V4, -1), OverflowError),
    (lambda: quelvar.calculate_window_entropy(T4, O4, V4, -1, 1.0), OverflowError),
    (lambda: change(T4, O4, V4, P4, 1.0, top_k=-1), OverflowError),
    (lambda: change(T4, O4, V4, P4, 1.0, bottom_k=-1, high=False), OverflowError),
    (lambda: quelvar.calculate_base_entropy(T4, O4.astype(np.int32), V4, 0), TypeError),
    (lambda: change(T4, O4.astype(np.int32), V4, P4, 1.0), TypeError),
    (lambda: quelvar.calculate_base_entropy(T4, O4, V4, None), TypeError),
    (lambda: quelvar.calculate_window_entropy(T4, O4, V4, 0, None), TypeError),
    (lambda: change(T4, O4, V4, P4, None), TypeError),
    (lambda: change(T4, O4, V4, P4, 1.0, top_k=1.0), TypeError),
    (lambda: change(list(T4), O4, V4, P4, 1.0), TypeError),
])
def test_refused_arguments(call, error):
    with pytest.raises(error) as info:
        call()
    if error is TypeError:
        assert str(info.value).startswith("argument '")
    # The module stays usable, with no borrow left behind.
    assert quelvar.calculate_base_entropy(T4, O4, V4, 1) == close(BASE_1)
