"""Follow-volume sums, follow groups and local peaks over tick arrays."""
import math

import numpy as np
import pytest

import quelvar
from conftest import same

TOL = 1e-10
NAN = float("nan")
INF = float("inf")


# ---------------------------------------------------------------- reference, from the definition

def window_rows(s, i, w):
    k = i + 1
    while k < len(s) and not (s[k] - s[i] > w):
        yield k
        k += 1


def follows(p, v, f, k, i):
    return abs(p[k] - p[i]) < TOL and abs(v[k] - v[i]) < TOL and (f is None or f[k] == f[i])


def ref_peaks(t, p, w):
    s = [x / 1e9 for x in t]
    return [not any(p[k] > p[i] for k in window_rows(s, i, w)) for i in range(len(s))]


def ref_sums(t, p, v, f, w):
    s = [x / 1e9 for x in t]
    out = []
    for i in range(len(s)):
        total = v[i]
        for k in window_rows(s, i, w):
            if follows(p, v, f, k, i):
                total = total + v[k]
        out.append(total)
    return out


def ref_groups(t, p, v, f, w):
    s = [x / 1e9 for x in t]
    groups, c = [0] * len(s), 0
    for j in range(len(s)):
        if groups[j]:
            continue
        found = False
        for k in [j, *window_rows(s, j, w)]:
            if follows(p, v, f, k, j):
                if not found:
                    c, found = c + 1, True
                groups[k] = c
    return groups


def call_all(t, p, v, f, w):
    """Every function on one series, flag variants included."""
    return {
        "peaks": quelvar.find_local_peaks_within_window(t, p, w),
        "sums": quelvar.find_follow_volume_sum_same_price(t, p, v, w),
        "sums_flag": quelvar.find_follow_volume_sum_same_price_and_flag(t, p, v, f, w),
        "groups": quelvar.mark_follow_groups(t, p, v, w),
        "groups_flag": quelvar.mark_follow_groups_with_flag(t, p, v, f, w),
    }


def call_ref(t, p, v, f, w):
    t, p, v, f = (list(map(float, t)), list(map(float, p)), list(map(float, v)),
                  [int(x) for x in f])
    return {
        "peaks": ref_peaks(t, p, w),
        "sums": ref_sums(t, p, v, None, w),
        "sums_flag": ref_sums(t, p, v, f, w),
        "groups": ref_groups(t, p, v, None, w),
        "groups_flag": ref_groups(t, p, v, f, w),
    }




def arrays(t, p, v, f=None):
    f = [1] * len(t) if f is None else f
    return (np.array(t, dtype=np.float64), np.array(p, dtype=np.float64),
            np.array(v, dtype=np.float64), np.array(f, dtype=np.int64))


# ---------------------------------------------------------------- the documented examples

MS = 1_000_000  # nanoseconds per millisecond

# (t, p, v, flags): sums [10, 5, 6, 5]; with flags 1, 2, 1, 1: sums [5, 5, 6, 5], groups [1, 2, 3, 4]
EXAMPLE = arrays([0, 50 * MS, 80 * MS, 200 * MS], [10, 10, 10, 10], [5, 5, 6, 5], [1, 2, 1, 1])


def test_example_sums_and_groups():
    t, p, v, f = EXAMPLE
    assert quelvar.find_follow_volume_sum_same_price(t, p, v) == [10.0, 5.0, 6.0, 5.0]
    assert quelvar.mark_follow_groups(t, p, v) == [1, 1, 2, 3]
    assert quelvar.find_follow_volume_sum_same_price_and_flag(t, p, v, f) == [5.0, 5.0, 6.0, 5.0]
    assert quelvar.mark_follow_groups_with_flag(t, p, v, f) == [1, 2, 3, 4]


@pytest.mark.parametrize("times, expected", [
    ([0, 100_000_000], [10.0, 5.0]),                # 0.1 - 0.0 = 0.1: inside
    ([1_000_000_000, 1_100_000_000], [5.0, 5.0]),   # 1.1 - 1.0 = 0.10000000000000009: outside
])
def test_window_boundary(times, expected):
    t, p, v, _ = arrays(times, [10, 10], [5, 5])
    assert quelvar.find_follow_volume_sum_same_price(t, p, v, 0.1) == expected


