"""rolling_window_stat: twelve statistics over forward time windows."""
import math

import numpy as np
import pytest

import quelvar
from conftest import same

NAN = float("nan")
INF = float("inf")
STATS = ["sum", "mean", "count", "last", "max", "min", "std", "skew", "median", "rank",
         "trend_time", "trend_oneton"]


# ---------------------------------------------------------------- model, from the definition

def equal(a, x):
    """The sorted list's equality: a comparison involving NaN counts as equal."""
    return not a < x and not a > x


def search(lst, x):
    """(position, found) by the list's binary search."""
    if not lst:
        return 0, False
    base, size = 0, len(lst)
    while size > 1:
        half = size // 2
        mid = base + half
        if not lst[mid] > x:
            base = mid
        size -= half
    if equal(lst[base], x):
        return base, True
    return (base + 1 if lst[base] < x else base), False


class State:
    """What a statistic carries from row to row."""

    def __init__(self, t, v):
        self.t, self.v = t, v
        self.clear()
        self.queue = []
        self.lst = []

    def clear(self):
        self.c = 0
        self.s1 = self.s2 = self.s3 = self.t1 = self.t2 = self.tv = 0.0

    def take(self, j, stat):
        x, tj = self.v[j], self.t[j]
        self.c += 1
        self.s1 += x
        self.s2 += x * x
        self.s3 += (x * x) * x
        self.t1 += tj
        self.t2 += tj * tj
        self.tv += tj * x
        if stat in ("max", "min"):
            q = self.queue
            while q and (x >= self.v[q[-1]] if stat == "max" else self.v[q[-1]] >= x):
                q.pop()
            q.append(j)
        if stat in ("median", "rank"):
            self.lst.insert(search(self.lst, x)[0], x)

    def leave(self, j, stat):
        x, tj = self.v[j], self.t[j]
        self.c -= 1
        self.s1 -= x
        self.s2 -= x * x
        self.s3 -= (x * x) * x
        self.t1 -= tj
        self.t2 -= tj * tj
        self.tv -= tj * x
        if stat in ("median", "rank"):
            p, found = search(self.lst, x)
            if found:
                del self.lst[p]


