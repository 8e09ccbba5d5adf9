"""dataframe_corrwith and the least-squares functions ols, ols_predict and ols_residuals."""
import math
import multiprocessing
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import quelvar
from conftest import same

nan, inf = math.nan, math.inf
EPSILON = 2.220446049250313e-16


def matrix_layouts(a):
    """The same logical matrix row-major, column-major, strided on both axes and reversed
    on both axes."""
    a = np.asarray(a, dtype=np.float64)
    strided = np.full((2 * a.shape[0] + 1, 3 * a.shape[1] + 1), -7.0)
    strided[1::2, 1::3] = a
    return [a, np.asfortranarray(a), strided[1::2, 1::3], a[::-1, ::-1].copy()[::-1, ::-1]]


# ---------------------------------------------------------------- corrwith model

def corrwith_model(x, y, drop_na=True):
    """Pearson correlation per column pair, written out from the rules: NaN rows left out,
    means of the kept pairs, deviations summed in chunks of 32 pairs."""
    rows, cols = x.shape[0], min(x.shape[1], y.shape[1])
    out = []
    for c in range(cols):
        pairs = [(float(x[r, c]), float(y[r, c])) for r in range(rows)]
        pairs = [(a, b) for a, b in pairs if not (math.isnan(a) or math.isnan(b))]
        k = len(pairs)
        if k < 2 or (not drop_na and k < rows):
            out.append(nan)
            continue
        sx = sy = 0.0
        for a, b in pairs:
            sx += a
            sy += b
        mx, my = sx / k, sy / k
        sxy = sxx = syy = 0.0
        for start in range(0, k, 32):
            cxy = cxx = cyy = 0.0
            for a, b in pairs[start:start + 32]:
                dx, dy = a - mx, b - my
                cxy += dy * dx
                cxx += dx * dx
                cyy += dy * dy
            sxy += cxy
            sxx += cxx
            syy += cyy
        if abs(sxx) < EPSILON or abs(syy) < EPSILON:
            out.append(nan)
        else:
            out.append(sxy / (math.sqrt(syy) * math.sqrt(sxx)))
    return np.array(out, dtype=np.float64)


def random_pair(rng, rows, cols, nan_share=0.05, inf_share=0.0):
    x = rng.normal(size=(rows, cols)) * rng.uniform(0.1, 1e3, cols)
    y = 0.4 * x + rng.normal(size=(rows, cols)) * 50
    for m in (x, y):
        m[rng.random(m.shape) < nan_share] = nan
        m[rng.random(m.shape) < inf_share] = inf
    return x, y


# ---------------------------------------------------------------- corrwith examples

col = np.array([1.0, 2.0, 4.0, 3.0, 7.0])


@pytest.mark.parametrize("x, y, drop_na, expected", [
    # identical, negated, constant in either matrix
    (np.c_[col, col, col, 5 + 0 * col], np.c_[col, -col, 0 * col + 2, col], True, [1.0, -1.0, nan, nan]),
    # one NaN: left out, or the column is NaN; the other column is unaffected
    (np.c_[[1.0, 2.0, nan, 4.0], [1.0, 2.0, 3.0, 4.0]], np.c_[[2.0, 4.0, -9.0, 8.0], [1.0, 2.0, 3.0, 4.0]],
     True, [1.0, 1.0]),
    (np.c_[[1.0, 2.0, nan, 4.0], [1.0, 2.0, 3.0, 4.0]], np.c_[[2.0, 4.0, 5.0, 8.0], [1.0, 2.0, 3.0, 4.0]],
     False, [nan, 1.0]),
    # only one row without NaN; exactly two rows
    (np.c_[[1.0, nan, 3.0]], np.c_[[1.0, 2.0, nan]], True, [nan]),
    (np.c_[[1.0, 3.0]], np.c_[[5.0, -1.0]], True, [-1.0]),
    # 0 and 1e-8: the sum of squares 5e-17 counts as constant
    (np.c_[[0.0, 1e-8], [0.0, 1e-7]], np.c_[[1.0, 2.0], [1.0, 2.0]], True, [nan, 1.0]),
    # infinities take part: inf - inf makes the column NaN
    (np.c_[[1.0, inf, 3.0], [1.0, 2.0, 3.0]], np.c_[[1.0, 2.0, 3.0], [3.0, 2.0, 1.0]], True, [nan, -1.0]),
])
def test_corrwith_examples(x, y, drop_na, expected):
    expected = np.asarray(expected, dtype=np.float64)
    for xv, yv in zip(matrix_layouts(x), matrix_layouts(y)[::-1]):
        out = quelvar.dataframe_corrwith(xv, yv, drop_na=drop_na)
        assert out.dtype == np.float64 and out.shape == expected.shape
        np.testing.assert_allclose(out, expected, rtol=1e-15, atol=0)


