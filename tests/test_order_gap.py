import math

import numpy as np
import pytest

import quelvar
from conftest import same

NAN = math.nan
SEC = 1e9
gap = quelvar.calculate_large_order_nearby_small_order_time_gap




def nan_last(values):
    return sorted((v for v in values if not math.isnan(v))) + [v for v in values if math.isnan(v)]


def index(x, rounding, n):
    """rounding(x) as a saturating int64 (NaN gives 0), at most n - 1."""
    if math.isnan(x):
        return 0
    i = rounding(x) if math.isfinite(x) else (2**63 if x > 0 else -(2**63))
    return min(max(-(2**63), min(2**63 - 1, i)), n - 1)


def ref_gap(volumes, times, lq, sq, near, exclude=False, order_type="small", flags=None, flag_filter="ignore"):
    v = volumes.tolist()
    n = len(v)
    s = [t / 1e9 for t in times.tolist()]
    f = flags.tolist() if flags is not None else [0] * n
    ranked = nan_last(v)
    large = ranked[index(n * lq, math.ceil, n)]
    small = ranked[index(n * sq, math.floor, n)]
    if order_type == "mid":
        cand = [small < x < large for x in v]
    elif order_type == "full":
        cand = [x < large for x in v]
    else:
        cand = [x <= small for x in v]
    walk = near if near >= 2 else 1
    count = near % 2**64
    out = [NAN] * n
    for i in range(n):
        if not v[i] >= large:
            continue

        def admitted(j, d):
            if not cand[j]:
                return False
            if flag_filter == "same" and f[j] != f[i]:
                return False
            if flag_filter == "diff" and f[j] == f[i]:
                return False
            return not (exclude and d == 0)

        gaps = []
        for side in (range(i - 1, -1, -1), range(i + 1, n)):
            got = 0
            for j in side:
                if got == walk:
                    break
                d = s[i] - s[j] if j < i else s[j] - s[i]
                if admitted(j, d):
                    gaps.append(abs(d))
                    got += 1
        m = min(len(gaps), count)
        if m:
            total = 0.0
            for g in nan_last(gaps)[:m]:
                total += g
            out[i] = total / m
    return out


V7 = np.array([1.0, 100.0, 2.0, 3.0, 100.0, 1.0, 2.0])
T7 = np.array([0.0, 1, 2, 3, 4, 6, 7]) * SEC
F7 = np.array([1, 1, 2, 1, 2, 1, 1])


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(near_number=2), [NAN, 1.0, NAN, NAN, 2.0, NAN, NAN]),
        (dict(near_number=1), [NAN, 1.0, NAN, NAN, 2.0, NAN, NAN]),
        (dict(near_number=-3), [NAN, 1.0, NAN, NAN, 2.0, NAN, NAN]),
        (dict(near_number=0), [NAN] * 7),
        (dict(near_number=2**63 - 1), [NAN, 3.25, NAN, NAN, 2.75, NAN, NAN]),
        (dict(near_number=2, order_type="full"), [NAN, 1.0, NAN, NAN, 1.5, NAN, NAN]),
        (dict(near_number=2, order_type="mid"), [NAN, 2.0, NAN, NAN, 1.0, NAN, NAN]),
        (dict(near_number=2, order_type="Mid"), [NAN, 1.0, NAN, NAN, 2.0, NAN, NAN]),
        (dict(near_number=2, flags=F7, flag_filter="same"), [NAN, 3.0, NAN, NAN, 2.0, NAN, NAN]),
        (dict(near_number=2, flags=F7, flag_filter="diff"), [NAN, 1.0, NAN, NAN, 2.5, NAN, NAN]),
        (dict(near_number=2, flags=F7, flag_filter="same\x00"), [NAN, 1.0, NAN, NAN, 2.0, NAN, NAN]),
        (dict(near_number=2, flag_filter="diff"), [NAN] * 7),
        (dict(near_number=2, flags=None, flag_filter="same"), [NAN, 1.0, NAN, NAN, 2.0, NAN, NAN]),
    ],
)
def test_seven_trades(kwargs, expected):
    near = kwargs.pop("near_number")
    assert same(gap(V7, T7, 0.8, 0.5, near, **kwargs), expected)
    assert same(ref_gap(V7, T7, 0.8, 0.5, near, **kwargs), expected)


def test_same_time():
    v = np.array([100.0, 1.0, 1.0])
    t = np.array([0.0, 0.0, 1.0]) * SEC
    assert same(gap(v, t, 0.5, 0.5, 2), [0.5, NAN, NAN])
    assert same(gap(v, t, 0.5, 0.5, 2, True), [1.0, NAN, NAN])
    assert same(gap(volumes=v, exchtimes=t, large_quantile=0.5, small_quantile=0.5, near_number=2,
                    exclude_same_time=True, flags=None), [1.0, NAN, NAN])


