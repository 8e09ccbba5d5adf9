"""Rolling volatility, CV and QCV of the tick day's log returns, sampled every d trades."""
import time

import numpy as np

import quelvar

MEASURES = (("volatility", quelvar.rolling_volatility), ("CV", quelvar.rolling_cv),
            ("QCV", quelvar.rolling_qcv))


def describe(out):
    defined = np.isfinite(out)
    if not defined.any():
        return "NaN everywhere"
    q = np.percentile(out[defined], [10, 50, 90])
    return f"{defined.mean():6.1%} defined, p10/p50/p90 {q[0]:.4g} / {q[1]:.4g} / {q[2]:.4g}"


def run(day):
    prices = day["prices"]
    print(f"Rolling dispersion of log returns over {len(prices)} trade prices:")
    for lookback, interval in ((100, 1), (100, 5), (1000, 50)):
        print(f"  lookback {lookback}, every {interval} trade{'s' if interval > 1 else ''}")
        for label, fn in MEASURES:
            t0 = time.perf_counter()
            out = fn(prices, lookback, interval)
            seconds = time.perf_counter() - t0
            print(f"    {label:<10} {seconds * 1e3:7.1f} ms  {describe(out)}")


if __name__ == "__main__":
    from tickday import make_tick_day

    run(make_tick_day())
