"""brachistochrone_curve on 1e6 positions against the same algorithm compiled by numba: the
fit, then one bisection per position with the C runtime's sine and cosine. The serial
version is the like-for-like peer (quelvar runs on the calling thread); a prange version
over the positions shows what the processor's other cores add."""
import math

import numpy as np

import quelvar
from harness import interleaved_times

FAMILY = "brachistochrone_curve"
N = 1_000_000
POINTS = (0.0, 0.0, 1.0, -1.0)


def numba_kernels():
    try:
        import numba
    except ImportError:
        return None

    def curve(x1, y1, x2, y2, x_series, out):
        if x2 < x1:
            xs, ys, xe, ye = x2, y2, x1, y1
        else:
            xs, ys, xe, ye = x1, y1, x2, y2
        dx, dy = xe - xs, ye - ys
        ady = abs(dy)
        r = math.sqrt(dy * dy + dx * dx) * 0.5
        r_step, th, th_step = r * 0.1, math.pi, 0.1
        for _ in range(100):
            e0 = error(r, th, dx, ady)
            if e0 > error(r + r_step, th, dx, ady):
                r = r + r_step
            elif e0 > error(r - r_step, th, dx, ady):
                r = r - r_step
            else:
                r_step = r_step * 0.5
            if e0 > error(r, th + th_step, dx, ady):
                th = th + th_step
            elif e0 > error(r, th - th_step, dx, ady):
                th = th - th_step
            else:
                th_step = th_step * 0.5
            if r_step < 1e-6 and th_step < 1e-6:
                break
        for j in numba.prange(x_series.shape[0]):
            out[j] = position(x_series[j] - xs, dx, dy, ys, r, th)
        return out

    def error(r, th, dx, ady):
        a = r * (th - math.sin(th)) - dx
        b = r * (1.0 - math.cos(th)) - ady
        return a * a + b * b

    def position(d, dx, dy, ys, r, th):
        if d < 0 or d > dx:
            return np.nan
        lo, hi = 0.0, th
        for _ in range(50):
            mid = (hi + lo) * 0.5
            xm = (mid - math.sin(mid)) * r
            if abs(xm - d) < 1e-6:
                break
            if d > xm:
                lo = mid
            else:
                hi = mid
        else:
            mid = (lo + hi) * 0.5
            if not abs((mid - math.sin(mid)) * r - d) < 9.999999999999999e-6:
                return np.nan
        h = r * (1.0 - math.cos(mid))
        return ys + h if dy > 0 else ys - h

    error = numba.njit(error)
    position = numba.njit(position)
    serial = numba.njit(curve)
    parallel = numba.njit(parallel=True)(curve)
    return (lambda *a: serial(*a, np.empty(len(a[-1]))),
            lambda *a: parallel(*a, np.empty(len(a[-1]))))


def run(report):
    kernels = numba_kernels()
    rng = np.random.default_rng(11)
    inputs = {
        "1e6 sorted": np.linspace(-0.1, 1.1, N),
        "1e6 shuffled": rng.permutation(np.linspace(-0.1, 1.1, N)),
    }
    for label, x in inputs.items():
        ours = quelvar.brachistochrone_curve(*POINTS, x)
        fns = {
            "ours": lambda: quelvar.brachistochrone_curve(*POINTS, x),
            "limit": lambda: quelvar.brachistochrone_curve(*POINTS, x, 1e9),
        }
        if kernels is not None:
            serial, parallel = kernels
            for peer in kernels:
                assert np.array_equal(peer(*POINTS, x), ours, equal_nan=True)
            fns["numba"] = lambda: serial(*POINTS, x)
        times = interleaved_times(fns, repeat=7)
        report.add(FAMILY, label, times["ours"], "numba, same algorithm", times.get("numba"))
        report.add(FAMILY, f"{label}, time limit", times["limit"], "same call without", times["ours"])
        # Timed apart: the parallel peer's workers stay busy for a while after each call
        # and would slow whatever runs next.
        if kernels is not None:
            times = interleaved_times({"ours": fns["ours"], "prange": lambda: parallel(*POINTS, x)},
                                      repeat=7)
            report.add(FAMILY, label, times["ours"], "numba prange, all cores", times["prange"])
