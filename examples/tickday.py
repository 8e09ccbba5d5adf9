"""A synthetic exchange tick day, reproducible from its seed.

Trades come in bursts that often share one nanosecond timestamp, prices random-walk on a
0.01 grid, volumes are lot sizes with a heavy tail, flags mark buyer- or seller-initiated
trades (66 = 'B', 83 = 'S'), and order ids repeat the way child fills of one order do.
"""
import numpy as np

DAY_START_NS = 1_700_040_600 * 10**9  # a 09:30 open, as nanoseconds since the epoch
BUY, SELL = 66, 83


def make_tick_day(n=1_000_000, seed=20261216, rows_per_100ms=50.0, distinct_orders=100_000):
    """Returns a dict of equal-length arrays: times (float64 ns), times_i64 (int64 ns),
    prices, volumes (float64), flags and orders (int64)."""
    rng = np.random.default_rng(seed)
    # Bursts: a geometric number of trades at one timestamp, or a few microseconds apart.
    burst_sizes = rng.geometric(0.35, size=n)
    burst_id = np.repeat(np.arange(n), burst_sizes)[:n]
    n_bursts = int(burst_id[-1]) + 1
    mean_burst = n / n_bursts
    mean_gap_ns = 1e8 / rows_per_100ms * mean_burst
    gaps = rng.exponential(mean_gap_ns, size=n_bursts).astype(np.int64)
    burst_start = DAY_START_NS + np.cumsum(gaps)
    jitter = np.where(rng.random(n) < 0.6, 0, rng.integers(1, 5_000, size=n))
    times_i64 = np.maximum.accumulate(burst_start[burst_id] + jitter).astype(np.int64)

    steps = rng.choice(np.array([-1, 0, 1]), size=n, p=[0.2, 0.6, 0.2])
    ticks = 1000 + np.cumsum(steps)
    prices = np.round(np.maximum(ticks, 1) * 0.01, 2)

    lots = rng.geometric(0.3, size=n)
    big = rng.random(n) < 0.01
    lots[big] *= rng.integers(10, 100, size=int(big.sum()))
    volumes = (lots * 100).astype(np.float64)

    flags = np.where(rng.random(n) < 0.5, BUY, SELL).astype(np.int64)
    # Each order fills in a run of consecutive trades; ids come back to a pool of
    # `distinct_orders` so that the same order shows up again later in the day.
    fill_runs = np.repeat(np.arange(n), rng.geometric(0.5, size=n))[:n]
    orders = (rng.permutation(max(distinct_orders, 1))[fill_runs % max(distinct_orders, 1)]
              + 10_000_000).astype(np.int64)

    return {
        "times": times_i64.astype(np.float64),
        "times_i64": times_i64,
        "prices": prices,
        "volumes": volumes,
        "flags": flags,
        "orders": orders,
    }


if __name__ == "__main__":
    day = make_tick_day()
    t = day["times"]
    span = (t[-1] - t[0]) / 1e9
    print(f"{len(t)} trades over {span:.0f} s, {len(t) / span / 10:.1f} rows per 100 ms, "
          f"{np.mean(np.diff(t) == 0):.0%} share a timestamp with the previous trade")
