"""identify_segments, find_max_range_product and compute_max_eigenvalue against the NumPy
and numba code a user would otherwise write. Each case also shows the extra peak memory of
one call (+N MiB in the case name), to show that no input is copied."""
import pathlib
import sys

import numpy as np

import quelvar
from harness import median_time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
from tickday import make_tick_day  # noqa: E402

FAMILY = "sequence_arrays"


def peak_extra_mib(fn):
    """Extra resident memory at the peak of one call of fn, in MiB (None off Linux)."""
    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) / 1024
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak to the current resident size
    except OSError:
        return None
    before = status("VmRSS:")
    result = fn()
    peak = status("VmHWM:")
    del result
    return peak - before


def case(name, fn):
    extra = peak_extra_mib(fn)
    return name if extra is None else f"{name} +{extra:.0f}MiB"


def numba_range_product():
    try:
        import numba
    except ImportError:
        return None

    @numba.njit(cache=True)
    def range_product(a):
        n = a.shape[0]
        if n < 2:
            return 0, 0, 0.0
        best, x, y = -np.inf, 0, 0
        l, r = 0, n - 1
        while l < r:
            v = (r - l) * min(a[l], a[r])
            if v > best:
                best, x, y = v, l, r
            if a[r] > a[l]:
                l += 1
            else:
                r -= 1
        for i in range(1, n):
            v = min(a[i - 1], a[i])
            if v > best:
                best, x, y = v, i - 1, i
        return x, y, best

    return range_product


def run(report):
    n = 10_000_000
    prices = make_tick_day(n)["prices"]
    uniform = np.random.default_rng(7).random(n)

    def numpy_segments(a):
        return np.cumsum(np.r_[1, a[1:] != a[:-1]])

    assert np.array_equal(quelvar.identify_segments(prices), numpy_segments(prices))
    report.add(FAMILY, case("segments 1e7 ticks", lambda: quelvar.identify_segments(prices)),
               median_time(lambda: quelvar.identify_segments(prices)),
               "numpy cumsum(r_[1, a!=a])", median_time(lambda: numpy_segments(prices)))

    peer = numba_range_product()
    for label, a in (("ticks", prices), ("uniform", uniform)):
        if peer is not None:
            assert quelvar.find_max_range_product(a) == peer(a)
        report.add(FAMILY, case(f"range_product 1e7 {label}",
                                lambda: quelvar.find_max_range_product(a)),
                   median_time(lambda: quelvar.find_max_range_product(a)),
                   "numba two-pointer loop", None if peer is None else median_time(lambda: peer(a)))

    rng = np.random.default_rng(11)
    g = rng.standard_normal((500, 500))
    for label, m in (("sym", g + g.T), ("rand", rng.random((500, 500)))):
        report.add(FAMILY, case(f"eigenvalue 500x500 {label}",
                                lambda: quelvar.compute_max_eigenvalue(m)),
                   median_time(lambda: quelvar.compute_max_eigenvalue(m)),
                   "numpy.linalg.eigvals", median_time(lambda: np.linalg.eigvals(m), repeat=3))
