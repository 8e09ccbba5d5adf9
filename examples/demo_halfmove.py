"""Half-move times and large-order time gaps on a tick day."""
import time

import numpy as np

import quelvar


def timed(fn, *args, **kwargs):
    t0 = time.perf_counter()
    out = fn(*args, **kwargs)
    return np.array(out), time.perf_counter() - t0


def run(day):
    times, prices, volumes, flags = day["times"], day["prices"], day["volumes"], day["flags"]
    n = len(times)
    print(f"Half-move times over {n} trades, 5 s window:")
    for name, fn in (("half-extreme", quelvar.find_half_extreme_time),
                     ("half-energy", quelvar.find_half_energy_time)):
        for direction in ("ignore", "pos", "neg"):
            out, seconds = timed(fn, times, prices, 5.0, direction)
            timed_rows = out[np.isfinite(out) & (out > 0) & (out < 5.0)]
            median = f"{np.median(timed_rows):.3f} s" if len(timed_rows) else "n/a"
            print(f"  {name:<12} {direction:<6} {seconds * 1e3:8.1f} ms  "
                  f"{len(timed_rows) / n:6.1%} rows reach half the move inside the window, "
                  f"median {median}; {np.isnan(out).mean():6.1%} NaN")

    print("Large orders (top 1% volume) to small orders (bottom 50%), nearest 5 on each side:")
    for label, kwargs in (("any flag", {}),
                          ("same flag", dict(flags=flags, flag_filter="same")),
                          ("other flag", dict(flags=flags, flag_filter="diff")),
                          ("other time", dict(exclude_same_time=True))):
        out, seconds = timed(quelvar.calculate_large_order_nearby_small_order_time_gap,
                             volumes, times, 0.99, 0.5, 5, **kwargs)
        found = out[~np.isnan(out)]
        print(f"  {label:<11} {seconds * 1e3:8.1f} ms  {len(found)} large orders, "
              f"mean gap {found.mean() * 1e3:.2f} ms, median {np.median(found) * 1e3:.2f} ms")


if __name__ == "__main__":
    from tickday import make_tick_day

    run(make_tick_day())
