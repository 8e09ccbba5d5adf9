"""trend, trend_fast and transfer_entropy, against plain-Python models of their steps."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import quelvar
from conftest import same

nan, inf = math.nan, math.inf


def sqrt(v):
    """math.sqrt that gives NaN below zero, as the C runtime does."""
    return math.sqrt(v) if v >= 0 else nan


# ---------------------------------------------------------------- models

def trend_model(y):
    n = len(y)
    if n == 0:
        return 0.0
    x = [float(i + 1) for i in range(n)]
    mean_y = mean_x = 0.0
    for v in y:
        mean_y += v
    for v in x:
        mean_x += v
    mean_y, mean_x = mean_y / n, mean_x / n
    sxy = sxx = syy = 0.0
    for xi, yi in zip(x, y):
        dx, dy = xi - mean_x, yi - mean_y
        sxy += dx * dy
        sxx += dx * dx
        syy += dy * dy
    if syy == 0 or sxx == 0:
        return 0.0
    return sxy / (sqrt(syy) * sqrt(sxx))


def trend_fast_model(y):
    """Both paths: element i of the first 4 * (n // 4) goes to partial sum i % 4, the partials
    combine as (p0 + p2) + (p1 + p3), and the rest are added one by one."""
    n = len(y)
    if n == 0:
        return 0.0
    quads = n // 4 * 4
    parts = [[0.0] * 4 for _ in range(3)]
    for i in range(quads):
        v, x = y[i], float(i + 1)
        parts[0][i % 4] += v
        parts[1][i % 4] += v * v
        parts[2][i % 4] += x * v
    s1, s2, sxy = ((p[0] + p[2]) + (p[1] + p[3]) for p in parts)
    for i in range(quads, n):
        v, x = y[i], float(i + 1)
        s1 += v
        s2 += v * v
        sxy += x * v
    big_n = float(n)
    vx = (big_n * big_n - 1.0) / 12.0
    if vx == 0:
        return 0.0
    mean = s1 / big_n
    syy = s2 - mean * mean * big_n
    if syy == 0:
        return 0.0
    return (sxy - 0.5 * (big_n + 1.0) * big_n * mean) / (sqrt(vx) * sqrt(syy))


class ModelFault(Exception):
    pass


def rank_bins_model(values, c):
    n = len(values)
    order = list(range(n))
    if n >= 2:
        if any(math.isnan(v) for v in values):
            raise ModelFault("NaN")
        order = sorted(order, key=lambda i: values[i])  # stable; -0.0 == 0.0
    if c == 0:
        raise ModelFault("divide by zero")
    b = n // c
    labels = [float(c)] * n
    if b == 0:
        return labels
    for i in range(1, c + 1):
        for p in order[(i - 1) * b: (i * b if i < c else n)]:
            labels[p] = float(i)
    return labels


def transfer_entropy_model(x, y, k, c):
    """Keyed by the labels' six-decimal texts; dicts iterate in insertion order."""
    lx, ly = rank_bins_model(x, c), rank_bins_model(y, c)
    n = len(x)
    if k >= n:
        return 0.0
    if len(y) < n:
        raise ModelFault("index out of range")
    text = "{:.6f}".format
    joint, target, cond = {}, {}, {}
    for t in range(k, n):
        a, b = text(lx[t - k]), text(ly[t])
        joint[a, b] = joint.get((a, b), 0) + 1
        target[b] = target.get(b, 0) + 1
    for t in range(k, n):
        a, b = text(lx[t - k]), text(ly[t])
        if a in target:
            cond[a, b] = cond.get((a, b), 0.0) + joint[a, b] / target[a]
    te = 0.0
    for (a, b), j in joint.items():
        cv = cond.get((a, b), 0.0)
        ratio = cv / target[b]
        te = te + (math.log2(ratio) if ratio > 0 else -inf) * (j / (n - k))
    return te


def native_fault(call):
    """The message of the internal-failure exception that `call` raises."""
    with pytest.raises(BaseException) as info:
        call()
    assert not isinstance(info.value, Exception)
    return str(info.value)


# ---------------------------------------------------------------- trend

@pytest.mark.parametrize("values, expected", [
    ([], 0.0),
    ([7.5], 0.0),
    ([2, 2, 2], 0.0),
    ([1, 2, 3, 4, 5], 0.9999999999999998),
    ([5, 4, 3, 2, 1], -0.9999999999999998),
    ([1, 3, 2, 4], 0.7999999999999998),
    ([0.1, 0.1, 0.1], 0.0),
    ([1.0, nan, 3.0], nan),
    ([1.0, inf, 3.0], nan),
])
def test_trend_examples(values, expected):
    assert same(quelvar.trend(values), expected)
    assert same(quelvar.trend(np.array(values, dtype=np.float64)), expected)


class FloatFails:
    """__float__ refuses; the integer reading through __index__ still works."""
    def __float__(self):
        raise ValueError("no float")

    def __index__(self):
        return 3


class Floaty:
    def __float__(self):
        return 2.0


class MyList(list):
    pass


@pytest.mark.parametrize("arr, same_as", [
    ([1, 2.5, True], [1.0, 2.5, 1.0]),
    (MyList([1, 3, 2, 4]), [1.0, 3.0, 2.0, 4.0]),
    ([1, FloatFails(), 2, Floaty(), np.int64(9), np.float64(0.5)], [1.0, 3.0, 2.0, 2.0, 9.0, 0.5]),
    ((1, 2, 3), [1.0, 2.0, 3.0]),
    (np.array([4, 1, 3], dtype=np.int32), [4.0, 1.0, 3.0]),
    (np.array([0.5, 0.25, 2.0], dtype=np.float32), [0.5, 0.25, 2.0]),
    (np.arange(10.0)[::-3], [9.0, 6.0, 3.0, 0.0]),
    (range(5), [0.0, 1.0, 2.0, 3.0, 4.0]),
])
def test_trend_argument_forms(arr, same_as):
    assert same(quelvar.trend(arr), trend_model(same_as))


@pytest.mark.parametrize("values", [[1, "a"], [1, None], [1.0, [2.0]], [2 ** 1100, 1]])
def test_trend_refuses_non_numeric_list_elements(values):
    with pytest.raises(TypeError) as info:
        quelvar.trend(values)
    assert str(info.value) == "List elements must be numeric (float or int)"
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize("arr, error, text", [
    ("abc", ValueError, "could not convert string to float"),
    (None, TypeError, "iteration over a 0-d array"),
    (5, TypeError, "iteration over a 0-d array"),
    ({1: 2}, TypeError, "float() argument must be"),
    ((1, "x"), ValueError, "could not convert string to float"),
])
def test_trend_passes_numpy_errors_through_unchanged(arr, error, text):
    with pytest.raises(error) as info:
        quelvar.trend(arr)
    assert type(info.value) is error
    assert str(info.value).startswith(text)


def test_trend_matches_the_model():
    rng = np.random.default_rng(15)
    for n in [2, 3, 17, 1000, 4097]:
        for y in (rng.normal(size=n), rng.integers(-3, 3, n).astype(float), np.cumsum(rng.normal(size=n)) * 1e6):
            values = y.tolist()
            assert same(quelvar.trend(values), trend_model(values))
            assert same(quelvar.trend(y[::-1]), trend_model(values[::-1]))


# ---------------------------------------------------------------- trend_fast

@pytest.mark.parametrize("values, expected", [
    ([], 0.0),
    ([3.0], 0.0),
    ([2.0, 2.0, 2.0], 0.0),
    ([1.0, 2.0, 3.0, 4.0, 5.0], 2.23606797749979),
    ([5.0, 4.0, 3.0, 2.0, 1.0], -2.23606797749979),
    ([1.0, 3.0, 2.0, 4.0], 1.5999999999999996),
    ([0.1, 0.1, 0.1], nan),
    ([1.0, 2.0, nan, 4.0, 5.0], nan),
])
def test_trend_fast_examples(values, expected, layout):
    assert same(quelvar.trend_fast(layout(values)), expected)


@pytest.mark.parametrize("arr", [[1.0, 2.0, 3.0], (1.0, 2.0), np.arange(4, dtype=np.float32),
                                 np.arange(4), np.ones((2, 2)), None])
def test_trend_fast_refuses_non_float64_vectors(arr):
    with pytest.raises(TypeError) as info:
        quelvar.trend_fast(arr)
    assert str(info.value).startswith("argument 'arr': ")


def trend_fast_cases():
    rng = np.random.default_rng(111)
    cases = [[float(v) for v in range(1, n + 1)] for n in range(0, 10)]
    for n in [4, 5, 15, 16, 17, 33, 64, 1001]:
        cases.append(rng.normal(size=n).tolist())
        cases.append((rng.normal(size=n) * 1e9 + 1e12).tolist())
        cases.append(rng.integers(-2, 3, n).astype(float).tolist())
    cases.append([0.1] * 7)
    cases.append([1.0, -0.0, inf, 3.0, 4.0])
    cases.append([1e308, 1e308, -1e308, 5.0])
    return cases


# Runs the cases in a fresh process: QUELVAR_CPU_FEATURES is read once per process.
TREND_FAST_SCRIPT = """
import json, sys
import numpy as np
import quelvar
out = []
for values in json.loads(sys.stdin.read()):
    a = np.array(values, dtype=np.float64)
    strided = np.empty(3 * len(a)); strided[::3] = a
    pairs = np.empty(2 * len(a)); pairs[::2] = a
    views = (a, strided[::3], a[::-1].copy()[::-1], pairs[::2])
    out.append([quelvar.trend_fast(v).hex() for v in views])
print(json.dumps(out))
"""


@pytest.mark.parametrize("features", ["scalar", None])
def test_trend_fast_paths_match_the_model_bit_for_bit(features):
    cases = trend_fast_cases()
    env = dict(os.environ)
    env.pop("QUELVAR_CPU_FEATURES", None)
    if features:
        env["QUELVAR_CPU_FEATURES"] = features
    run = subprocess.run([sys.executable, "-c", TREND_FAST_SCRIPT], input=json.dumps(cases),
                         capture_output=True, text=True, env=env, timeout=120, check=True)
    results = json.loads(run.stdout)
    for values, got in zip(cases, results):
        expected = trend_fast_model(values).hex()
        assert got == [expected] * 4, values


def test_trend_fast_in_process_matches_the_model(layout):
    for values in trend_fast_cases():
        assert same(quelvar.trend_fast(layout(values)), trend_fast_model(values)), values


def test_trend_fast_every_second_element():
    """A view whose buffer ends at its last element, NaN in the gaps it skips."""
    for values in trend_fast_cases():
        buffer = np.full(max(2 * len(values) - 1, 0), nan)
        buffer[::2] = values
        assert same(quelvar.trend_fast(buffer[::2]), trend_fast_model(values)), values


def test_trend_fast_is_sqrt_n_times_trend():
    y = np.random.default_rng(3).normal(size=10_000)
    assert math.isclose(quelvar.trend_fast(y), math.sqrt(y.size) * quelvar.trend(y), rel_tol=1e-9)


# ---------------------------------------------------------------- transfer_entropy

@pytest.mark.parametrize("values, c, labels", [
    ([3.0, 1.0, 2.0], 5, [5.0, 5.0, 5.0]),
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0], 3, [1.0, 1.0, 2.0, 2.0, 3.0, 3.0, 3.0]),
    ([5.0, 5.0, 5.0, 5.0], 2, [1.0, 1.0, 2.0, 2.0]),
    ([nan], 4, [4.0]),
    ([0.0, -0.0, 0.0, -1.0], 4, [2.0, 3.0, 4.0, 1.0]),
])
def test_the_binning_model_follows_the_examples(values, c, labels):
    assert rank_bins_model(values, c) == labels


