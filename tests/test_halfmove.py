import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import quelvar
from conftest import same

NAN = math.nan
SEC = 1_000_000_000.0
extreme = quelvar.find_half_extreme_time
energy = quelvar.find_half_energy_time




def finite(x):
    return not (math.isnan(x) or math.isinf(x))


def div(a, b):
    """IEEE division, also by zero."""
    if b == 0:
        with np.errstate(all="ignore"):
            return float(np.float64(a) / np.float64(b))
    return a / b


def rule(row):
    """A reference applying the per-row rule `row` to every row with a finite price; the
    rule returns the slot's value, or None when the slot keeps w."""

    def apply(times, prices, w, d):
        s = [t / 1e9 for t in times.tolist()]
        p = prices.tolist()
        d = d if d in ("pos", "neg") else "ignore"
        out = [NAN if not finite(p[i]) else row(i, s, p, w, d) for i in range(len(s))]
        return [w if v is None else v for v in out]

    return apply


@rule
def ref_extreme(i, s, p, w, d):
    p0 = p[i]

    def window():
        for k in range(i, len(s)):
            if s[k] - s[i] > w:
                return
            if finite(p[k]):
                yield k, div(p[k] - p0, p0)

    rise = fall = 0.0
    for _, r in window():
        if r > rise:
            rise = r
        elif -r > fall:
            fall = -r
    if d == "pos":
        if rise <= 0:
            return NAN
        ext, sign = rise, 1
    elif d == "neg":
        if fall <= 0:
            return NAN
        ext, sign = fall, -1
    else:
        sign = 1 if rise > fall else -1
        ext = rise if rise > fall else fall
        if ext <= 0:
            return None
    target = 0.5 * ext * sign
    for k, r in window():
        if (r >= target) if sign > 0 else (r <= target):
            return s[k] - s[i]


@rule
def ref_energy(i, s, p, w, d):
    n, p0 = len(s), p[i]
    if i == n - 1:
        return 0.0
    end = next((k for k in range(i + 1, n) if not (s[k] - s[i] < w) and finite(p[k])), None)
    if end is None:
        return 0.0
    move = p[end] - p0
    if (d == "pos" and move <= 0) or (d == "neg" and move >= 0):
        return NAN
    en = div(abs(move), p0)
    if en <= 0:
        return 0.0
    target = 0.5 * en
    for k in range(i + 1, n):
        if s[k] - s[i] > w:
            return None
        if finite(p[k]) and div(abs(p[k] - p0), p0) >= target:
            return s[k] - s[i]
    return None


T4 = np.array([0, 1, 2, 3]) * SEC
P4 = np.array([100.0, 102.0, 104.0, 101.0])


@pytest.mark.parametrize(
    "fn, window, direction, expected",
    [
        (extreme, 5.0, "ignore", [1.0, 1.0, 1.0, 5.0]),
        (extreme, 5.0, "pos", [1.0, 1.0, NAN, NAN]),
        (extreme, 5.0, "neg", [NAN, 2.0, 1.0, NAN]),
        (energy, 2.0, "ignore", [1.0, 1.0, 0.0, 0.0]),
        (energy, 2.0, "pos", [1.0, NAN, 0.0, 0.0]),
        (energy, 2.0, "neg", [NAN, 1.0, 0.0, 0.0]),
        (energy, 5.0, "ignore", [0.0] * 4),
        (energy, 5.0, "pos", [0.0] * 4),
    ],
)
def test_four_rows(fn, window, direction, expected):
    assert same(fn(T4, P4, window, direction), expected)


def test_defaults_and_keywords():
    assert same(extreme(T4, P4), [1.0, 1.0, 1.0, 5.0])
    assert same(energy(prices=P4, times=T4, time_window=2.0, direction="neg"), [NAN, 1.0, 0.0, 0.0])


@pytest.mark.parametrize("direction", ["Pos", "POS", "", "pos\x00", "po", "neg ", "ignore", "x"])
def test_other_directions_are_undirected(direction):
    assert same(extreme(T4, P4, 5.0, direction), [1.0, 1.0, 1.0, 5.0])
    assert same(energy(T4, P4, 2.0, direction), [1.0, 1.0, 0.0, 0.0])


def test_tie_goes_to_the_fall():
    p = np.array([100.0, 104.0, 96.0, 100.0])
    assert extreme(T4, p, 5.0)[0] == 2.0
    assert extreme(T4, p, 5.0, "pos")[0] == 1.0