@pytest.mark.parametrize("shape_x, shape_y, expected", [
    ((4, 3), (4, 5), 3),
    ((4, 5), (4, 3), 3),
    ((0, 3), (0, 4), 3),  # zero rows: all NaN
    ((4, 0), (4, 2), 0),
    ((0, 0), (0, 2), 0),
])
def test_corrwith_result_length(shape_x, shape_y, expected):
    rng = np.random.default_rng(1)
    x, y = rng.normal(size=shape_x), rng.normal(size=shape_y)
    out = quelvar.dataframe_corrwith(x, y)
    assert out.shape == (expected,) and out.dtype == np.float64
    assert same(out, corrwith_model(x, y))
    if shape_x[0] == 0:
        assert np.isnan(out).all()


@pytest.mark.parametrize("rows, cols, nan_share, inf_share", [
    (1, 3, 0.0, 0.0),
    (31, 5, 0.1, 0.0),
    (33, 9, 0.05, 0.0),
    (64, 4, 0.0, 0.0),
    (97, 70, 0.05, 0.01),  # chunks of pairs crossing NaN rows, infinities
    (300, 130, 0.3, 0.0),  # more columns than one block, several slices of rows
])
def test_corrwith_matches_the_model_bit_for_bit(rows, cols, nan_share, inf_share):
    rng = np.random.default_rng(rows * 1000 + cols)
    x, y = random_pair(rng, rows, cols, nan_share, inf_share)
    for drop_na in (True, False):
        expected = corrwith_model(x, y, drop_na)
        for xv, yv in zip(matrix_layouts(x), matrix_layouts(y)):
            assert same(quelvar.dataframe_corrwith(xv, yv, drop_na=drop_na), expected)
        # a wider second matrix, mixed layouts
        wide = np.c_[y, y[:, :3]]
        assert same(quelvar.dataframe_corrwith(np.asfortranarray(x), wide, 0, drop_na), expected)


def test_corrwith_column_blocks_do_not_change_a_column():
    rng = np.random.default_rng(8)
    x, y = random_pair(rng, 500, 150, 0.1)
    full = quelvar.dataframe_corrwith(x, y)
    for c in (0, 63, 64, 149):
        assert same(quelvar.dataframe_corrwith(x[:, c:c + 1], y[:, c:c + 1]), full[c:c + 1])
    assert same(quelvar.dataframe_corrwith(x[:, 5:71], y[:, 5:71]), full[5:71])


# ---------------------------------------------------------------- corrwith arguments

AXIS_TEXT = "当前仅支持按列计算相关系数(axis=0)"
ROWS_TEXT = "两个数据框的行数必须相同"


@pytest.mark.parametrize("axis", [1, -1, True, 2, np.int64(3)])
@pytest.mark.parametrize("rows_y", [4, 5])
def test_corrwith_refuses_other_axes_before_the_row_check(axis, rows_y):
    with pytest.raises(ValueError) as info:
        quelvar.dataframe_corrwith(np.ones((4, 2)), np.ones((rows_y, 2)), axis=axis)
    assert str(info.value) == AXIS_TEXT


@pytest.mark.parametrize("kwargs", [{}, {"axis": 0}, {"axis": False}, {"axis": None}, {"drop_na": None},
                                    {"axis": None, "drop_na": True}])