@pytest.mark.parametrize("x, y, k, c, expected", [
    ([], [], 0, 1, 0.0),
    ([], [], 5, 3, 0.0),
    ([1, 2, 3, 4, 5, 6, 7, 8], [0, 1, 2, 3, 4, 5, 6, 7], 2, 4, -inf),
    ([1, 2, 3, 4], [1, 3, 2, 4], 0, 2, -2.0),
    ([1, 2, 3, 4, 5, 6], [6, 5, 4, 3, 2, 1], 1, 2, -1.1019550008653876),
    ([3.0, 1.0, 4.0, 1.0, 5.0], [3.0, 1.0, 4.0, 1.0, 5.0], 0, 3, 0.0),
    ([3.0, 1.0, 4.0], [2.0, 7.0, 1.0, 8.0], 1, 10, 0.0),
    ([3.0, 1.0, 4.0], [2.0, 7.0, 1.0, 8.0], 0, 2 ** 64 - 1, 0.0),
    ([1.0, 2.0, 3.0], [1.0, 2.0], 3, 1, 0.0),
    ([nan], [nan], 0, 1, 0.0),
])
def test_transfer_entropy_examples(x, y, k, c, expected):
    assert same(quelvar.transfer_entropy(x, y, k, c), expected)


def test_extra_target_values_change_labels_but_are_not_counted():
    x, y = [1.0, 2.0, 3.0, 4.0], [1.0, 3.0, 2.0, 4.0]
    longer = y + [0.0, 0.0, 9.0]
    assert quelvar.transfer_entropy(x, longer, 0, 2) == transfer_entropy_model(x, longer, 0, 2)
    assert quelvar.transfer_entropy(x, longer, 0, 2) != quelvar.transfer_entropy(x, y, 0, 2)