@pytest.mark.parametrize(
    "lq, sq, expected",
    [
        (2.0, 0.0, [NAN, NAN, 2.0]),
        (NAN, NAN, [NAN, 1.0, 2.0]),  # every row large, row 0 also the only candidate
        (math.inf, -0.0, [NAN, NAN, 2.0]),
        (-0.3, 0.0, [NAN, 1.0, 2.0]),  # ceil(-0.9) is 0
    ],
)
def test_quantiles_outside_the_unit_range(lq, sq, expected):
    v = np.array([1.0, 5.0, 9.0])
    t = np.array([0.0, 1.0, 2.0]) * SEC
    assert same(gap(v, t, lq, sq, 3), expected)


@pytest.mark.parametrize("lq, sq", [(-1 / 3, 0.0), (-math.inf, 0.5), (0.5, -1e-300), (0.5, -math.inf)])
def test_negative_threshold_index_refused(lq, sq):
    v = np.array([1.0, 5.0, 9.0])
    with pytest.raises(ValueError, match="quantile"):
        gap(v, v, lq, sq, 3)


def test_length_checks():
    v = np.array([1.0, 2.0])
    with pytest.raises(ValueError) as e:
        gap(v, np.array([1.0]), 0.5, 0.5, 1)
    assert str(e.value) == "volumes和exchtimes的长度必须一致"
    with pytest.raises(ValueError) as e:
        gap(v, v, 0.5, 0.5, 1, flags=np.array([1, 2, 3]))
    assert str(e.value) == "flags的长度必须与volumes和exchtimes一致"
    # the exchtimes check comes first, and an empty volumes makes neither check
    with pytest.raises(ValueError, match="exchtimes"):
        gap(v, np.array([1.0]), -5.0, -5.0, 1, flags=np.array([1]))
    assert gap(np.array([]), np.array([1.0]), 0.5, 0.5, 1, flags=np.array([1, 2])) == []


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0.5, 0.5, 1.5), {}, "argument 'near_number'"),
        ((0.5, 0.5, 1), dict(exclude_same_time=1), "argument 'exclude_same_time'"),
        ((0.5, 0.5, 1), dict(exclude_same_time=None), "argument 'exclude_same_time'"),
        ((0.5, 0.5, 1), dict(order_type=None), "argument 'order_type'"),
        ((0.5, 0.5, 1), dict(flag_filter=None), "argument 'flag_filter'"),
        ((0.5, 0.5, 1), dict(flags=np.array([1.0, 2.0])), "argument 'flags'"),
        (("x", 0.5, 1), {}, "argument 'large_quantile'"),
    ],
)
def test_argument_errors(args, kwargs, message):
    v = np.array([1.0, 2.0])
    with pytest.raises(TypeError, match=message):
        gap(v, v, *args, **kwargs)


def test_near_number_beyond_int64():
    v = np.array([1.0, 2.0])
    with pytest.raises(OverflowError):
        gap(v, v, 0.5, 0.5, 2**63)


def test_nan_volumes_sort_last():
    # ranked: 1, 2, 3, nan, nan -> large threshold index min(ceil(5 * 0.7), 4) = 4 is NaN:
    # no row is large
    v = np.array([3.0, NAN, 1.0, NAN, 2.0])
    t = np.arange(5) * SEC
    assert same(gap(v, t, 0.7, 0.2, 2), [NAN] * 5)
    # L = ranked[2] = 3.0, S = ranked[1] = 2.0; NaN volumes are neither large nor candidates
    assert same(gap(v, t, 0.4, 0.2, 2), [3.0, NAN, NAN, NAN, NAN])


@pytest.mark.parametrize("seed", range(4))
def test_random_tables_against_the_rule(seed):
    rng = np.random.default_rng(seed)
    n = 300
    v = rng.choice([1.0, 2.0, 3.0, 5.0, 50.0, 100.0], n)
    v[rng.random(n) < 0.03] = NAN
    t = np.sort(rng.integers(0, 100, n)).astype(np.float64) * 1e8
    t[rng.random(n) < 0.02] = NAN
    flags = rng.choice([66, 83], n)
    for near in (3, 1, 0, -1):
        for order_type in ("small", "mid", "full"):
            for flag_filter in ("ignore", "same", "diff"):
                for exclude in (False, True):
                    args = (v, t, 0.9, 0.3, near, exclude, order_type, flags, flag_filter)
                    assert same(gap(*args), ref_gap(*args)), args


def test_strided_inputs():
    v = np.repeat(V7, 2)[::2]
    t = np.repeat(T7, 3)[::3]
    f = np.repeat(F7, 2)[::2]
    assert same(gap(v, t, 0.8, 0.5, 2, flags=f, flag_filter="diff"), [NAN, 1.0, NAN, NAN, 2.5, NAN, NAN])
