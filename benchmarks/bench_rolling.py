"""Rolling volatility, CV and QCV of sampled log returns over the 1e6 prices of the tick day.

Interval 1 against pandas's rolling window on the returns (std, std over |mean|, and three
rolling quantiles whose order statistics are the ones QCV takes); interval 5 against NumPy
over sliding windows of the returns, computed once and cut into row blocks the way a careful
user keeps the window matrix in memory."""
import pathlib
import sys

import numpy as np

import quelvar
from harness import interleaved_times

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from tickday import make_tick_day  # noqa: E402

FAMILY = "rolling"
EPSILON = np.finfo(np.float64).eps


def returns_of(prices):
    return np.log(prices[1:] / prices[:-1])


def with_leading_nan(values, n):
    return np.concatenate([np.full(n - len(values), np.nan), values])


def cv_of(sd, mean):
    a = np.abs(mean)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(EPSILON > a, np.nan, np.where(sd > 0, sd / a, 0.0))


def qcv_of(lo, mid, hi):
    med = np.abs(mid)
    with np.errstate(divide="ignore", invalid="ignore"):
        iqr = hi - lo
        return np.where((EPSILON > med) | ~(iqr >= 0), np.nan, iqr / med)


def pandas_peers(prices, lookback):
    """Interval 1: every return is a sample, so the window is pandas's rolling window."""
    import pandas as pd

    n, m = len(prices), lookback - 1
    # odd m, not a multiple of 4: QCV takes the order statistics m // 4, m // 2 and 3m // 4
    ranks = [m // 4 / (m - 1), (m // 2) / (m - 1), (3 * m // 4) / (m - 1)]

    def volatility():
        r = pd.Series(returns_of(prices)).rolling(m)
        return with_leading_nan(r.std(ddof=0).to_numpy(), n)

    def cv():
        r = pd.Series(returns_of(prices)).rolling(m)
        sd = r.std(ddof=0).to_numpy()
        return with_leading_nan(np.where(np.isnan(sd), np.nan, cv_of(sd, r.mean().to_numpy())), n)

    def qcv():
        r = pd.Series(returns_of(prices)).rolling(m)
        lo, mid, hi = (r.quantile(q, interpolation="nearest").to_numpy() for q in ranks)
        return with_leading_nan(qcv_of(lo, mid, hi), n)

    return {"volatility": ("pandas rolling std", volatility),
            "cv": ("pandas std / |mean|", cv),
            "qcv": ("pandas 3 quantiles", qcv)}


def numpy_peers(prices, lookback, interval, rows=20_000):
    """Windows of the returns (each logarithm once) sampled by slicing, in blocks of rows."""
    from numpy.lib.stride_tricks import sliding_window_view

    n, span = len(prices), lookback - 1
    m = span // interval

    def blocks(measure):
        r = np.log(prices[interval:] / prices[:-interval])
        windows = sliding_window_view(r, (m - 1) * interval + 1)[:n - span, ::interval]
        out = np.full(n, np.nan)
        for b in range(0, n - span, rows):
            w = windows[b:b + rows]
            out[span + b:span + b + len(w)] = measure(w)
        return out

    def moments(w):
        mean = w.mean(axis=1)
        var = ((w - mean[:, None]) ** 2).mean(axis=1)
        return mean, np.where(var > 0, np.sqrt(var), 0.0)

    def quartiles(w):
        s = np.sort(w, axis=1)
        return qcv_of(s[:, m // 4], s[:, m // 2], s[:, 3 * m // 4])

    return {"volatility": ("numpy sliding windows", lambda: blocks(lambda w: moments(w)[1])),
            "cv": ("numpy sliding windows", lambda: blocks(lambda w: cv_of(*moments(w)[::-1]))),
            "qcv": ("numpy sliding windows", lambda: blocks(quartiles))}


def check(name, ours, peer):
    # the peers sum in other orders, and NumPy's logarithm is not the C library's to the bit
    if not np.allclose(ours, peer, rtol=1e-7, atol=1e-12, equal_nan=True):
        raise AssertionError(f"{name}: results differ from the peer")


def run(report):
    prices = make_tick_day()["prices"]
    ours = {"volatility": quelvar.rolling_volatility, "cv": quelvar.rolling_cv,
            "qcv": quelvar.rolling_qcv}

    def compare(name, fn, prices, lookback, interval, peer_name, peer, repeat):
        mine = lambda: fn(prices, lookback, interval, 2)  # noqa: E731
        check(name, mine(), peer())
        t = interleaved_times({"ours": mine, "peer": peer}, repeat=repeat)
        report.add(FAMILY, name, t["ours"], peer_name, t["peer"])

    for lookback in (100, 1000):
        for interval, peers in ((1, pandas_peers(prices, lookback)),
                                (5, numpy_peers(prices, lookback, 5))):
            for measure, fn in ours.items():
                slow = measure == "qcv" or interval == 5
                compare(f"{measure} L={lookback} d={interval}", fn, prices, lookback, interval,
                        *peers[measure], repeat=3 if slow else 7)
    # Most tick-to-tick returns are 0, so at interval 1 every median is 0 and QCV is NaN
    # throughout; a walk off the price grid shows the same work with values to compare.
    walk = 10.0 * np.exp(np.cumsum(np.random.default_rng(7).normal(0.0, 1e-3, len(prices))))
    compare("qcv L=100 d=1 off-grid walk", quelvar.rolling_qcv, walk, 100, 1,
            *pandas_peers(walk, 100)["qcv"], repeat=3)


if __name__ == "__main__":
    from harness import Report

    r = Report()
    run(r)
    r.print()