@pytest.mark.parametrize("x, y, k, c, words", [
    ([1.0, nan], [1.0, 2.0], 0, 0, "NaN"),
    ([nan, 1.0], [], 5, 1, "NaN"),
    ([nan], [nan, nan], 0, 0, "divide by zero"),
    ([], [], 0, 0, "divide by zero"),
    ([1.0, 2.0], [nan, 1.0], 9, 0, "divide by zero"),
    ([1.0, 2.0], [1.0, nan], 9, 1, "NaN"),
    ([1.0, 2.0, 3.0], [nan, 2.0], 0, 1, "NaN"),
    ([1.0, 2.0, 3.0], [1.0, 2.0], 0, 1, "index out of range"),
    ([1.0, 2.0, 3.0], [], 2, 1, "index out of range"),
])
def test_transfer_entropy_faults_in_order(x, y, k, c, words):
    assert words in native_fault(lambda: quelvar.transfer_entropy(x, y, k, c))
    with pytest.raises(ModelFault, match=words):
        transfer_entropy_model(x, y, k, c)
    assert quelvar.transfer_entropy([1.0, 2.0], [2.0, 1.0], 0, 1) == 0.0  # still usable


@pytest.mark.parametrize("args, error, text", [
    (("ab", [1.0], 0, 1), TypeError, "argument 'x_': "),
    (([nan, 1.0], 5, 0, 0), TypeError, "argument 'y_': "),
    (([nan, 1.0], [1.0], 1.5, 0), TypeError, "argument 'k': "),
    (([nan, 1.0], [1.0], None, 0), TypeError, "argument 'k': "),
    (([nan, 1.0], [1.0], 0, None), TypeError, "argument 'c': "),
    (([nan, 1.0], [1.0], -1, 0), OverflowError, ""),
    (([nan, 1.0], [1.0], 0, 2 ** 64), OverflowError, ""),
    (([1.0], [1.0], 0), TypeError, "transfer_entropy() missing 1 required positional argument: 'c'"),
])
def test_transfer_entropy_argument_errors_come_first(args, error, text):
    with pytest.raises(error) as info:
        quelvar.transfer_entropy(*args)
    assert type(info.value) is error and str(info.value).startswith(text)


