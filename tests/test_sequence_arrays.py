"""identify_segments, find_max_range_product and compute_max_eigenvalue."""
import math

import numpy as np
import pytest

import quelvar
from conftest import layout_views, same

nan, inf = math.nan, math.inf






# ---------------------------------------------------------------- identify_segments

@pytest.mark.parametrize("arr, expected", [
    ([1.0, 1.0, 2.0, 2.0, 2.0, 1.0], [1, 1, 2, 2, 2, 3]),
    ([7.0], [1]),
    ([], []),
    ([nan, nan, 1.0, 1.0], [1, 2, 3, 3]),
    ([1.0, nan, 1.0], [1, 2, 3]),
    ([0.0, -0.0], [1, 1]),
    ([inf, inf, -inf, -inf], [1, 1, 2, 2]),
])
def test_identify_segments(arr, expected):
    for view in layout_views(arr):
        out = quelvar.identify_segments(view)
        assert out.dtype == np.int32 and out.ndim == 1
        assert out.tolist() == expected


def test_identify_segments_matches_the_numpy_idiom():
    rng = np.random.default_rng(5)
    a = rng.integers(0, 3, 10_001).astype(np.float64)
    a[rng.random(a.size) < 0.05] = nan
    for view in (a, a[::-1], a[1::7]):
        expected = np.cumsum(np.r_[1, view[1:] != view[:-1]])
        np.testing.assert_array_equal(quelvar.identify_segments(view), expected)


# ---------------------------------------------------------------- find_max_range_product

def min2(p, q):
    if math.isnan(p):
        return q
    if math.isnan(q):
        return p
    if p == q:
        return p if math.copysign(1, p) < 0 else q
    return min(p, q)


def range_product_steps(a):
    """The two-pointer scan and the adjacent scan, step by step."""
    n = len(a)
    if n < 2:
        return 0, 0, 0.0
    best, x, y = -inf, 0, 0
    l, r = 0, n - 1
    while l < r:
        v = (r - l) * min2(a[l], a[r])
        if v > best:
            best, x, y = v, l, r
        if a[r] > a[l]:
            l += 1
        else:
            r -= 1
    for i in range(1, n):
        v = min2(a[i - 1], a[i])
        if v > best:
            best, x, y = v, i - 1, i
    return x, y, best


@pytest.mark.parametrize("arr, expected", [
    ([4.0, 2.0, 1.0, 3.0], (0, 3, 9.0)),
    ([1.0, 1.0], (0, 1, 1.0)),
    ([5.0], (0, 0, 0.0)),
    ([], (0, 0, 0.0)),
    ([nan, nan], (0, 0, -inf)),
    ([nan, 2.0, nan], (0, 1, 2.0)),
    ([-1.0, -2.0, -3.0], (0, 1, -2.0)),
    ([-3.0, 2.0, -5.0, -2.0], (0, 1, -3.0)),
    ([-1.0, -5.0, -1.0, -4.0, -4.0, 0.0], (2, 5, -3.0)),
    # -0.0 is the smaller zero, whichever side it is on
    ([0.0, -0.0], (0, 1, -0.0)),
    ([-0.0, 0.0], (0, 1, -0.0)),
    ([inf, inf], (0, 1, inf)),
])
def test_find_max_range_product(arr, expected):
    for view in layout_views(arr):
        x, y, value = quelvar.find_max_range_product(view)
        assert type(x) is int and type(y) is int and type(value) is float
        assert (x, y) == expected[:2] and same(value, expected[2])


def random_arrays():
    rng = np.random.default_rng(11)
    for n in [2, 3, 4, 5, 7, 8, 9, 16, 33, 200, 1001]:
        yield rng.random(n)
        yield rng.integers(0, 4, n).astype(np.float64)  # ties everywhere
        yield rng.integers(-3, 4, n).astype(np.float64)
        yield np.sort(rng.random(n))
        yield np.sort(rng.random(n))[::-1].copy()
        yield np.abs(np.sin(np.arange(n) / 3.0))  # the scan turns round often
        special = rng.integers(0, 50, n).astype(np.float64)
        special[rng.random(n) < 0.2] = nan
        special[rng.random(n) < 0.05] = inf
        special[rng.random(n) < 0.05] = -inf
        yield special


