"""dtw_distance and the shared time limit."""
import math
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quelvar
from conftest import same, skip_if_sanitized

INF = math.inf
NAN = math.nan
TIMEOUT_TEXT = re.compile(r"计算超时: DTW距离计算超时 \(耗时 (.*)秒\)")




def nan_min(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return min(a, b)


def reference(s1, s2, radius=None):
    """The full (n+1) x (m+1) cost matrix, cell by cell."""
    n, m = len(s1), len(s2)
    d = [[INF] * (m + 1) for _ in range(n + 1)]
    d[0][0] = 0.0
    for i in range(1, n + 1):
        lo = i - radius if radius is not None and i >= radius else 0
        hi = i + radius if radius is not None else m
        for j in range(1, m + 1):
            if lo <= j <= hi:
                a = nan_min(d[i][j - 1], d[i - 1][j - 1])
                d[i][j] = nan_min(d[i - 1][j], a) + abs(s1[i - 1] - s2[j - 1])
    return d[n][m]


def elapsed_text(excinfo):
    assert excinfo.type is RuntimeError
    match = TIMEOUT_TEXT.fullmatch(str(excinfo.value))
    assert match, str(excinfo.value)
    return match.group(1)


@pytest.mark.parametrize("s1, s2, radius, expected", [
    ([1, 2, 3], [2, 2, 2, 3], None, 1.0),
    ([1, 2, 3], [2, 2, 2, 3], 1, 1.0),
    ([1, 2, 3], [2, 2, 2, 3], 0, INF),
    ([1, 2, 3], [2, 2, 2, 3], 2**64 - 1, 1.0),
    ([0, 1, 2], [0, 2, 4], 0, 3.0),
    ([1] * 5, [1] * 8, 2, INF),
    ([1] * 5, [1] * 8, 3, 0.0),
    ([], [], None, 0.0),
    ([], [], 0, 0.0),
    ([1.0], [], None, INF),
    ([], [1.0], None, INF),
    ([1.0, 2.0, 3.0], [], 5, INF),
    ([1, NAN], [1], None, NAN),
    ([NAN, 1], [1], None, INF),
    ([INF], [INF], None, NAN),
    ([INF, 1], [-INF], None, INF),
    ((1, 2.5, True), np.array([1.0, 2.5]), None, 1.5),
])
def test_values(s1, s2, radius, expected):
    assert same(quelvar.dtw_distance(s1, s2, radius), expected)


def random_case(seed, n, m, special):
    rng = np.random.default_rng(seed)
    s1 = rng.integers(-3, 4, n) * 0.5
    s2 = rng.integers(-3, 4, m) * 0.5
    if special:
        for s in (s1, s2):
            idx = rng.integers(0, len(s), max(1, len(s) // 15)) if len(s) else []
            s[idx] = rng.choice([NAN, INF, -INF], len(idx))
    return s1.tolist(), s2.tolist()


# Sizes around the four-row blocks and the 100-cell check period, bands narrow and wide,
# with and without NaN/inf, with and without a (never reached) limit.
@pytest.mark.parametrize("n, m", [(1, 7), (4, 4), (7, 3), (9, 101), (101, 9), (58, 100), (103, 131)])
@pytest.mark.parametrize("radius", [None, 0, 3, 40, 200])
@pytest.mark.parametrize("special", [False, True])
def test_matches_full_matrix(n, m, radius, special):
    s1, s2 = random_case(n * 1000 + m, n, m, special)
    expected = reference(s1, s2, radius)
    for limit in (None, 1e9):
        assert same(quelvar.dtw_distance(s1, s2, radius, limit), expected)


def test_none_means_omitted():
    assert quelvar.dtw_distance([1.0, 2.0], [1.0], None, None) == quelvar.dtw_distance([1.0, 2.0], [1.0])


@pytest.mark.parametrize("limit", [None, NAN, INF, 1e9])
def test_limits_that_never_fail(limit):
    s1, s2 = random_case(5, 300, 250, False)
    assert quelvar.dtw_distance(s1, s2, None, limit) == quelvar.dtw_distance(s1, s2)
    assert quelvar.dtw_distance(s1, s2, 10, timeout_seconds=limit) == quelvar.dtw_distance(s1, s2, 10)


# Long enough for many clock readings inside rows and blocks, where the work between two
# readings is cut into runs: the cut must not change a cell.
@pytest.mark.parametrize("n, m", [(1, 30_000), (3, 9_001), (301, 250), (2_001, 7)])
@pytest.mark.parametrize("radius", [None, 5, 6_000])
@pytest.mark.parametrize("special", [False, True])
def test_limit_gives_the_distance_without_one(n, m, radius, special):
    s1, s2 = random_case(n + m, n, m, special)
    assert same(quelvar.dtw_distance(s1, s2, radius, 1e9), quelvar.dtw_distance(s1, s2, radius))


@pytest.mark.parametrize("s1, s2, limit", [
    ([1.0, 2.0], [3.0], -1.0),
    ([], [], -1.0),
    ([1.0, 2.0], [3.0], 0.0),
    ([1.0] * 50, [2.0] * 50, -1e-300),
])
def test_expired_limit_fails_with_plain_decimal_elapsed(s1, s2, limit):
    with pytest.raises(RuntimeError) as excinfo:
        quelvar.dtw_distance(s1, s2, timeout_seconds=limit)
    text = elapsed_text(excinfo)
    value = float(text)
    assert value > limit
    # Shortest round trip, positional, no trailing ".0".
    assert text == np.format_float_positional(value, unique=True, trim="-")


def test_large_input_with_tiny_limit_fails_quickly():
    s = [0.0] * 50_000  # 2.5e9 cells: seconds of work without a limit
    with pytest.raises(RuntimeError) as excinfo:
        quelvar.dtw_distance(s, s, timeout_seconds=0.005)
    elapsed = float(elapsed_text(excinfo))
    assert 0.005 < elapsed < 0.5


@skip_if_sanitized
def test_memory_is_linear_in_the_second_length():
    # A full cost matrix here would take 20001 x 501 doubles, about 80 MB.
    script = textwrap.dedent("""
        import resource, quelvar
        s1, s2 = [0.5] * 20000, [0.25] * 500
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for radius in (None, 300):
            quelvar.dtw_distance(s1, s2, radius, 1e9)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    grown_kib = int(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                                   text=True).stdout)
    assert grown_kib < 8 * 1024


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("abc", [1.0]), {}, TypeError, "argument 's1': "),
    ((None, [1.0]), {}, TypeError, "argument 's1': 'NoneType' object cannot be converted to 'Sequence'"),
    (([1.0], {1: 2}), {}, TypeError, "argument 's2': 'dict' object cannot be converted to 'Sequence'"),
    (([1.0], [1.0, "x"]), {}, TypeError, "argument 's2': "),
    (("abc", [1.0], -1), {}, TypeError, "argument 's1': "),
    (([1.0], [1.0], 1.5), {}, TypeError, "argument 'radius': "),
    (([1.0], [1.0], -1), {}, OverflowError, ""),
    (([1.0], [1.0], 2**64), {}, OverflowError, ""),
    (([1.0], [1.0]), {"timeout_seconds": "1"}, TypeError, "argument 'timeout_seconds': "),
    (([1.0], [2.0], 1, None, 5), {}, TypeError,
     "dtw_distance() takes from 2 to 4 positional arguments but 5 were given"),
    (([1.0],), {}, TypeError, "dtw_distance() missing 1 required positional argument: 's2'"),
    (([1.0], [1.0]), {"window": 1}, TypeError, "dtw_distance() got an unexpected keyword argument 'window'"),
])
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as excinfo:
        quelvar.dtw_distance(*args, **kwargs)
    assert excinfo.type is error
    assert str(excinfo.value).startswith(message)
    if error is OverflowError:
        assert "argument" not in str(excinfo.value)
    assert quelvar.dtw_distance([1.0], [1.0]) == 0.0


def test_text_signature():
    assert quelvar.dtw_distance.__text_signature__ == "(s1, s2, radius=..., timeout_seconds=...)"
