"""rolling_volatility, rolling_cv and rolling_qcv against a plain-Python model of their rules."""
import math

import numpy as np
import pytest

import quelvar
from conftest import same

nan, inf = math.nan, math.inf
EPSILON = 2.220446049250313e-16
U64 = 2**64
FUNCTIONS = {"volatility": quelvar.rolling_volatility, "cv": quelvar.rolling_cv,
             "qcv": quelvar.rolling_qcv}
DEFAULT_MIN = {"volatility": 2, "cv": 2, "qcv": 3}


# ---------------------------------------------------------------- model

def divide(a, b):
    """IEEE division (Python raises on a zero divisor)."""
    if b != 0 or math.isnan(b):
        return a / b
    if math.isnan(a) or a == 0:
        return nan
    return math.copysign(inf, a) * math.copysign(1.0, b)


def ln(x):
    """The C logarithm (Python raises for 0 and negative numbers)."""
    if math.isnan(x) or x < 0:
        return nan
    if x == 0:
        return -inf
    return math.log(x)


def total(xs):
    s = 0.0
    for x in xs:
        s += x
    return s


def dispersion(r, measure):
    m = len(r)
    if measure == "qcv":
        # NaN after every number; Python's sort is stable.
        s = sorted(r, key=lambda x: (math.isnan(x), 0.0 if math.isnan(x) else x))
        median = s[m // 2] if m % 2 else (s[m // 2 - 1] + s[m // 2]) * 0.5
        med = abs(median)
        if EPSILON > med:
            return nan
        q1, q3 = m // 4, 3 * m // 4
        if m % 4:
            iqr = s[q3] - s[q1]
        else:
            iqr = (s[q3 - 1] + s[q3]) * 0.5 - (s[q1 - 1] + s[q1]) * 0.5
        return iqr / med if iqr >= 0 else nan
    mean = total(r) / m
    if measure == "cv" and EPSILON > abs(mean):
        return nan
    var = total((x - mean) * (x - mean) for x in r) / m
    if not var > 0:
        return 0.0
    return math.sqrt(var) if measure == "volatility" else divide(math.sqrt(var), abs(mean))


def model(p, lookback, interval, min_periods, measure):
    """Every position rebuilt from its own window's samples."""
    p = [float(x) for x in p]
    if min_periods is None:
        min_periods = DEFAULT_MIN[measure]
    span = (lookback - 1) % U64
    out = [nan] * len(p)
    for k in range(len(p)):
        if k < span:
            continue
        samples = [p[i] for i in range(k - span, k + 1, interval)]
        if len(samples) < max(min_periods, 1):
            continue
        r = [ln(divide(b, a)) for a, b in zip(samples, samples[1:])]
        if not r:
            out[k] = nan if measure == "qcv" else 0.0
        else:
            out[k] = dispersion(r, measure)
    return np.array(out, dtype=np.float64)


def call(measure, p, lookback, interval, min_periods=None):
    return FUNCTIONS[measure](np.asarray(p, dtype=np.float64), lookback, interval, min_periods)


# ---------------------------------------------------------------- cases worked by hand

@pytest.mark.parametrize("measure, value", [
    ("volatility", 0.34657359027997264),
    ("cv", 0.33333333333333337),
    ("qcv", 0.6666666666666667),
])
def test_three_prices(measure, value, layout):
    out = FUNCTIONS[measure](layout([1.0, 2.0, 8.0]), 3, 1)
    assert same(out, np.array([nan, nan, value]))


def test_sampling_starts_at_the_oldest_position():
    # lookback 5, interval 3: samples p[k-4] and p[k-1]; the CV is NaN exactly where they
    # are equal, whatever p[k] is.
    p = [1.0, 2.0, 3.0, 1.0, 9.0, 5.0, 3.0, 7.0]
    out = call("cv", p, 5, 3)
    expected = [nan] * 4 + [nan if p[k - 4] == p[k - 1] else 0.0 for k in range(4, 8)]
    assert same(out, np.array(expected))
    # lookback 5, interval 2: samples p[k-4], p[k-2], p[k]; two returns a, b give |a - b| / 2.
    out = call("volatility", p, 5, 2)
    for k in range(4, 8):
        a, b = math.log(p[k - 2] / p[k - 4]), math.log(p[k] / p[k - 2])
        assert out[k] == pytest.approx(abs(a - b) / 2, rel=1e-12)


@pytest.mark.parametrize("measure", FUNCTIONS)
@pytest.mark.parametrize("lookback", [0, 7, 100, U64 - 1])
def test_windows_that_never_fill(measure, lookback):
    out = call(measure, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], lookback, 1, 1)
    assert same(out, np.full(6, nan))


@pytest.mark.parametrize("measure", FUNCTIONS)
def test_empty_input(measure):
    assert same(call(measure, [], 3, 1), np.array([], dtype=np.float64))


