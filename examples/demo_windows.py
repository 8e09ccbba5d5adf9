"""Forward time windows on a tick day: what the next 1 s and 10 s hold for every trade."""
import time

import numpy as np

import quelvar


def timed(times, values, window, stat, include_current=False):
    t0 = time.perf_counter()
    out = quelvar.rolling_window_stat(times, values, window, stat, include_current)
    seconds = time.perf_counter() - t0
    return np.array(out), seconds


def run(day):
    seconds = (day["times"] - day["times"][0]) / 1e9
    prices = day["prices"]
    print(f"Forward windows over {len(prices)} trades (later trades only, times in seconds):")
    for window in (1.0, 10.0):
        print(f"  next {window:g} s")
        count, dt = timed(seconds, prices, window, "count")
        print(f"    count        {dt * 1e3:8.1f} ms  median {np.median(count):.0f} later "
              f"trades, {np.mean(count == 0):.1%} trades with none")
        high, dt_high = timed(seconds, prices, window, "max")
        low, dt_low = timed(seconds, prices, window, "min")
        rise = np.nanmax(high - prices)
        print(f"    max, min     {(dt_high + dt_low) * 1e3:8.1f} ms  "
              f"{np.nanmean(high > prices):.1%} trades see a higher price, "
              f"{np.nanmean(low < prices):.1%} a lower one; largest rise {rise:.2f}")
        median, dt = timed(seconds, prices, window, "median")
        drift = median - prices
        print(f"    median       {dt * 1e3:8.1f} ms  median drift above the trade price: "
              f"{np.nanmean(drift > 0):.1%}, below: {np.nanmean(drift < 0):.1%}")
        trend, dt = timed(seconds, prices, window, "trend_time")
        print(f"    trend_time   {dt * 1e3:8.1f} ms  {np.mean(~np.isnan(trend)):.1%} windows "
              f"with a trend, mean correlation {np.nanmean(trend):+.3f}")
        rank, dt = timed(seconds, prices, window, "rank", True)
        print(f"    rank         {dt * 1e3:8.1f} ms  {np.nanmean(rank == 1.0):.1%} trades at the "
              f"top of their window, {np.nanmean(rank == 0.0):.1%} at the bottom")


if __name__ == "__main__":
    from tickday import make_tick_day

    run(make_tick_day())