def test_corrwith_accepted_defaults(kwargs):
    x = np.c_[[1.0, 2.0, nan, 4.0]]
    y = np.c_[[2.0, 4.0, 5.0, 8.0]]
    out = quelvar.dataframe_corrwith(x, y, **kwargs)
    assert same(out, corrwith_model(x, y, drop_na=True)) and not np.isnan(out).any()
    with pytest.raises(ValueError) as info:
        quelvar.dataframe_corrwith(x, y[:3], **kwargs)
    assert str(info.value) == ROWS_TEXT


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((np.ones((2, 2)), np.ones((2, 2))), {"drop_na": 0}, TypeError, "argument 'drop_na'"),
    ((np.ones((2, 2)), np.ones((2, 2))), {"axis": 1.0}, TypeError, "argument 'axis'"),
    ((np.ones((2, 2)), np.ones((2, 2))), {"axis": 2 ** 31}, OverflowError, ""),
    ((np.ones((2, 2)), np.ones((2, 2))), {"axis": -2 ** 31 - 1}, OverflowError, ""),
    (([[1.0, 2.0]], np.ones((1, 2))), {}, TypeError, "argument 'df1'"),
    ((np.ones((2, 2)), np.ones(2)), {}, TypeError, "argument 'df2'"),
    ((np.ones((2, 2)), np.ones((2, 2), dtype=np.float32)), {}, TypeError, "argument 'df2'"),
    ((None, np.ones((2, 2))), {}, TypeError, "argument 'df1'"),
    # a content error waits for the last argument's conversion
    ((np.ones((2, 2)), np.ones((3, 2))), {"axis": 1, "drop_na": 1}, TypeError, "argument 'drop_na'"),
])
def test_corrwith_argument_errors(args, kwargs, error, text):
    with pytest.raises(error) as info:
        quelvar.dataframe_corrwith(*args, **kwargs)
    assert type(info.value) is error
    assert str(info.value).startswith(text)


# ---------------------------------------------------------------- corrwith workers

def test_corrwith_from_several_threads_at_once():
    rng = np.random.default_rng(11)
    inputs = [random_pair(rng, 2000, 37, 0.02) for _ in range(4)]
    expected = [quelvar.dataframe_corrwith(x, y) for x, y in inputs]
    failures = []

    def work(i):
        x, y = inputs[i % 4]
        for _ in range(20):
            if not same(quelvar.dataframe_corrwith(x, y), expected[i % 4]):
                failures.append(i)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


CHILD = """
import sys
import numpy as np
import quelvar
rng = np.random.default_rng(5)
x = rng.normal(size=(3000, 41)); y = x + rng.normal(size=(3000, 41))
x[rng.random(x.shape) < 0.03] = np.nan
sys.stdout.write(quelvar.dataframe_corrwith(x, y).tobytes().hex())
"""


@pytest.mark.parametrize("env", [
    {"QUELVAR_NUM_THREADS": "1"},
    {"QUELVAR_NUM_THREADS": "3"},
    {"QUELVAR_NUM_THREADS": "0", "OMP_NUM_THREADS": "2"},
    {"QUELVAR_NUM_THREADS": "many"},
    {"OMP_NUM_THREADS": "1"},
    {"QUELVAR_CPU_FEATURES": "scalar"},
])
def test_corrwith_result_does_not_depend_on_the_pool_or_the_vector_unit(env):
    env = {**{k: v for k, v in os.environ.items()
              if k not in ("QUELVAR_NUM_THREADS", "OMP_NUM_THREADS", "QUELVAR_CPU_FEATURES")}, **env}
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True,
                         check=True, timeout=60)
    rng = np.random.default_rng(5)
    x = rng.normal(size=(3000, 41))
    y = x + rng.normal(size=(3000, 41))
    x[rng.random(x.shape) < 0.03] = np.nan
    assert out.stdout == quelvar.dataframe_corrwith(x, y).tobytes().hex()
    assert out.stderr == ""  # no warnings from the thread pool either