def test_constant_prices():
    p = np.full(4, 7.0)
    assert same(extreme(T4, p, 5.0), [5.0] * 4)
    for d in ("pos", "neg"):
        assert same(extreme(T4, p, 5.0, d), [NAN] * 4)
        assert same(energy(T4, p, 2.0, d), [NAN, NAN, 0.0, 0.0])
    assert same(energy(T4, p, 2.0), [0.0] * 4)


@pytest.mark.parametrize("bad", [NAN, math.inf, -math.inf])
def test_non_finite_prices(bad):
    p = P4.copy()
    p[3] = bad
    assert math.isnan(extreme(T4, p, 5.0)[3])
    assert math.isnan(energy(T4, p, 2.0)[3])  # also for the last row
    # a later non-finite price is skipped, but its time still takes part in the window tests
    p = np.array([100.0, bad, 104.0, 101.0])
    assert same(extreme(T4, p, 5.0), [2.0, NAN, 1.0, 5.0])
    # row 0: the end row is row 2; the crossing scan stops at it (2 s > 1 s)
    assert same(energy(T4, p, 1.0), [1.0, NAN, 1.0, 0.0])
    p = np.array([100.0, 100.0, bad, 130.0, 90.0])
    t = np.arange(5) * SEC
    assert same(energy(t, p, 2.0, "pos")[:1], [2.0])  # end row 3 (130), not 2 or 4
    assert same(energy(t, p, 2.0, "neg")[:1], [NAN])


def test_crossing_at_the_end_row_needs_exactly_w():
    p = np.array([100.0, 100.0, 110.0])
    # the end row lies 3 s after row 0, beyond a 2.5 s window: its crossing does not count
    assert energy(np.array([0.0, 2.0, 3.0]) * SEC, p, 2.5)[0] == 2.5
    assert energy(np.array([0.0, 1.0, 2.0]) * SEC, p, 2.0)[0] == 2.0


def test_nan_window():
    t = np.array([0, 1, 2, 3, 100]) * SEC
    p = np.array([100.0, 101.0, 100.0, 99.0, 130.0])
    assert same(extreme(t, p, NAN), [100.0, 99.0, 98.0, 97.0, NAN])
    # the end row is the next finite-price row, and the crossing scan runs on to the last row
    p = np.array([100.0, NAN, 104.0, 101.0, 130.0])
    assert same(energy(t, p, NAN), [2.0, NAN, 1.0, 97.0, 0.0])


@pytest.mark.parametrize("fn", [extreme, energy])
def test_empty_and_negative_window(fn):
    assert fn(np.array([]), np.array([])) == []
    assert fn(np.array([]), np.array([1.0, 2.0])) == []
    w = -1.0
    ref = ref_extreme if fn is extreme else ref_energy
    assert same(fn(T4, P4, w), ref(T4, P4, w, "ignore"))


def random_case(rng, n, ordered, spread):
    times = np.sort(rng.integers(0, spread, n)).astype(np.float64) * 1e8
    if ordered:  # prices on a tick grid
        prices = (1000 + np.cumsum(rng.choice([-1, 0, 1], n))) * 0.01
    else:
        times = times[rng.permutation(n)]
        times[rng.random(n) < 0.05] = NAN
        prices = np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    special = rng.random(n)
    prices[special < 0.03] = NAN
    prices[(special >= 0.03) & (special < 0.05)] = math.inf
    prices[(special >= 0.05) & (special < 0.06)] = 0.0
    prices[(special >= 0.06) & (special < 0.07)] *= -1
    return times, prices


@pytest.mark.parametrize("ordered", [True, False])
@pytest.mark.parametrize("fn, ref", [(extreme, ref_extreme), (energy, ref_energy)])
def test_random_rows_against_the_rule(fn, ref, ordered):
    rng = np.random.default_rng(7 if ordered else 8)
    # 700 rows run on the pool, in several chunks
    times, prices = random_case(rng, 700, ordered, 400)
    for w in (0.0, 0.3, 2.0):
        for d in ("ignore", "pos", "neg"):
            assert same(fn(times, prices, w, d), ref(times, prices, w, d)), (w, d)


