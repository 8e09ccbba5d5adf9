"""Series measures on a tick day: the price trend of the day and of each minute, and the
transfer entropy between order flow and price moves on 100 ms bars."""
import time

import numpy as np

import quelvar

from demo_follow import timed


def run(day):
    times, prices = day["times"], day["prices"]
    signed = np.where(day["flags"] == 66, day["volumes"], -day["volumes"])
    n = len(times)

    print(f"Trend over {n} trades (correlation with the trade number):")
    values = prices.tolist()
    whole, seconds = timed(quelvar.trend, values)
    fast, fast_seconds = timed(quelvar.trend_fast, prices)
    print(f"  whole day      trend {float(whole):+.4f} ({seconds * 1e3:.1f} ms from a list), "
          f"trend_fast / sqrt(n) {float(fast) / np.sqrt(n):+.4f} ({fast_seconds * 1e3:.2f} ms)")
    minute = ((times - times[0]) // 6e10).astype(np.int64)
    edges = np.flatnonzero(np.diff(minute)) + 1
    t0 = time.perf_counter()
    trends = [quelvar.trend_fast(part) / np.sqrt(len(part)) for part in np.split(prices, edges)]
    seconds = time.perf_counter() - t0
    ups = sum(t > 0.5 for t in trends)
    downs = sum(t < -0.5 for t in trends)
    print(f"  minutes        {len(trends)} windows in {seconds * 1e3:.1f} ms: {ups} rising, {downs} falling "
          f"(|r| > 0.5), strongest {max(trends, key=abs):+.3f}")

    bar = ((times - times[0]) // 1e8).astype(np.int64)
    bars = np.unique(bar)
    flow = np.bincount(np.searchsorted(bars, bar), weights=signed)
    last = prices[np.r_[np.flatnonzero(np.diff(bar)), n - 1]]
    move = np.r_[0.0, np.diff(last)]
    shuffled = np.random.default_rng(1).permutation(flow)
    print(f"Transfer entropy on {len(bars)} bars of 100 ms (10 rank bins, lag 1 bar):")
    for label, x, y in (("flow -> move", flow, move), ("move -> flow", move, flow),
                        ("shuffled flow -> move", shuffled, move)):
        value, seconds = timed(quelvar.transfer_entropy, x, y, 1, 10)
        print(f"  {label:<22} {float(value):+.4f}  ({seconds * 1e3:5.1f} ms)")


if __name__ == "__main__":
    from tickday import make_tick_day

    run(make_tick_day())
