"""Order-volume entropy over a tick day: how much the spread of volume over orders grows
in the 10 seconds after each new price high or low."""
import time

import numpy as np

import quelvar

WINDOW = 10.0


def _timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def _summary(name, values, seconds):
    got = values[~np.isnan(values)]
    line = f"  {name}: {got.size} values in {seconds * 1e3:.1f} ms"
    if got.size:
        line += f", mean {got.mean():+.4f}, largest {got.max():+.4f}"
    print(line)


def run(day):
    t, o, v, p = day["times"], day["orders"], day["volumes"], day["prices"]
    n = len(t)
    print(f"order-volume entropy, {n} trades, window {WINDOW:g} s")
    last = n - 1
    base, dt = _timed(lambda: quelvar.calculate_base_entropy(t, o, v, last))
    print(f"  entropy of the whole day's distribution: {base:.6f} ({dt * 1e3:.1f} ms)")
    mid = n // 2
    window, dt = _timed(lambda: quelvar.calculate_window_entropy(t, o, v, mid, WINDOW))
    print(f"  at trade {mid}: {quelvar.calculate_base_entropy(t, o, v, mid):.6f}, "
          f"extended by the window {window:.6f} ({dt * 1e3:.1f} ms)")
    highs, dt = _timed(lambda: quelvar.calculate_shannon_entropy_change(t, o, v, p, WINDOW))
    _summary("change at new highs", highs, dt)
    lows, dt = _timed(lambda: quelvar.calculate_shannon_entropy_change_at_low(t, o, v, p, WINDOW))
    _summary("change at new lows", lows, dt)
    top, dt = _timed(lambda: quelvar.calculate_shannon_entropy_change(t, o, v, p, WINDOW, 5))
    _summary("change at the 5 highest highs", top, dt)


if __name__ == "__main__":
    import pathlib
    import sys

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    from tickday import make_tick_day

    run(make_tick_day())