@pytest.mark.parametrize("prices, volumes, matched", [
    ([10.0, 10.0 + 1e-11], [5, 5], True),
    ([1.0, 1.0000000001], [5, 5], False),           # difference 1.000000082740371e-10
    ([10.0, 10.0], [5.0, 5.0 + 1e-11], True),
    ([10.0, 10.0], [5.0, 5.0 + 2e-10], False),
    ([1e-300, -1e-300], [5, 5], True),              # absolute, not relative
])
def test_tolerance(prices, volumes, matched):
    t, p, v, _ = arrays([0, 0], prices, volumes)
    expected = [v[0] + v[1] if matched else v[0], v[1]]
    assert quelvar.find_follow_volume_sum_same_price(t, p, v) == expected
    assert quelvar.mark_follow_groups(t, p, v) == ([1, 1] if matched else [1, 2])


@pytest.mark.parametrize("column", ["prices", "volumes"])
def test_tolerance_is_strict_in_every_lane(column):
    """Rows exactly 1e-10 away never match, wherever they fall in a 64-row vector step."""
    n = 200
    apart = [1, 2, 3, 4, 63, 64, 65, 66, 130, n - 1]
    offset = np.zeros(n)
    offset[apart] = TOL
    prices = np.full(n, 10.0) if column == "volumes" else offset
    volumes = offset if column == "volumes" else np.full(n, 5.0)
    t, p, v, _ = arrays(np.zeros(n), prices, volumes)
    sums = quelvar.find_follow_volume_sum_same_price(t, p, v)
    assert sums[0] == float(np.sum(v[offset == 0]))
    assert quelvar.mark_follow_groups(t, p, v) == [2 if d else 1 for d in offset]


def test_sums_keep_the_sign_of_zero():
    t, p, v, _ = arrays([0, 0, 0], [1, 2, 3], [-0.0, 0.0, -0.0])
    sums = quelvar.find_follow_volume_sum_same_price(t, p, v)
    assert [math.copysign(1.0, x) for x in sums] == [-1.0, 1.0, -1.0]


def test_renumbering_when_matches_are_not_transitive():
    t, p, v, _ = arrays([0, 0, 0], [0.0, 1.2e-10, 0.6e-10], [5, 5, 5])
    assert quelvar.mark_follow_groups(t, p, v) == [1, 2, 2]


@pytest.mark.parametrize("bad", [NAN, INF, -INF])
def test_non_finite_price_or_volume_matches_nothing(bad):
    for p, v in (([10, bad, 10], [5, 5, 5]), ([10, 10, 10], [5, bad, 5])):
        t, p, v, f = arrays([0, 10 * MS, 20 * MS], p, v)
        got = call_all(t, p, v, f, 0.1)
        assert same(got["sums"], [10.0, float(v[1]), 5.0])
        assert got["groups"] == [1, 0, 1] and got["groups_flag"] == [1, 0, 1]
    # a NaN price is never exceeded, and never exceeds
    t, p, _, _ = arrays([0, 10 * MS, 20 * MS], [NAN, 99, 1], [5] * 3)
    assert quelvar.find_local_peaks_within_window(t, p, 1.0) == [True, True, True]
    t, p, _, _ = arrays([0, 10 * MS, 20 * MS], [1, NAN, 2], [5] * 3)
    assert quelvar.find_local_peaks_within_window(t, p, 1.0) == [False, True, True]


def test_peaks_equal_prices_and_window_end():
    t, p, _, _ = arrays([0, 50 * MS, 100 * MS, 101 * MS], [10, 10, 9, 11], [1] * 4)
    # row 0: an equal later price keeps it a peak, and the higher one is just past its window
    assert quelvar.find_local_peaks_within_window(t, p, 0.1) == [True, False, False, True]


def test_times_out_of_order():
    t, p, _, _ = arrays([0, 5_000_000_000, 0], [1, 0, 2], [1] * 3)
    assert quelvar.find_local_peaks_within_window(t, p, 1.0) == [True, False, True]


