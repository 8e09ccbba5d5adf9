"""brachistochrone_curve: the cycloid fit, the bisection at every position and the time limit."""
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quelvar
from conftest import same
from test_arrays import exclusive_free, registry

curve = quelvar.brachistochrone_curve
NAN = math.nan
INF = math.inf
TIMEOUT_TEXT = re.compile(r"计算超时: (最速曲线计算超时|优化R和theta参数时超时|求解theta时超时) \(耗时 (.*)秒\)")
CURVE, FIT, THETA = "最速曲线计算超时", "优化R和theta参数时超时", "求解theta时超时"


def model(x1, y1, x2, y2, positions):
    """The algorithm step by step in plain Python: the result and the number of fit iterations."""
    if x2 < x1:
        xs, ys, xe, ye = x2, y2, x1, y1
    else:
        xs, ys, xe, ye = x1, y1, x2, y2
    dx, dy = xe - xs, ye - ys
    ady = abs(dy)

    def error(r, th):
        a = r * (th - math.sin(th)) - dx
        b = r * (1.0 - math.cos(th)) - ady
        return a * a + b * b

    r = math.sqrt(dy * dy + dx * dx) * 0.5
    r_step, th, th_step = r * 0.1, 3.141592653589793, 0.1
    iterations = 0
    for _ in range(100):
        iterations += 1
        e0 = error(r, th)
        if e0 > error(r + r_step, th):
            r = r + r_step
        elif e0 > error(r - r_step, th):
            r = r - r_step
        else:
            r_step = r_step * 0.5
        if e0 > error(r, th + th_step):
            th = th + th_step
        elif e0 > error(r, th - th_step):
            th = th - th_step
        else:
            th_step = th_step * 0.5
        if r_step < 1e-6 and th_step < 1e-6:
            break

    out = []
    for x in positions:
        d = x - xs
        if d < 0 or d > dx:
            out.append(NAN)
            continue
        lo, hi, t = 0.0, th, None
        for _ in range(50):
            mid = (hi + lo) * 0.5
            xm = (mid - math.sin(mid)) * r
            if abs(xm - d) < 1e-6:
                t = mid
                break
            if d > xm:
                lo = mid
            else:
                hi = mid
        else:
            mid = (lo + hi) * 0.5
            if abs((mid - math.sin(mid)) * r - d) < 9.999999999999999e-6:
                t = mid
        if t is None:
            out.append(NAN)
            continue
        h = r * (1.0 - math.cos(t))
        out.append(ys + h if dy > 0 else ys - h)
    return np.array(out, dtype=np.float64), iterations


