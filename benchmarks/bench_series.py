"""trend_fast against the NumPy closed form of the same sums and against np.sum (one read of
the array); trend on a list against scipy's pearsonr and the NumPy formula, conversion
included; transfer_entropy against NumPy code of the same steps (stable argsort, label
arithmetic, np.unique counts)."""
import math

import numpy as np

import quelvar
from harness import interleaved_times

FAMILY = "series"


def closed_form_numpy(y):
    """The three sums as BLAS dot products and one sum, then the same closed form."""
    n = y.size
    big_n = float(n)
    s1, s2 = y.sum(), y.dot(y)
    sxy = np.arange(1.0, n + 1.0).dot(y)
    vx = (big_n * big_n - 1.0) / 12.0
    mean = s1 / big_n
    syy = s2 - mean * mean * big_n
    return float((sxy - 0.5 * (big_n + 1.0) * big_n * mean) / (math.sqrt(vx) * math.sqrt(syy)))


def trend_numpy(values):
    y = np.asarray(values, dtype=np.float64)
    dx = np.arange(1.0, y.size + 1.0)
    dx -= dx.mean()
    dy = y - y.mean()
    return float(dx.dot(dy) / (math.sqrt(dy.dot(dy)) * math.sqrt(dx.dot(dx))))


def trend_pearsonr():
    try:
        from scipy.stats import pearsonr
    except ImportError:
        return None
    return lambda values: float(pearsonr(np.arange(1.0, len(values) + 1.0),
                                         np.asarray(values, dtype=np.float64)).statistic)


def transfer_entropy_numpy(x, y, k, c):
    x, y = np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)

    def bins(v):
        n = v.size
        labels = np.full(n, c, dtype=np.int64)
        size = n // c
        if size:
            labels[np.argsort(v, kind="stable")] = np.minimum(np.arange(n) // size + 1, c)
        return labels

    lx, ly = bins(x), bins(y)
    n = x.size
    a, b = lx[:n - k], ly[k:n]
    pairs, joint = np.unique(a * (c + 1) + b, return_counts=True)
    labels, counts = np.unique(b, return_counts=True)
    target = np.zeros(c + 1)
    target[labels] = counts
    source, dest = pairs // (c + 1), pairs % (c + 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        conditional = np.where(target[source] > 0, joint * joint / target[source], 0.0)
        return float(np.sum(np.log2(conditional / target[dest]) * (joint / (n - k))))


def run(report):
    rng = np.random.default_rng(2026)
    walk = np.cumsum(rng.normal(size=20_000_000)) + 100.0
    for case, y in [("1e7 float64, contiguous", walk[:10_000_000].copy()),
                    ("1e7 float64, every second", walk[::2])]:
        ours = quelvar.trend_fast(y)
        assert math.isclose(ours, closed_form_numpy(y), rel_tol=1e-6), (ours, closed_form_numpy(y))
        t = interleaved_times({"ours": lambda: quelvar.trend_fast(y),
                               "closed": lambda: closed_form_numpy(y),
                               "sum": lambda: np.sum(y)})
        report.add(FAMILY, "trend_fast " + case, t["ours"], "NumPy closed form", t["closed"])
        report.add(FAMILY, "trend_fast " + case, t["ours"], "np.sum (one read)", t["sum"])

    values = (np.cumsum(rng.normal(size=1_000_000)) + 100.0).tolist()
    ours = quelvar.trend(values)
    assert math.isclose(ours, trend_numpy(values), rel_tol=1e-9)
    sides = {"ours": lambda: quelvar.trend(values), "numpy": lambda: trend_numpy(values)}
    pearsonr = trend_pearsonr()
    if pearsonr:
        assert math.isclose(ours, pearsonr(values), rel_tol=1e-9)
        sides["pearsonr"] = lambda: pearsonr(values)
    t = interleaved_times(sides)
    report.add(FAMILY, "trend 1e6-element list", t["ours"], "NumPy formula", t["numpy"])
    report.add(FAMILY, "trend 1e6-element list", t["ours"], "scipy pearsonr", t.get("pearsonr"))

    x = rng.normal(size=1_000_000)
    y = 0.5 * np.roll(x, 1) + rng.normal(size=x.size)
    ours = quelvar.transfer_entropy(x, y, 1, 10)
    assert math.isclose(ours, transfer_entropy_numpy(x, y, 1, 10), rel_tol=1e-9)
    t = interleaved_times({"ours": lambda: quelvar.transfer_entropy(x, y, 1, 10),
                           "numpy": lambda: transfer_entropy_numpy(x, y, 1, 10)}, repeat=5)
    report.add(FAMILY, "transfer_entropy 1e6, c=10", t["ours"], "NumPy same steps", t["numpy"])