def corrwith_in_child(queue, x, y):
    queue.put(quelvar.dataframe_corrwith(x, y).tobytes())


def test_corrwith_in_a_forked_child_after_a_call_in_the_parent():
    rng = np.random.default_rng(3)
    x, y = random_pair(rng, 5000, 50, 0.01)
    expected = quelvar.dataframe_corrwith(x, y)  # the parent's pool exists now
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=corrwith_in_child, args=(queue, x, y))
    child.start()
    try:
        result = queue.get(timeout=30)
    finally:
        child.join(timeout=30)
        if child.is_alive():
            child.kill()
    assert child.exitcode == 0
    assert result == expected.tobytes()
    assert same(quelvar.dataframe_corrwith(x, y), expected)  # and the parent still works


# ---------------------------------------------------------------- least squares model

def doolittle_solve(a, b):
    """LU without pivoting, every sum in increasing index order from 0.0."""
    k = len(b)
    L = [[0.0] * k for _ in range(k)]
    U = [[0.0] * k for _ in range(k)]
    for r in range(k):
        for c in range(k):
            s = 0.0
            if c < r:
                for t in range(c):
                    s += L[r][t] * U[t][c]
                L[r][c] = ieee_div(a[r][c] - s, U[c][c])
            else:
                for t in range(r):
                    s += L[r][t] * U[t][c]
                U[r][c] = a[r][c] - s
                if c == r:
                    L[r][r] = 1.0
    z = []
    for r in range(k):
        s = 0.0
        for t in range(r):
            s += L[r][t] * z[t]
        z.append(b[r] - s)
    beta = [0.0] * k
    for r in reversed(range(k)):
        s = 0.0
        for t in range(r + 1, k):
            s += U[r][t] * beta[t]
        beta[r] = ieee_div(z[r] - s, U[r][r])
    return beta


def ieee_div(p, q):
    """p / q with the floating-point rules for a zero divisor (infinity or NaN)."""
    with np.errstate(all="ignore"):
        return float(np.float64(p) / np.float64(q))


def normal_equations(x, y):
    """X'X and X'y of [1 | x], in exact integer arithmetic (inputs are small integers)."""
    n, p = x.shape
    design = [[1] + [int(v) for v in row] for row in x]
    a = [[float(sum(design[i][r] * design[i][c] for i in range(n))) for c in range(p + 1)]
         for r in range(p + 1)]
    b = [float(sum(design[i][r] * int(y[i]) for i in range(n))) for r in range(p + 1)]
    return a, b


# ---------------------------------------------------------------- least squares examples

line_x = np.array([[1.0], [2.0], [3.0]])
line_y = np.array([2.0, 4.0, 6.0])


def test_line_example_in_every_layout():
    for x in matrix_layouts(line_x):
        for y in (line_y, line_y[::-1].copy()[::-1], np.repeat(line_y, 2)[::2]):
            assert same(quelvar.ols(x, y), np.array([0.0, 2.0, 1.0]))
            assert same(quelvar.ols(x, y, calculate_r2=None), np.array([0.0, 2.0, 1.0]))
            assert same(quelvar.ols(x, y, False), np.array([0.0, 2.0]))
            assert same(quelvar.ols_predict(x, y, np.array([[4.0], [5.0]])), np.array([8.0, 10.0]))
            assert same(quelvar.ols_residuals(x, y), np.array([0.0, 0.0, 0.0]))