def trending_case(rng, n, base):
    """Ordered times and tick-grid prices in runs that set many new highs and lows, with
    repeated prices, gaps in prices and, for base 0, zero and negative prices."""
    steps = np.repeat(rng.choice([-2, -1, 0, 1, 2], n // 40 + 1), 40)[:n]
    ticks = steps + rng.choice([-1, 0, 0, 1], n)
    prices = (base + np.cumsum(ticks)) * 0.25
    times = np.cumsum(rng.integers(0, 3, n)).astype(np.float64) * 1e7
    special = rng.random(n)
    prices[special < 0.02] = NAN
    prices[(special >= 0.02) & (special < 0.03)] = -math.inf
    return times, prices


@pytest.mark.parametrize("base", [400, 0])
@pytest.mark.parametrize("fn, ref", [(extreme, ref_extreme), (energy, ref_energy)])
def test_long_windows_against_the_rule(fn, ref, base):
    # windows of about a hundred rows reach across the chunks the pool runs
    times, prices = trending_case(np.random.default_rng(11 + base), 1200, base)
    for w in (1.0, 3.0):
        for d in ("ignore", "pos", "neg"):
            assert same(fn(times, prices, w, d), ref(times, prices, w, d)), (w, d)


def test_extreme_magnitudes_zero_and_negative_prices():
    t = np.arange(6) * SEC
    for p in ([1e-310, 3e-310, 2e-310, 5e-310, 1e-310, 4e-310],
              [1e300, 1.7e308, -1.7e308, 1e308, 5.0, 1e-300],
              [-5.0, -4.0, -6.0, -5.5, -3.0, 0.0],
              [0.0, 1.0, -1.0, 0.0, -0.0, 2.0]):
        p = np.array(p)
        for d in ("ignore", "pos", "neg"):
            assert same(extreme(t, p, 3.0, d), ref_extreme(t, p, 3.0, d)), (p, d)
            assert same(energy(t, p, 3.0, d), ref_energy(t, p, 3.0, d)), (p, d)


def test_strided_arrays_are_read_in_place():
    times = np.repeat(T4, 2)[::2]
    prices = np.repeat(P4[::-1], 3)[::-3]
    assert same(extreme(times, prices, 5.0), [1.0, 1.0, 1.0, 5.0])


def test_prices_shorter_than_times_refused():
    with pytest.raises(ValueError, match="prices"):
        extreme(T4, P4[:3])
    with pytest.raises(ValueError, match="prices"):
        energy(np.arange(1000.0), np.arange(999.0))
    assert same(extreme(T4, np.append(P4, NAN)), [1.0, 1.0, 1.0, 5.0])  # longer is fine


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(time_window=None), "argument 'time_window'"),
        (dict(direction=None), "argument 'direction'"),
        (dict(direction=1), "argument 'direction'"),
        (dict(time_window="5"), "argument 'time_window'"),
    ],
)
def test_argument_errors(kwargs, message):
    for fn in (extreme, energy):
        with pytest.raises(TypeError, match=message):
            fn(T4, P4, **kwargs)
    with pytest.raises(TypeError, match="argument 'prices'"):
        extreme(T4, P4.astype(np.float32))
    with pytest.raises(TypeError, match="argument 'times'"):
        energy([0.0, 1.0], P4)


def test_calls_from_several_threads():
    rng = np.random.default_rng(3)
    cases = [random_case(rng, 1000, True, 300) for _ in range(4)]
    expected = [(ref_extreme(t, p, 1.0, "ignore"), ref_energy(t, p, 1.0, "ignore")) for t, p in cases]
    failures = []

    def work(idx):
        t, p = cases[idx % 4]
        for _ in range(20):
            if not (same(extreme(t, p, 1.0), expected[idx % 4][0])
                    and same(energy(t, p, 1.0), expected[idx % 4][1])):
                failures.append(idx)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []


@pytest.mark.parametrize("cpus", [None, 1, 2])
def test_pool_prints_nothing(cpus):
    if cpus is not None and len(os.sched_getaffinity(0)) < cpus:
        pytest.skip("not enough processors")
    code = (
        "import os, numpy as np, quelvar\n"
        f"cpus = {cpus!r}\n"
        "if cpus: os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])\n"
        "t = np.arange(5000) * 1e8; p = 100 + np.sin(np.arange(5000.0))\n"
        "for _ in range(3): quelvar.find_half_extreme_time(t, p); quelvar.find_half_energy_time(t, p)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0
    assert done.stderr == "" and done.stdout == ""