def test_transfer_entropy_takes_keywords_and_any_float_sequence():
    x, y = np.array([1.0, 2.0, 3.0, 4.0]), (1, 3, 2, 4)
    assert quelvar.transfer_entropy(c=2, k=0, y_=y, x_=x) == -2.0
    assert quelvar.transfer_entropy(x[::-1], [True, 3, 2.0, np.float32(4)], np.int64(0), 2) == \
        transfer_entropy_model([4.0, 3.0, 2.0, 1.0], [1.0, 3.0, 2.0, 4.0], 0, 2)


def close(a, b):
    """Equal up to the last bits that the hash maps' summation order may change."""
    if math.isinf(b):
        return same(a, b)
    return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-12)


def series(rng, n, kind):
    if kind == "ties":
        return rng.integers(-3, 4, n).astype(float).tolist()
    if kind == "zeros":  # -0.0 and 0.0 tie; infinities sort to the ends
        return rng.choice([0.0, -0.0, 1.0, -inf, inf, -2.5], n).tolist()
    if kind == "wide":  # keys that differ in every radix digit
        return (rng.normal(size=n) * 10.0 ** rng.integers(-300, 300, n)).tolist()
    return rng.normal(size=n).tolist()


@pytest.mark.parametrize("kind", ["normal", "ties", "zeros", "wide"])
def test_transfer_entropy_matches_the_model(kind):
    rng = np.random.default_rng(["normal", "ties", "zeros", "wide"].index(kind))
    for n in [1, 2, 5, 20, 21, 63, 64, 65, 300, 3000]:
        x = series(rng, n, kind)
        y = series(rng, n + int(rng.integers(0, 3)), kind)
        for k in sorted({0, 1, int(rng.integers(0, n + 1)), n}):
            for c in sorted({1, 2, 3, 7, max(1, n // 3), n, n + 1}):
                got, want = quelvar.transfer_entropy(x, y, k, c), transfer_entropy_model(x, y, k, c)
                assert close(got, want), (n, k, c, got, want)


@pytest.mark.parametrize("kind", ["ties", "zeros", "normal"])
def test_transfer_entropy_matches_the_model_on_long_series(kind):
    """Long enough that many equal values share a bin edge's digits to the last bit."""
    rng = np.random.default_rng(42)
    x, y = series(rng, 40_000, kind), series(rng, 40_000, kind)
    for k, c in [(1, 3), (0, 10), (5, 999), (2, 13_333)]:
        got, want = quelvar.transfer_entropy(x, y, k, c), transfer_entropy_model(x, y, k, c)
        assert close(got, want), (k, c, got, want)