@pytest.mark.parametrize("measure, default, with_one", [
    ("volatility", nan, 0.0), ("cv", nan, 0.0), ("qcv", nan, nan)])
def test_single_sample(measure, default, with_one):
    # lookback 1, or an interval past the window: one sample and no returns.
    p = [1.0, 3.0, 2.0, 5.0]
    for lookback, interval in ((1, 1), (3, 5), (3, U64 - 1)):
        full = len(p) - (lookback - 1)
        assert same(call(measure, p, lookback, interval),
                    np.array([nan] * (lookback - 1) + [default] * full))
        for minimum in (0, 1):
            assert same(call(measure, p, lookback, interval, minimum),
                        np.array([nan] * (lookback - 1) + [with_one] * full))


@pytest.mark.parametrize("measure, value", [("volatility", 0.0), ("cv", nan), ("qcv", nan)])
def test_constant_prices(measure, value):
    assert same(call(measure, [4.0] * 6, 4, 1), np.array([nan] * 3 + [value] * 3))


@pytest.mark.parametrize("zero", [0.0, -0.0])
def test_zero_price_volatility_and_cv_give_zero(zero):
    p = [1.0, 2.0, zero, 3.0, 2.0, 4.0, 5.0]
    for measure in ("volatility", "cv"):
        out = call(measure, p, 3, 1)
        assert same(out[2:5], np.zeros(3))  # windows holding the zero price
        assert out[5] > 0 and out[6] > 0


@pytest.mark.parametrize("exponents, value", [
    # four returns: IQR = (r[2] + r[3]) / 2 - (r[0] + r[1]) / 2 over the median (r[1] + r[2]) / 2
    ([3, 1, 4, 2], 2 / 2.5),
    # five returns: IQR = r[3] - r[1] over the median r[2]
    ([3, 5, 1, 4, 2], 2 / 3),
    # a NaN return sorts after every number: [1, 2, 3, 4, NaN] gives (4 - 2) / 3
    ([3, 1, nan, 4, 2], 2 / 3),
    # [1, 2, 3, 4, 5, NaN]: IQR = r[4] - r[1] over (r[2] + r[3]) / 2
    ([3, 5, nan, 1, 4, 2], 3 / 3.5),
    # the NaN reaches a quartile: [1, 2, 3, NaN, NaN]
    ([3, nan, 1, nan, 2], nan),
])
def test_qcv_quartile_rules(exponents, value):
    # returns of ln 2 times the exponents in the order given; a sign change makes a NaN return
    p = [1.0]
    for e in exponents:
        p.append(-2.0 * p[-1] if math.isnan(e) else p[-1] * 2.0**e)
    m = len(exponents)
    out = call("qcv", p, m + 1, 1)
    assert same(out, model(p, m + 1, 1, None, "qcv"))
    if math.isnan(value):
        assert math.isnan(out[m])
    else:
        assert out[m] == pytest.approx(value, rel=1e-12)


# ---------------------------------------------------------------- choices

@pytest.mark.parametrize("measure", FUNCTIONS)
def test_min_periods_zero_means_no_minimum(measure):
    p = [1.0, 1.5, 1.2, 1.8, 1.1, 2.0, 1.9]
    for lookback, interval in ((1, 1), (3, 1), (5, 2), (4, 9)):
        assert same(call(measure, p, lookback, interval, 0),
                    call(measure, p, lookback, interval, 1))


@pytest.mark.parametrize("measure", FUNCTIONS)
def test_min_periods_none_and_the_default(measure):
    p = np.array([1.0, 1.5, 1.2, 1.8, 1.1, 2.0, 1.9])
    f, default = FUNCTIONS[measure], DEFAULT_MIN[measure]
    # windows of exactly the default number of samples
    expected = f(p, default, 1, default)
    assert not np.isnan(expected).all()
    assert same(f(p, default, 1), expected)
    assert same(f(p, default, 1, None), expected)
    assert same(f(p, default, 1, min_periods=None), expected)
    assert same(f(p, default, 1, default + 1), np.full(7, nan))
    assert same(f(p, 3, 1, U64 - 1), np.full(7, nan))


@pytest.mark.parametrize("measure", FUNCTIONS)
def test_interval_zero_is_refused(measure):
    for p in ([], [1.0, 2.0, 3.0]):
        with pytest.raises(ValueError, match="interval"):
            call(measure, p, 2, 0)


# ---------------------------------------------------------------- arguments and result