@pytest.mark.parametrize("a", list(random_arrays()), ids=lambda a: f"n{len(a)}")
def test_find_max_range_product_follows_the_steps(a):
    expected = range_product_steps(a.tolist())
    for view in layout_views(a):
        x, y, value = quelvar.find_max_range_product(view)
        assert (x, y) == expected[:2] and same(value, expected[2])


def test_find_max_range_product_follows_the_steps_on_many_short_arrays():
    # short arrays of few distinct values: ties, NaN and infinities meet the scan's turns
    rng = np.random.default_rng(2)
    pool = np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, nan, inf, -inf, -1.0])
    for _ in range(3000):
        a = rng.choice(pool[: rng.integers(3, len(pool) + 1)], rng.integers(2, 40))
        expected = range_product_steps(a.tolist())
        x, y, value = quelvar.find_max_range_product(a)
        assert (x, y) == expected[:2] and same(value, expected[2]), a.tolist()


def test_find_max_range_product_is_the_maximum_without_negatives_or_nan():
    rng = np.random.default_rng(3)
    for n in [2, 5, 17, 60]:
        a = rng.integers(0, 20, n).astype(np.float64)
        i, j = np.triu_indices(n, 1)
        _, _, value = quelvar.find_max_range_product(a)
        assert value == np.max((j - i) * np.minimum(a[i], a[j]))


# ---------------------------------------------------------------- compute_max_eigenvalue

def power_iteration_steps(a):
    n = a.shape[0]
    v = np.full(n, 1.0 / math.sqrt(n)) if n else np.zeros(0)
    lam = v @ (a @ v)
    for r in range(1, 31):
        w = a @ v
        norm = math.sqrt(w @ w)
        if norm < 1e-5:
            break
        w = w / norm
        nxt = w @ (a @ w)
        v = w
        if r == 30 or abs(nxt - lam) < abs(nxt) * 1e-4:
            lam = nxt
            break
        lam = nxt
    return lam, v


@pytest.mark.parametrize("matrix, value, vector", [
    (np.zeros((0, 0)), 0.0, []),
    ([[3.0]], 3.0, [1.0]),
    ([[-2.0]], -2.0, [-1.0]),
    ([[0.0]], 0.0, [1.0]),
    ([[0.000001]], 0.000001, [1.0]),  # the first norm is already below the threshold
    (np.zeros((4, 4)), 0.0, [0.5] * 4),
    (np.zeros((3, 3)), 0.0, [1.0 / math.sqrt(3)] * 3),
])
def test_compute_max_eigenvalue_exact_cases(matrix, value, vector):
    got, vec = quelvar.compute_max_eigenvalue(np.asarray(matrix, dtype=np.float64))
    assert type(got) is float and got == value
    assert vec.dtype == np.float64 and vec.ndim == 1
    assert vec.tolist() == vector


def test_compute_max_eigenvalue_stops_when_the_estimate_settles():
    value, vec = quelvar.compute_max_eigenvalue(np.array([[4.0, -1.0], [-1.0, 3.0]]))
    # ten rounds, short of the true (7 + sqrt(5)) / 2
    assert value == pytest.approx(4.6179627090762825, rel=1e-13)
    assert abs(value - (7 + math.sqrt(5)) / 2) > 5e-5
    np.testing.assert_allclose(vec, [0.853606, -0.520920], atol=1e-6)


def test_compute_max_eigenvalue_runs_all_rounds_when_the_estimate_stays_zero():
    value, vec = quelvar.compute_max_eigenvalue(np.array([[1.0, 0.0], [0.0, -1.0]]))
    assert value == 0.0
    assert abs(vec[0]) == pytest.approx(abs(vec[1]), rel=1e-15)
    assert vec @ vec == pytest.approx(1.0, rel=1e-15)


def test_compute_max_eigenvalue_nan_flows_through():
    m = np.eye(3)
    m[1, 2] = nan
    value, vec = quelvar.compute_max_eigenvalue(m)
    assert math.isnan(value) and np.isnan(vec).all()