def spread(lo, hi, n, seed):
    """Positions over [lo, hi] and a little beyond, shuffled, with repeats and the ends."""
    rng = np.random.default_rng(seed)
    width = hi - lo
    x = rng.uniform(lo - 0.05 * width, hi + 0.05 * width, n)
    x[: n // 10] = x[n // 10: n // 5]  # repeats
    x[-4:] = [lo, hi, lo, hi]
    return x


# ---------------------------------------------------------------- values


@pytest.mark.parametrize("points", [
    (0.0, 0.0, 1.0, -1.0),
    (1.0, -1.0, 0.0, 0.0),
    (0.0, 0.0, 2.0, 1.0),
    (3.0, 5.0, -2.0, 1.0),
    (-1.5, 2.0, 0.25, 2.0),       # level: dy = 0 takes the downward branch
    (0.0, 0.0, 1e-3, 5.0),        # steep
    (0.0, 0.0, 100.0, -3.0),      # flat and wide: walks of 30 steps and more
    (0.0, 0.0, 2e10, 1.0),        # most walks run out of steps; the last test takes some
    (0.0, 0.0, 0.0, 0.0),
    (2.0, 1.0, 2.0, 7.0),         # vertical
])
@pytest.mark.parametrize("order", ["sorted", "shuffled"])
def test_matches_model(points, order, layout):
    x1, _, x2, _ = points
    lo, hi = min(x1, x2), max(x1, x2)
    x = np.linspace(lo - 0.02 * (hi - lo), hi + 0.02 * (hi - lo), 3000) if order == "sorted" \
        else spread(lo, hi, 3000, 7)
    expected, _ = model(*points, x.tolist())
    assert same(curve(*points, layout(x)), expected)
    assert same(curve(*points, layout(x), 1e9), expected)


@pytest.mark.parametrize("order", ["sorted", "shuffled", "descending"])
def test_many_positions_match_model(order):
    # Enough positions for the steps that walks share to matter, in the orders that share them.
    x = np.linspace(-0.01, 1.01, 40_000)
    if order == "shuffled":
        x = np.random.default_rng(3).permutation(x)
    elif order == "descending":
        x = x[::-1]
    assert same(curve(0.0, 0.0, 1.0, -1.0, x), model(0.0, 0.0, 1.0, -1.0, x.tolist())[0])


@pytest.mark.parametrize("points, x, expected", [
    # d = 0: close to the start, not on it; d = dx: evaluated; outside: NaN.
    ((0, 0, 1, -1), [0.0, 0.5, 1.0, -1e-12, 1.0 + 1e-12],
     [-0.00010173190569353177, -0.7231646129961414, -0.9987524248382289, NAN, NAN]),
    ((0, 0, 0, 0), [0.0, -0.0, 1e-300, -1.0], [0.0, 0.0, NAN, NAN]),
    ((0, -0.0, 0, -0.0), [0.0], [-0.0]),  # ys - h with h = 0
    ((0, 0, 1, -1), [NAN, 0.5, INF, -INF], [NAN, -0.7231646129961414, NAN, NAN]),
    ((NAN, 0, 1, -1), [0.0, 0.5], [NAN, NAN]),
    ((0, 0, NAN, -1), [0.0, 0.5], [NAN, NAN]),
    ((0, 0, 1, NAN), [0.0, 0.5], [NAN, NAN]),
    ((0, 0, INF, -1), [0.0, 0.5], [NAN, NAN]),
])
def test_examples(points, x, expected):
    assert same(curve(*points, np.array(x)), np.array(expected))


def test_point_order_does_not_matter():
    x = np.linspace(-0.2, 1.2, 301)
    assert same(curve(1.0, -1.0, 0.0, 0.0, x), curve(0.0, 0.0, 1.0, -1.0, x))


@pytest.mark.parametrize("end, sign", [((1.0, -1.0), -1.0), ((2.0, 1.0), 1.0), ((3.0, 0.0), -1.0)])
def test_curve_lies_on_the_side_of_the_end(end, sign):
    y = curve(0.0, 0.0, *end, np.linspace(0.0, end[0], 1001))
    assert not np.isnan(y).any()
    assert (sign * y >= 0).all()


def test_result_is_a_new_float64_array():
    x = np.linspace(0.0, 1.0, 5)
    y = curve(0, 0, 1, -1, x)
    assert y.dtype == np.float64 and y.shape == (5,) and y.flags.writeable
    assert not np.shares_memory(x, y)
    assert same(curve(0, 0, 1, -1, np.zeros(0)), np.zeros(0))


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize("args, kwargs, message", [
    # Converted in parameter order: the first bad argument is the one named.
    ((None, 0, 1, 1, [1.0]), {"timeout_seconds": "1"}, "argument 'x1': must be real number, not NoneType"),
    ((0, 0, 1, None, np.zeros(1)), {}, "argument 'y2': must be real number, not NoneType"),
    ((0, 0, 1, 1, [1.0]), {"timeout_seconds": "1"}, "argument 'x_series': 'list' object cannot be converted to 'numpy.ndarray'"),
    ((0, 0, 1, 1, None), {}, "argument 'x_series': 'NoneType' object cannot be converted to 'numpy.ndarray'"),
    ((0, 0, 1, 1, np.zeros(1, np.float32)), {}, "argument 'x_series': type mismatch:\n from=float32, to=float64"),
    ((0, 0, 1, 1, np.zeros(1)), {"timeout_seconds": "1"}, "argument 'timeout_seconds': must be real number, not str"),
])
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        curve(*args, **kwargs)
    assert str(excinfo.value) == message


def test_pandas_series_is_refused():
    pd = pytest.importorskip("pandas")
    with pytest.raises(TypeError, match="^argument 'x_series': 'Series' object cannot be converted"):
        curve(0, 0, 1, 1, pd.Series([0.5]))


def test_signature_and_none_limit():
    assert curve.__text_signature__ == "(x1, y1, x2, y2, x_series, timeout_seconds=...)"
    x = np.linspace(0.0, 1.0, 11)
    expected = curve(0, 0, 1, -1, x)
    for limit in (None, NAN, INF, 1e9):
        assert same(curve(0, 0, 1, -1, x, limit), expected)
        assert same(curve(x1=0, y1=0, x2=1, y2=-1, x_series=x, timeout_seconds=limit), expected)


def test_borrow_released_on_every_failure():
    api = registry()
    x = np.linspace(0.0, 1.0, 50)
    with pytest.raises(TypeError):
        curve(0, 0, 1, -1, x, "soon")
    with pytest.raises(RuntimeError):
        curve(0, 0, 1, -1, x, -1.0)
    curve(0, 0, 1, -1, x)
    assert exclusive_free(api, x)


# ---------------------------------------------------------------- time limits


def reason_and_elapsed(excinfo):
    assert excinfo.type is RuntimeError
    match = TIMEOUT_TEXT.fullmatch(str(excinfo.value))
    assert match, str(excinfo.value)
    return match.group(1), match.group(2)


@pytest.mark.parametrize("n", [0, 5, 100_000])
@pytest.mark.parametrize("limit", [-1.0, -1e-300])
def test_negative_limit_fails_before_the_fit(n, limit):
    with pytest.raises(RuntimeError) as excinfo:
        curve(0, 0, 1, -1, np.linspace(0, 1, n), limit)
    reason, elapsed = reason_and_elapsed(excinfo)
    assert reason == CURVE
    assert elapsed == np.format_float_positional(float(elapsed), unique=True, trim="-")


def test_tiny_limit_ends_a_long_evaluation_soon():
    x = np.random.default_rng(5).permutation(np.linspace(0.0, 1.0, 2_000_000))  # ~1 s of work
    with pytest.raises(RuntimeError) as excinfo:
        curve(0, 0, 1, -1, x, 0.02)
    assert 0.02 < float(reason_and_elapsed(excinfo)[1]) < 0.5


# With the test clock every reading advances the clock by one second, so the k-th reading
# of a call sees k seconds elapsed and a limit of k - 0.5 fails exactly there. Readings:
# one before the fit, one per fit iteration, then in the evaluation at the first check
# whose work since the last reading is large enough.
CLOCK_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    import quelvar
    out = []
    for points, x, limit in json.loads(sys.stdin.read()):
        try:
            out.append(["ok", quelvar.brachistochrone_curve(*points, np.array(x, dtype=float), limit).tolist()])
        except RuntimeError as e:
            out.append(["error", str(e)])
    print(json.dumps(out))
""")

INSIDE = np.linspace(0.0, 1.0, 20_000).tolist()
OUTSIDE = np.linspace(1.5, 2.5, 20_000).tolist()
DOWN = [0.0, 0.0, 1.0, -1.0]
SAME = [0.0, 0.0, 0.0, 0.0]
FIT_DOWN = model(*DOWN, [])[1]
FIT_SAME = model(*SAME, [])[1]

CLOCK_CASES = [
    # (points, positions, limit in readings, expected reason or None, elapsed readings)
    (DOWN, INSIDE, -1.0, CURVE, 1),
    (DOWN, INSIDE, 0.0, CURVE, 1),
    (DOWN, [], 0.5, CURVE, 1),
    (DOWN, INSIDE, 1.5, FIT, 2),
    (DOWN, [], 1.5, FIT, 2),
    (DOWN, [], FIT_DOWN + 0.5, FIT, FIT_DOWN + 1),
    (DOWN, [], FIT_DOWN + 1.5, None, None),
    (SAME, [], FIT_SAME + 0.5, FIT, FIT_SAME + 1),
    (SAME, [], FIT_SAME + 1.5, None, None),
    (DOWN, INSIDE, FIT_DOWN + 1.5, THETA, FIT_DOWN + 2),
    (DOWN, OUTSIDE, FIT_DOWN + 1.5, CURVE, FIT_DOWN + 2),
    (DOWN, INSIDE, NAN, None, None),
]


@pytest.fixture(scope="module")
def clock_results():
    env = dict(os.environ, QUELVAR_TEST_CLOCK_STEP_NS="1000000000")
    cases = [[points, x, limit] for points, x, limit, _, _ in CLOCK_CASES]
    run = subprocess.run([sys.executable, "-c", CLOCK_SCRIPT], input=json.dumps(cases), env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


def test_equal_points_fit_in_17_iterations():
    assert FIT_SAME == 17 and FIT_DOWN == 100


@pytest.mark.parametrize("index", range(len(CLOCK_CASES)))
def test_each_check_fails_when_its_reading_passes_the_limit(clock_results, index):
    points, x, limit, reason, readings = CLOCK_CASES[index]
    kind, value = clock_results[index]
    if reason is None:
        assert kind == "ok"
        assert same(np.array(value, dtype=float), model(*points, x)[0])
    else:
        assert kind == "error"
        assert value == f"计算超时: {reason} (耗时 {readings}秒)"