@pytest.mark.parametrize("name", FUNCTIONS)
def test_argument_errors(name):
    f, first = FUNCTIONS[name], "prices" if name == "volatility" else "values"
    p = np.array([1.0, 2.0, 4.0])
    with pytest.raises(OverflowError):
        f(p, -1, 1)
    with pytest.raises(OverflowError):
        f(p, 3, -1)
    with pytest.raises(OverflowError):
        f(p, 3, 1, -1)
    with pytest.raises(OverflowError):
        f(p, U64, 1)
    with pytest.raises(TypeError, match="^argument 'lookback': "):
        f(p, 3.0, 1)
    with pytest.raises(TypeError, match="^argument 'interval': "):
        f(p, 3, None)
    with pytest.raises(TypeError, match=f"^argument '{first}': "):
        f([1.0, 2.0, 4.0], 3, 1)
    with pytest.raises(TypeError, match=f"^argument '{first}': "):
        f(np.array([1, 2, 4]), 3, 1)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'interval'"):
        f(p, 3)
    with pytest.raises(TypeError, match=r"takes from 3 to 4 positional arguments but 5 were given"):
        f(p, 3, 1, 2, 2)
    # the first failing argument is reported
    with pytest.raises(TypeError, match=f"^argument '{first}': "):
        f(None, -1, 0)
    assert f.__text_signature__ == f"({first}, lookback, interval, min_periods=...)"


def test_keywords_and_index_objects():
    p = np.array([1.0, 2.0, 8.0, 4.0])
    expected = quelvar.rolling_volatility(p, 3, 1)
    assert same(quelvar.rolling_volatility(prices=p, lookback=np.int64(3), interval=True,
                                           min_periods=2), expected)
    assert same(quelvar.rolling_qcv(values=p, interval=1, lookback=3), quelvar.rolling_qcv(p, 3, 1))


@pytest.mark.parametrize("measure", FUNCTIONS)
def test_result_is_a_new_writeable_array(measure):
    p = np.array([1.0, 2.0, 8.0, 4.0])
    p.flags.writeable = False
    out = FUNCTIONS[measure](p, 3, 1)
    assert out.dtype == np.float64 and out.shape == (4,) and out.flags.writeable
    assert not np.shares_memory(out, p)
    out[:] = 0.0
    assert p.tolist() == [1.0, 2.0, 8.0, 4.0]


# ---------------------------------------------------------------- against the model

def random_prices(rng, n):
    kind = rng.integers(4)
    p = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, n)))
    if kind == 1:
        p = np.round(p, 0)  # few price levels: many equal and zero returns
    elif kind == 2:
        p = np.round(p * 4.0) / 4.0
        specials = np.array([0.0, -0.0, -3.0, nan, inf, -inf, 1e-300, 1e300])
        hit = rng.random(n) < 0.05
        p[hit] = rng.choice(specials, int(hit.sum()))
    elif kind == 3:
        p = rng.choice(np.array([1.0, 2.0, 3.0]), n)
    return p


def random_case(rng):
    pick = lambda options: options[rng.integers(len(options))]  # noqa: E731
    n = pick([0, 1, 2, 5, 40, 120, 300])
    lookback = pick([0, 1, 2, 3, 4, 5, 9, 17, 40, 64, max(n, 1), n + 1])
    interval = pick([1, 1, 2, 3, 4, 7, 16, max(lookback, 1), U64 - 1])
    min_periods = pick([None, None, 0, 1, 2, 3, 5, 12])
    return random_prices(rng, n), lookback, interval, min_periods


def test_matches_the_model_bit_for_bit(layout):
    rng = np.random.default_rng(107)
    for _ in range(60):
        p, lookback, interval, min_periods = random_case(rng)
        for measure, f in FUNCTIONS.items():
            out = f(layout(p), lookback, interval, min_periods)
            expected = model(p, lookback, interval, min_periods, measure)
            assert same(out, expected), (measure, p.tolist(), lookback, interval, min_periods)


@pytest.mark.parametrize("grid", [True, False])
def test_long_series_match_the_model(grid):
    # long enough for returns made in several chunks and for repeated quotients to be
    # looked up rather than recomputed (on a price grid) or not (off it)
    rng = np.random.default_rng(11)
    n = 33_000
    if grid:
        p = np.round(10.0 + 0.01 * np.cumsum(rng.choice([-1, 0, 0, 1], n)), 2)
    else:
        p = 10.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, n)))
    for measure, f in FUNCTIONS.items():
        assert same(f(p, 5, 2, 2), model(p, 5, 2, 2, measure)), measure


@pytest.mark.parametrize("lookback, interval, seed", [
    (300, 1, 4),  # prices with zeros, negatives, NaN and infinities
    (701, 2, 1),  # few price levels
])
def test_long_windows_match_the_model(lookback, interval, seed):
    # windows of hundreds of returns, whose sorted copies are searched rather than scanned
    p = random_prices(np.random.default_rng(seed), 1200)
    for measure, f in FUNCTIONS.items():
        assert same(f(p, lookback, interval), model(p, lookback, interval, None, measure)), measure