def matrix_layout_views(m):
    """The same logical matrix in C order, Fortran order, strided, reversed and broadcast."""
    n = m.shape[0]
    big = np.zeros((2 * n, 3 * n))
    big[::2, ::3] = m
    return {
        "c": m,
        "fortran": np.asfortranarray(m),
        "strided": big[::2, ::3],
        "reversed": m[::-1, ::-1].copy()[::-1, ::-1],
        "reversed-rows": m[::-1].copy()[::-1],
    }


@pytest.mark.parametrize("seed, n", [(1, 5), (2, 40), (3, 64), (4, 101)])
def test_compute_max_eigenvalue_follows_the_steps_in_every_layout(seed, n):
    rng = np.random.default_rng(seed)
    m = rng.standard_normal((n, n))
    m = m + m.T  # close eigenvalues: many rounds
    exp_value, exp_vec = power_iteration_steps(m)
    for name, view in matrix_layout_views(m).items():
        value, vec = quelvar.compute_max_eigenvalue(view)
        assert value == pytest.approx(exp_value, rel=1e-9), name
        np.testing.assert_allclose(vec, exp_vec, rtol=1e-7, atol=1e-9, err_msg=name)
        assert vec @ vec == pytest.approx(1.0, rel=1e-14)


def test_compute_max_eigenvalue_of_a_broadcast_matrix():
    row = np.arange(1.0, 5.0)
    value, vec = quelvar.compute_max_eigenvalue(np.broadcast_to(row, (4, 4)))
    exp_value, exp_vec = power_iteration_steps(np.tile(row, (4, 1)))
    assert value == pytest.approx(exp_value, rel=1e-12)
    np.testing.assert_allclose(vec, exp_vec, rtol=1e-12)


@pytest.mark.parametrize("shape", [(2, 3), (3, 2), (0, 3), (1, 0)])
def test_compute_max_eigenvalue_refuses_non_square(shape):
    m = np.ones(shape)
    with pytest.raises(ValueError) as info:
        quelvar.compute_max_eigenvalue(m)
    assert str(info.value) == "输入必须是方阵"
    # the module stays usable
    assert quelvar.compute_max_eigenvalue(np.ones((2, 2)))[0] == pytest.approx(2.0)


# ---------------------------------------------------------------- argument errors

@pytest.mark.parametrize("func, arg, message", [
    (quelvar.identify_segments, np.zeros(3, dtype=np.float32),
     "argument 'arr': type mismatch:\n from=float32, to=float64"),
    (quelvar.identify_segments, np.zeros(3, dtype=np.int64),
     "argument 'arr': type mismatch:\n from=int64, to=float64"),
    (quelvar.find_max_range_product, np.zeros((2, 2)),
     "argument 'arr': dimensionality mismatch:\n from=2, to=1"),
    (quelvar.find_max_range_product, np.float64(1.0), None),
    (quelvar.identify_segments, [1.0, 2.0], "argument 'arr': 'list' object cannot be converted to '"),
    (quelvar.identify_segments, None, "argument 'arr': 'NoneType' object cannot be converted to '"),
    (quelvar.compute_max_eigenvalue, np.zeros(4),
     "argument 'matrix': dimensionality mismatch:\n from=1, to=2"),
    (quelvar.compute_max_eigenvalue, np.zeros((2, 2, 2)),
     "argument 'matrix': dimensionality mismatch:\n from=3, to=2"),
    (quelvar.compute_max_eigenvalue, np.zeros((2, 2), dtype=np.int32),
     "argument 'matrix': type mismatch:\n from=int32, to=float64"),
    (quelvar.compute_max_eigenvalue, [[1.0]], "argument 'matrix': 'list' object cannot be converted to '"),
])
def test_wrong_arguments_are_refused(func, arg, message):
    with pytest.raises(TypeError) as info:
        func(arg)
    if message is not None:
        assert str(info.value).startswith(message)
    else:
        assert str(info.value).startswith("argument 'arr': ")