def test_nan_and_negative_windows():
    t, p, v, f = arrays([0, 1e9, 2e9, 3e9], [10, 11, 10, 10], [5, 5, 5, 5])
    nan = call_all(t, p, v, f, NAN)
    assert nan["sums"] == [15.0, 5.0, 10.0, 5.0] and nan["groups"] == [1, 2, 1, 1]
    assert nan["peaks"] == [False, True, True, True]
    neg = call_all(t, p, v, f, -0.5)
    assert neg["sums"] == [5.0] * 4 and neg["groups"] == [1, 2, 3, 4]
    assert neg["peaks"] == [True] * 4


@pytest.mark.parametrize("p0, v0, group", [(10.0, 5.0, 1), (NAN, 5.0, 0), (10.0, INF, 0)])
def test_one_row(p0, v0, group):
    t, p, v, f = arrays([7], [p0], [v0])
    got = call_all(t, p, v, f, 0.1)
    assert got["peaks"] == [True] and same(got["sums"], [v0])
    assert got["groups"] == [group] and got["groups_flag"] == [group]


def test_empty_times_ignore_other_arrays():
    t = np.array([], dtype=np.float64)
    p, v, _, f = arrays([0, 0], [1, 2], [3, 4])
    assert call_all(t, p, v, f, 0.1) == dict.fromkeys(call_all(t, t, t, f, 0.1), [])


# ---------------------------------------------------------------- against the definition

def random_series(rng, n, times_kind):
    """Prices and volumes that meet, miss and straddle the tolerance, some NaN or infinite."""
    p = rng.choice([10.0, 10.01, 10.02, 0.0], size=n) + rng.choice(
        [0.0, 0.0, 0.0, 4e-11, -4e-11, 1.5e-10], size=n)
    v = rng.choice([100.0, 200.0, 300.0], size=n) + rng.choice([0.0, 0.0, 6e-11], size=n)
    p[rng.random(n) < 0.01] = NAN
    p[rng.random(n) < 0.01] = INF
    v[rng.random(n) < 0.01] = NAN
    t = (np.cumsum(rng.choice([0, 0, 1, 3, 20], size=n)) * (5 * MS)).astype(np.float64)
    if times_kind == "shuffled":
        t = rng.permutation(t)
    if times_kind != "ordered":
        t[rng.random(n) < 0.02] = NAN
    f = rng.choice([66, 83], size=n).astype(np.int64)
    return t, p, v, f


def assert_same_results(got, expected):
    for key in expected:
        assert same(got[key], expected[key]), key


@pytest.mark.parametrize("times_kind", ["ordered", "nan_times", "shuffled"])
@pytest.mark.parametrize("window", [0.05, 1.0, INF, NAN, -1.0])
def test_random_series_match_the_definition(times_kind, window):
    # 600 rows and windows up to the whole series: several 64-row steps and the last rows.
    t, p, v, f = random_series(np.random.default_rng(7), 600, times_kind)
    assert_same_results(call_all(t, p, v, f, window), call_ref(t, p, v, f, window))


def test_strided_and_reversed_arrays_read_the_same_rows():
    t, p, v, f = random_series(np.random.default_rng(11), 500, "ordered")
    expected = call_ref(t, p, v, f, 1.0)

    def strided(a):
        out = np.zeros(2 * len(a), dtype=a.dtype)
        out[::2] = a
        return out[::2]

    def reversed_view(a):
        return a[::-1].copy()[::-1]

    for view in (strided, reversed_view):
        assert_same_results(call_all(view(t), view(p), view(v), view(f), 1.0), expected)


def test_tick_grid_prices_with_long_windows():
    rng = np.random.default_rng(3)
    n = 2000
    t = np.cumsum(rng.integers(0, 3, size=n)) * 1e6
    p = np.round(10 + np.cumsum(rng.choice([-0.01, 0, 0.01], size=n)), 2)
    v = rng.choice([100.0, 200.0], size=n)
    f = rng.choice([66, 83], size=n).astype(np.int64)
    for window in (0.003, 0.2):
        assert_same_results(call_all(t, p, v, f, window), call_ref(t, p, v, f, window))


