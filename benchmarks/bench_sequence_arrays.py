"""identify_segments, find_max_range_product and compute_max_eigenvalue against the NumPy
and numba code a user would otherwise write: for segments NumPy's cumsum into preallocated
int32 buffers, for the eigenvalue the same power iteration written with NumPy's products
(one matrix-vector product per round, BLAS pinned to one thread like quelvar's). Each case
also shows the extra peak memory of one call (+N MiB in the case name), to show that no
input is copied."""
import pathlib
import sys

import numpy as np

import quelvar
from harness import interleaved_times, median_time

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


def numpy_power_iteration(a):
    """The iteration as quelvar runs it: A w of one round is the A v of the next."""
    n = a.shape[0]
    v = np.full(n, 1.0 / np.sqrt(n))
    av = a @ v
    lam = v @ av
    for r in range(1, 31):
        w = av
        norm = np.sqrt(w @ w)
        if norm < 1e-5:
            break
        w = w / norm
        av = a @ w
        nxt = w @ av
        v = w
        settled = abs(nxt - lam) < abs(nxt) * 1e-4
        lam = nxt
        if settled:
            break
    return lam, v


def one_blas_thread():
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        import contextlib
        return contextlib.nullcontext()
    return threadpool_limits(limits=1, user_api="blas")


def run(report):
    n = 10_000_000
    prices = make_tick_day(n)["prices"]
    uniform = np.random.default_rng(7).random(n)

    def numpy_segments(a):
        return np.cumsum(np.r_[1, a[1:] != a[:-1]])

    changed, numbers = np.empty(n, dtype=bool), np.empty(n, dtype=np.int32)

    def numpy_segments_int32(a):
        changed[0] = True
        np.not_equal(a[1:], a[:-1], out=changed[1:])
        return np.cumsum(changed, dtype=np.int32, out=numbers)

    ours = lambda: quelvar.identify_segments(prices)  # noqa: E731
    assert np.array_equal(ours(), numpy_segments(prices))
    assert np.array_equal(ours(), numpy_segments_int32(prices))
    name = case("segments 1e7 ticks", ours)
    times = interleaved_times({"quelvar": ours, "int32": lambda: numpy_segments_int32(prices),
                               "naive": lambda: numpy_segments(prices)})
    report.add(FAMILY, name, times["quelvar"], "numpy cumsum int32, out=", times["int32"])
    report.add(FAMILY, name, times["quelvar"], "numpy cumsum(r_[1, a!=a])", times["naive"])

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
    with one_blas_thread():
        for size, label, m in ((500, "sym", g + g.T), (500, "rand", rng.random((500, 500))),
                               (50, "rand", rng.random((50, 50)))):
            ours = lambda: quelvar.compute_max_eigenvalue(m)  # noqa: E731
            lam, vec = ours()
            want_lam, want_vec = numpy_power_iteration(m)
            assert abs(lam - want_lam) <= 1e-9 * abs(want_lam)
            assert np.allclose(vec, want_vec, rtol=0, atol=1e-9)
            times = interleaved_times({"quelvar": ours, "numpy": lambda: numpy_power_iteration(m)})
            report.add(FAMILY, case(f"eigenvalue {size}x{size} {label}", ours), times["quelvar"],
                       "numpy power iteration", times["numpy"])
