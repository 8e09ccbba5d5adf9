"""Follow trades on a tick day: local price peaks, follow-volume sums and follow groups."""
import time

import numpy as np

import quelvar


def timed(fn, *args):
    t0 = time.perf_counter()
    out = fn(*args)
    seconds = time.perf_counter() - t0
    return np.array(out), seconds


def describe_sums(sums, volumes):
    followed = sums > volumes
    top = np.sort(sums)[-3:][::-1]
    return (f"{followed.mean():6.1%} trades have follow trades, largest sums "
            + ", ".join(f"{x:,.0f}" for x in top))


def describe_groups(groups):
    numbers, sizes = np.unique(groups[groups > 0], return_counts=True)
    repeated = sizes > 1
    return (f"{len(numbers)} groups, {repeated.sum()} with follow trades "
            f"({sizes[repeated].sum()} trades), largest {sizes.max() if len(sizes) else 0} trades")


def run(day):
    times, prices, volumes, flags = day["times"], day["prices"], day["volumes"], day["flags"]
    n = len(times)
    print(f"Follow trades over {n} trades (same price and volume within the window):")
    for window in (0.1, 1.0):
        peaks, seconds = timed(quelvar.find_local_peaks_within_window, times, prices, window)
        print(f"  {window:g} s window")
        print(f"    peaks          {seconds * 1e3:8.1f} ms  {peaks.sum()} trades "
              f"({peaks.mean():.1%}) with no higher price in the window")
        for label, fn, args in (
                ("sums", quelvar.find_follow_volume_sum_same_price, ()),
                ("sums+flag", quelvar.find_follow_volume_sum_same_price_and_flag, (flags,))):
            sums, seconds = timed(fn, times, prices, volumes, *args, window)
            print(f"    {label:<14} {seconds * 1e3:8.1f} ms  {describe_sums(sums, volumes)}")
        for label, fn, args in (("groups", quelvar.mark_follow_groups, ()),
                                ("groups+flag", quelvar.mark_follow_groups_with_flag, (flags,))):
            groups, seconds = timed(fn, times, prices, volumes, *args, window)
            print(f"    {label:<14} {seconds * 1e3:8.1f} ms  {describe_groups(groups)}")


if __name__ == "__main__":
    from tickday import make_tick_day

    run(make_tick_day())