@pytest.mark.parametrize("x, y, expected", [
    ([[1.0], [2.0], [3.0]], [5.0, 5.0, 5.0], [5.0, 0.0, nan]),  # constant y: R² 0/0
    (np.empty((4, 0)), [1.0, 2.0, 3.0, 6.0], [3.0, 0.0]),  # intercept alone
    (np.empty((3, 0)), [2.0, 2.0, 2.0], [2.0, nan]),
    ([[0.0], [1.0], [2.0], [3.0]], [1.0, 1.0, 1.0, 2.0], doolittle_solve(*normal_equations(
        np.array([[0], [1], [2], [3]]), [1, 1, 1, 2])) + [0.6]),
])
def test_ols_examples(x, y, expected):
    out = quelvar.ols(np.asarray(x, dtype=np.float64), np.array(y))
    assert same(out[:-1], np.array(expected[:-1]))
    np.testing.assert_allclose(out[-1], expected[-1], rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("x", [
    [[1.0], [1.0], [1.0]],  # a constant column repeats the intercept
    [[1.0, 1.0], [1.0, 2.0], [1.0, 3.0]],  # the caller's own column of ones
    [[1.0, 2.0], [2.0, 4.0], [3.0, 6.0]],  # proportional columns
    [[1.0, 2.0], [2.0, 1.0]],  # fewer rows than coefficients
])
def test_singular_designs_give_values_that_are_not_finite(x):
    x = np.array(x)
    y = np.arange(1.0, len(x) + 1.0)
    assert not np.isfinite(quelvar.ols(x, y, False)).all()
    assert not np.isfinite(quelvar.ols_predict(x, y, x)).all()
    assert not np.isfinite(quelvar.ols_residuals(x, y)).all()


@pytest.mark.parametrize("x, y, expected", [
    ([[1.0], [2.0], [nan], [4.0]], [1.0, 2.0, 3.0, nan], [0.0, 0.0, nan, nan]),
    ([[nan], [1.0]], [1.0, nan], [nan, nan]),  # every row holds a NaN
    ([[1.0], [2.0], [3.0]], [2.0, 4.0, 6.0, nan, 99.0], [0.0, 0.0, 0.0]),  # longer y: ignored
    # an infinite value keeps its row, so it reaches the fit (dropped, the rest would fit exactly)
    ([[1.0], [2.0], [3.0], [4.0]], [1.0, 2.0, 3.0, inf], "not finite"),
    ([[1.0, 0.0], [2.0, 5.0], [3.0, nan], [4.0, 1.0], [5.0, 2.0]], [3.0, 4.0, 0.0, 9.0, 11.0], None),
])
def test_ols_residuals_keeps_the_rows_without_nan(x, y, expected):
    x, y = np.array(x), np.array(y)
    out = quelvar.ols_residuals(x, y)
    if expected == "not finite":
        assert not np.isfinite(out).any()
    elif expected is None:  # compare with the fit on the kept rows, placed back at their rows
        keep = ~np.isnan(x).any(axis=1) & ~np.isnan(y[:len(x)])
        e = y[:len(x)][keep] - quelvar.ols_predict(x[keep], y[:len(x)][keep], x[keep])
        expected = np.full(len(x), nan)
        expected[keep] = e
        np.testing.assert_allclose(out, expected, rtol=0, atol=1e-12)
    else:
        assert same(out, np.array(expected))


@pytest.mark.parametrize("y", [np.empty(0), np.array([1.0, nan]), np.ones(5)])
def test_ols_residuals_with_no_rows_is_empty(y):
    assert same(quelvar.ols_residuals(np.empty((0, 2)), y), np.empty(0))


def test_ols_residuals_refuses_a_shorter_y():
    with pytest.raises(ValueError) as info:
        quelvar.ols_residuals(np.ones((3, 1)), np.ones(2))
    assert str(info.value) == "y的长度(2)不能小于x的行数(3)"


def test_empty_y():
    assert same(quelvar.ols(np.empty((0, 2)), np.empty(0), False), np.full(3, nan))
    with pytest.raises(BaseException) as info:
        quelvar.ols(np.empty((0, 2)), np.empty(0))
    assert not isinstance(info.value, Exception)
    assert "empty" in str(info.value)


@pytest.mark.parametrize("call, shapes", [
    (lambda: quelvar.ols(np.ones((3, 1)), np.ones(2)), "(2, 3) and (2, 1)"),
    (lambda: quelvar.ols(np.ones((3, 2)), np.ones(4), False), "(3, 3) and (4, 1)"),
    (lambda: quelvar.ols_predict(np.ones((3, 1)), np.ones(4), np.ones((2, 1))), "(2, 3) and (4, 1)"),
    (lambda: quelvar.ols_predict(line_x, line_y, np.ones((5, 2))), "(5, 3) and (2, 1)"),
    (lambda: quelvar.ols_predict(line_x, line_y, np.ones((5, 0))), "(5, 1) and (2, 1)"),
])
def test_shape_failures_end_with_the_internal_failure(call, shapes, capfd):
    with pytest.raises(BaseException) as info:
        call()
    assert not isinstance(info.value, Exception)
    assert info.value.args == (f"inputs {shapes} are not compatible for matrix multiplication",)
    assert "not compatible for matrix multiplication" in capfd.readouterr().err
    assert same(quelvar.ols(line_x, line_y), np.array([0.0, 2.0, 1.0]))  # still usable


@pytest.mark.parametrize("call, error, text", [
    (lambda: quelvar.ols(line_x, line_y, 1), TypeError, "argument 'calculate_r2'"),
    (lambda: quelvar.ols(line_x, line_y, np.bool_(True)), TypeError, "argument 'calculate_r2'"),
    (lambda: quelvar.ols(line_x.ravel(), line_y), TypeError, "argument 'x'"),
    (lambda: quelvar.ols(line_x, line_x), TypeError, "argument 'y'"),
    (lambda: quelvar.ols(line_x, [2.0, 4.0, 6.0]), TypeError, "argument 'y'"),
    (lambda: quelvar.ols(line_x, None), TypeError, "argument 'y'"),
    (lambda: quelvar.ols_predict(line_x, line_y, None), TypeError, "argument 'x_pred'"),
    (lambda: quelvar.ols_predict(line_x, line_y), TypeError, "ols_predict() missing 1 required"),
    (lambda: quelvar.ols_residuals(line_x.astype(np.int64), line_y), TypeError, "argument 'x'"),
])
def test_least_squares_argument_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(text)


# ---------------------------------------------------------------- least squares differential

@pytest.mark.parametrize("n, p, seed", [(5, 1, 1), (12, 3, 2), (40, 6, 3), (9, 8, 4), (200, 12, 5)])
def test_ols_solver_matches_doolittle_bit_for_bit(n, p, seed):
    # Small integers: every product and sum of X'X and X'y is exact, whatever the order.
    rng = np.random.default_rng(seed)
    x = rng.integers(-9, 10, size=(n, p)).astype(np.float64)
    y = rng.integers(-50, 51, size=n).astype(np.float64)
    expected = np.array(doolittle_solve(*normal_equations(x, y)))
    for xv in matrix_layouts(x):
        out = quelvar.ols(xv, y)
        assert same(out[:-1], expected)
        assert same(quelvar.ols(xv, y, False), expected)
        fitted = np.c_[np.ones(n), x] @ expected
        r2 = 1 - ((y - fitted) ** 2).sum() / ((y - y.mean()) ** 2).sum()
        np.testing.assert_allclose(out[-1], r2, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(quelvar.ols_predict(xv, y, x[:7]), fitted[:7], rtol=1e-12, atol=1e-9)
        np.testing.assert_allclose(quelvar.ols_residuals(xv, y), y - fitted, rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("n, p", [(50, 1), (1000, 5), (3000, 20)])
def test_ols_agrees_with_lstsq_on_well_conditioned_data(n, p):
    rng = np.random.default_rng(n + p)
    x = rng.normal(size=(n, p))
    y = x @ rng.normal(size=p) + 3.0 + rng.normal(size=n)
    design = np.c_[np.ones(n), x]
    beta = np.linalg.lstsq(design, y, rcond=None)[0]
    out = quelvar.ols(x, y)
    np.testing.assert_allclose(out[:-1], beta, rtol=0, atol=1e-9)
    r2 = 1 - ((y - design @ beta) ** 2).sum() / ((y - y.mean()) ** 2).sum()
    assert abs(out[-1] - r2) < 1e-9
    x_pred = rng.normal(size=(17, p))
    np.testing.assert_allclose(quelvar.ols_predict(x, y, x_pred), np.c_[np.ones(17), x_pred] @ beta,
                               rtol=0, atol=1e-9)