# ---------------------------------------------------------------- argument errors

FLOATS = np.zeros(3)
INTS = np.zeros(3, dtype=np.int64)


@pytest.mark.parametrize("call, name", [
    (lambda: quelvar.find_local_peaks_within_window([0.0], FLOATS, 0.1), "times"),
    (lambda: quelvar.find_local_peaks_within_window(FLOATS, INTS, 0.1), "prices"),
    (lambda: quelvar.find_local_peaks_within_window(FLOATS, FLOATS, None), "window"),
    (lambda: quelvar.find_local_peaks_within_window(FLOATS, FLOATS, "0.1"), "window"),
    (lambda: quelvar.find_follow_volume_sum_same_price(INTS, FLOATS, FLOATS), "times"),
    (lambda: quelvar.find_follow_volume_sum_same_price(FLOATS, FLOATS, np.zeros((3, 1))), "volumes"),
    (lambda: quelvar.find_follow_volume_sum_same_price(FLOATS, FLOATS, FLOATS, None), "time_window"),
    (lambda: quelvar.find_follow_volume_sum_same_price_and_flag(FLOATS, FLOATS, FLOATS, FLOATS),
     "flags"),
    (lambda: quelvar.find_follow_volume_sum_same_price_and_flag(
        FLOATS, FLOATS, FLOATS, INTS.astype(np.int32)), "flags"),
    (lambda: quelvar.mark_follow_groups(FLOATS, FLOATS.astype(np.float32), FLOATS), "prices"),
    (lambda: quelvar.mark_follow_groups_with_flag(FLOATS, FLOATS, FLOATS, None), "flags"),
    (lambda: quelvar.mark_follow_groups_with_flag(FLOATS, FLOATS, FLOATS, INTS, None),
     "time_window"),
])
def test_wrong_types_are_refused(call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call()


def test_defaults_and_keywords():
    t, p, v, f = EXAMPLE
    assert (quelvar.mark_follow_groups(times=t, prices=p, volumes=v, time_window=0.1)
            == quelvar.mark_follow_groups(t, p, v))
    assert (quelvar.find_follow_volume_sum_same_price_and_flag(t, p, v, flags=f, time_window=1.0)
            == [10.0, 5.0, 6.0, 5.0])
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'flags'"):
        quelvar.mark_follow_groups_with_flag(t, p, v)


SHORT = np.zeros(2)


@pytest.mark.parametrize("call, name", [
    (lambda: quelvar.find_local_peaks_within_window(FLOATS, SHORT, 0.1), "prices"),
    (lambda: quelvar.find_follow_volume_sum_same_price(FLOATS, SHORT, FLOATS), "prices"),
    (lambda: quelvar.find_follow_volume_sum_same_price(FLOATS, FLOATS, SHORT), "volumes"),
    (lambda: quelvar.find_follow_volume_sum_same_price_and_flag(FLOATS, FLOATS, FLOATS, INTS[:1]),
     "flags"),
    (lambda: quelvar.mark_follow_groups(FLOATS, FLOATS, SHORT[:0]), "volumes"),
    (lambda: quelvar.mark_follow_groups_with_flag(FLOATS, SHORT, FLOATS, INTS[:2]), "prices"),
])
def test_short_arrays_are_refused(call, name):
    with pytest.raises(ValueError, match=f"^{name} "):
        call()
    # the borrows were released: the same arrays work again
    assert quelvar.find_follow_volume_sum_same_price(FLOATS, FLOATS, FLOATS) == [0.0, 0.0, 0.0]


def test_longer_arrays_are_read_up_to_times():
    t, p, v, f = arrays([0, 0, 0], [1, 1, 1], [2, 2, 2])
    assert quelvar.find_follow_volume_sum_same_price(t[:2], p, v) == [4.0, 2.0]
    assert quelvar.mark_follow_groups_with_flag(t[:1], p, v, f) == [1]