def evaluate(st, stat, i, f, e, include):
    v, c = st.v, st.c
    if stat == "sum":
        return NAN if c <= 0 else (st.s1 if include else st.s1 - v[i])
    if stat == "mean":
        if c <= 0:
            return NAN
        if include:
            return st.s1 / c
        return NAN if c == 1 else (st.s1 - v[i]) / (c - 1)
    if stat == "count":
        return NAN if c == 0 else float(c if include else c - 1)
    if stat == "last":
        return v[e - 1] if e > f else NAN
    if stat in ("max", "min"):
        q = st.queue
        while q and q[0] < f:
            q.pop(0)
        return v[q[0]] if q else NAN
    if stat == "std":
        if c <= 1:
            return NAN
        var = (st.s2 - (st.s1 / c) * st.s1) / (c - 1)
        return math.sqrt(var) if var > 0 else NAN
    if stat == "skew":
        if c <= 2:
            return NAN
        m = st.s1 / c
        var = ((st.s2 - (m + m) * st.s1) + (m * m) * c) / c
        if not var > 0:
            return NAN
        sd = math.sqrt(var)
        return ((((m * m) * 3) * st.s1 + (st.s3 - (m * 3) * st.s2)) - ((m * m) * c) * m) / c \
            / ((sd * sd) * sd)
    if stat == "median":
        lst, k = st.lst, len(st.lst)
        if k == 0:
            return NAN
        return lst[k // 2] if k % 2 else (lst[k // 2 - 1] + lst[k // 2]) * 0.5
    if stat == "rank":
        if c <= 1:
            return NAN
        lst, x = st.lst, v[i]
        p, found = search(lst, x)
        if found:
            lo = hi = p
            while lo - 1 >= 0 and abs(lst[lo - 1] - x) < 1e-10:
                lo -= 1
            while hi + 1 < len(lst) and abs(lst[hi + 1] - x) < 1e-10:
                hi += 1
            return ((lo + hi) * 0.5) / (c - 1)
        if p < len(lst) and x > lst[p]:
            p += 1
        return p / (c - 1)
    if stat == "trend_time":
        if c <= 1:
            return NAN
        sxx = st.t2 - (st.t1 * st.t1) / c
        syy = st.s2 - (st.s1 * st.s1) / c
        if not (sxx > 0 and syy > 0):
            return NAN
        return (st.tv - (st.s1 * st.t1) / c) / (math.sqrt(syy) * math.sqrt(sxx))
    raise AssertionError(stat)


def model_oneton(t, v, w):
    out = []
    for i in range(len(t)):
        s1 = s2 = sk = 0.0
        j = i
        while j < len(t) and w >= t[j] - t[i]:
            s1 += v[j]
            s2 += v[j] * v[j]
            sk += (j - i + 1) * v[j]
            j += 1
        c = j - i
        d = (c * c - 1) / 12
        m = s1 / c if c else NAN
        ss = s2 - (m * c) * m
        if c > 1 and d > 0 and ss > 0:
            out.append((sk + (((c + 1) * -0.5) * c) * m) / (math.sqrt(ss) * math.sqrt(d)))
        else:
            out.append(NAN)
    return out


def model(t, v, w, stat, include):
    t, v, w = [float(x) for x in t], [float(x) for x in v], float(w)
    if stat == "trend_oneton":
        return model_oneton(t, v, w)
    skip = 0 if include or stat in ("sum", "mean", "count", "rank") else 1
    clears = not include and stat in ("skew", "trend_time", "median")
    late = not include and stat == "median"
    st = State(t, v)
    out, end, held = [], 0, 0  # rows held..end-1 are in the state
    for i in range(len(t)):
        f = i + skip
        fresh = end <= f
        if stat in ("max", "min") and (i == 0 or end <= i):
            st.queue.clear()
        if clears and fresh:
            st.clear()
            st.lst.clear()
        elif not late:
            while held < min(f, end):
                st.leave(held, stat)
                held += 1
        if fresh:
            held = f
        j = end if end > f else f
        while j < len(t) and (t[i] + w >= t[j] if stat == "skew" else w >= t[j] - t[i]):
            st.take(j, stat)
            j += 1
        end = j
        if late and not fresh:
            st.leave(held, stat)
            held += 1
        out.append(evaluate(st, stat, i, f, end, include))
    return out


# ---------------------------------------------------------------- worked examples

T5, V5 = [0, 1, 2, 3, 4], [1, 2, 3, 4, 5]


@pytest.mark.parametrize("stat, include, expected", [
    ("sum", True, [6, 9, 12, 9, 5]),
    ("count", True, [3, 3, 3, 2, 1]),
    ("mean", True, [2, 3, 4, 4.5, 5]),
    ("last", True, [3, 4, 5, 5, 5]),
    ("max", True, [3, 4, 5, 5, 5]),
    ("min", True, [1, 2, 3, 4, 5]),
    ("median", True, [2, 3, 4, 4.5, 5]),
    ("std", True, [1, 1, 1, math.sqrt(0.5), NAN]),
    ("sum", False, [5, 7, 9, 5, 0]),
    ("count", False, [2, 2, 2, 1, 0]),
    ("mean", False, [2.5, 3.5, 4.5, 5, NAN]),
    ("last", False, [3, 4, 5, 5, NAN]),
    ("max", False, [3, 4, 5, 5, NAN]),
    ("min", False, [2, 3, 4, 5, NAN]),
])
def test_worked_examples(stat, include, expected):
    got = quelvar.rolling_window_stat(T5, V5, 2.0, stat, include)
    assert same(got, [float(x) for x in expected])


@pytest.mark.parametrize("include", [True, False])
@pytest.mark.parametrize("times, values, stat, expected", [
    ([0, 0, 0], [3, 1, 2], "rank", [1.0, 0.0, NAN]),
    ([0, 0, 0], [5, 5, 5], "rank", [0.5, 0.5, NAN]),
    ([0, 0, 0, 0], [1, 2, 3, 5], "trend_oneton",
     [1.9654152596479812, 1.700840128541523, 1.414213562373095, NAN]),
])
def test_statistics_that_ignore_include_current(times, values, stat, include, expected):
    assert same(quelvar.rolling_window_stat(times, values, 1.0, stat, include), expected)


def test_the_two_window_tests_differ_at_a_rounded_edge():
    t, v = [0.1, 0.1, 0.4], [1, 2, 4]
    assert quelvar.rolling_window_stat(t, v, 0.3, "count", True) == [2.0, 1.0, 1.0]
    assert same(quelvar.rolling_window_stat(t, v, 0.3, "skew", True),
                [0.38180177416060646, NAN, NAN])


def test_boundary_at_the_window_length_is_inside():
    assert quelvar.rolling_window_stat([0, 2], [1, 5], 2.0, "sum", True) == [6.0, 5.0]


@pytest.mark.parametrize("include", [True, False])
@pytest.mark.parametrize("stat", ["std", "skew", "trend_time"])
def test_equal_values_give_nan_not_zero(stat, include):
    got = quelvar.rolling_window_stat([0, 1, 2, 3, 4], [2.5] * 5, 10.0, stat, include)
    assert all(math.isnan(x) for x in got)


@pytest.mark.parametrize("include", [True, False])
@pytest.mark.parametrize("stat", STATS)
def test_nan_window_gives_nan_everywhere(stat, include):
    got = quelvar.rolling_window_stat(T5, V5, NAN, stat, include)
    assert len(got) == 5 and all(math.isnan(x) for x in got)


@pytest.mark.parametrize("values, maximum, minimum", [
    ([-0.0, 0.0], [0.0, 0.0], [0.0, 0.0]),
    ([0.0, -0.0], [-0.0, -0.0], [-0.0, -0.0]),
    ([0.0, -0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]),
])
def test_later_of_equal_values_decides_the_sign_of_zero(values, maximum, minimum):
    t = [0.0] * len(values)
    assert same(quelvar.rolling_window_stat(t, values, 1.0, "max", True), maximum)
    assert same(quelvar.rolling_window_stat(t, values, 1.0, "min", True), minimum)


# Row 1 holds NaN and row 0's window takes it; from row 4 on the rows lie far away, so a scan
# starts afresh there.
NAN_T = [0, 1, 2, 3, 10, 10.5, 10.6, 10.7, 10.8]
NAN_V = [1, NAN, 3, 4, 5, 7, 6, 9, 8]


@pytest.mark.parametrize("include", [True, False])
@pytest.mark.parametrize("stat", ["sum", "mean", "std", "skew", "trend_time"])
def test_nan_value_keeps_running_sums_nan_until_cleared(stat, include):
    got = quelvar.rolling_window_stat(NAN_T, NAN_V, 1.0, stat, include)
    assert same(got, model(NAN_T, NAN_V, 1.0, stat, include))
    if not include and stat in ("skew", "trend_time"):
        assert not any(math.isnan(x) for x in got[4:6])
    else:
        assert all(math.isnan(x) for x in got)


def test_nan_value_in_the_other_statistics():
    t, v = NAN_T, NAN_V
    assert same(quelvar.rolling_window_stat(t, v, 1.0, "count", True),
                [2.0, 2.0, 2.0, 1.0, 5.0, 4.0, 3.0, 2.0, 1.0])
    assert same(quelvar.rolling_window_stat(t, v, 1.0, "last", True),
                [NAN, 3.0, 4.0, 4.0, 8.0, 8.0, 8.0, 8.0, 8.0])
    # NaN neither drops nor is dropped: row 0's queue front stays the 1.0
    assert same(quelvar.rolling_window_stat(t, v, 1.0, "max", True),
                [1.0, NAN, 4.0, 4.0, 9.0, 9.0, 9.0, 9.0, 8.0])


@pytest.mark.parametrize("stat", STATS + ["Mean", "", "nonsense"])
def test_empty_times_return_an_empty_list(stat):
    assert quelvar.rolling_window_stat([], [1.0, 2.0], 1.0, stat, True) == []
    assert quelvar.rolling_window_stat(np.array([]), [], NAN, stat, False) == []


@pytest.mark.parametrize("name", ["Mean", "SUM", "", "sum ", "trend", "median\0"])
def test_unsupported_names_are_internal_failures(name):
    with pytest.raises(BaseException) as info:
        quelvar.rolling_window_stat([0.0], [1.0], 1.0, name, True)
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "不支持的统计类型: " + name
    assert quelvar.rolling_window_stat([0.0], [1.0], 1.0, "sum", True) == [1.0]


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("args, name", [
    ((None, [1.0], 1.0, "sum", True), "times"),
    (("01", [1.0], 1.0, "sum", True), "times"),
    (([0.0], None, 1.0, "sum", True), "values"),
    (([0.0], [1.0], None, "sum", True), "window"),
    (([0.0], [1.0], "1", "sum", True), "window"),
    (([0.0], [1.0], 1.0, None, True), "stat_type"),
    (([0.0], [1.0], 1.0, b"sum", True), "stat_type"),
    (([0.0], [1.0], 1.0, "sum", None), "include_current"),
    (([0.0], [1.0], 1.0, "sum", 1), "include_current"),
    # conversion comes first, in parameter order, before the name is looked at
    ((None, None, None, None, None), "times"),
    (([0.0], [1.0], None, "nonsense", None), "window"),
    (([0.0], [1.0], 1.0, "nonsense", np.bool_(True)), "include_current"),
])
def test_argument_errors(args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        quelvar.rolling_window_stat(*args)


def test_keywords_and_argument_count():
    assert quelvar.rolling_window_stat(include_current=True, stat_type="sum", window=2.0,
                                       values=V5, times=T5) == [6.0, 9.0, 12.0, 9.0, 5.0]
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'include_current'"):
        quelvar.rolling_window_stat(T5, V5, 2.0, "sum")


def test_values_shorter_than_times_are_refused_after_the_name():
    with pytest.raises(ValueError, match="^values .*2.* times .*3"):
        quelvar.rolling_window_stat([0, 1, 2], [1, 2], 1.0, "sum", True)
    with pytest.raises(BaseException, match="不支持的统计类型"):
        quelvar.rolling_window_stat([0, 1, 2], [1, 2], 1.0, "Sum", True)
    # extra values are never read
    assert quelvar.rolling_window_stat([0, 1], [1, 2, NAN], 5.0, "sum", True) == [3.0, 2.0]


def test_sequences_and_array_layouts_read_the_same(layout):
    rng = np.random.default_rng(5)
    t = np.cumsum(rng.integers(0, 3, 200)) * 0.25
    v = rng.normal(size=200)
    expected = quelvar.rolling_window_stat(t.tolist(), tuple(v.tolist()), 1.0, "skew", False)
    assert same(quelvar.rolling_window_stat(layout(t), layout(v), 1.0, "skew", False), expected)


# ---------------------------------------------------------------- against the model

def random_series(rng, n, kind):
    t = np.cumsum(rng.choice([0.0, 0.0, 0.1, 0.25, 0.7, 3.0], size=n))
    if kind == "ties":
        # few distinct values, signed zeros, values within 1e-10 of each other
        v = rng.choice([0.0, -0.0, 1.0, 1.0 + 4e-11, 1.0 - 4e-11, 2.0, -3.5], size=n)
    else:
        v = np.round(rng.normal(100.0, 5.0, size=n), 2)
        if kind == "nan":
            v[rng.random(n) < 0.05] = NAN
            v[rng.random(n) < 0.02] = rng.choice([INF, -INF])
    return t.tolist(), v.tolist()


@pytest.mark.parametrize("kind", ["plain", "ties", "nan"])
@pytest.mark.parametrize("window", [0.0, 0.3, 1.0, 6.0, 1000.0])
@pytest.mark.parametrize("stat", STATS)
def test_random_series_match_the_model_bit_for_bit(stat, window, kind):
    rng = np.random.default_rng([STATS.index(stat), int(window * 10), len(kind)])
    t, v = random_series(rng, 300, kind)
    for include in (True, False):
        assert same(quelvar.rolling_window_stat(t, v, window, stat, include),
                    model(t, v, window, stat, include))


@pytest.mark.parametrize("stat", STATS)
def test_undefined_inputs_return_one_float_per_row(stat):
    rng = np.random.default_rng(17)
    for trial in range(40):
        # a few long series, so that long windows over finite values are among them
        n = int(rng.integers(1, 60)) if trial % 8 else 500
        t = rng.normal(0.0, 2.0, size=n)
        t[rng.random(n) < 0.1] = rng.choice([NAN, INF, -INF])
        v = rng.normal(size=n)
        if trial % 2:
            v[rng.random(n) < 0.1] = rng.choice([NAN, INF, -0.0])
        w = float(rng.choice([-1.0, -0.0, 0.5, 3.0, INF, NAN]))
        for include in (True, False):
            got = quelvar.rolling_window_stat(t, v, w, stat, include)
            assert len(got) == n and all(type(x) is float for x in got)
