"""Shared timing helpers: every benchmark file times quelvar against the peer a user
would otherwise reach for, in one process, and reports median times as ratios."""
import statistics
import time


def median_time(fn, repeat=7, number=1):
    """Median wall time of `number` calls of fn over `repeat` rounds, in seconds per call."""
    fn()  # warm-up: first-call costs (imports, JIT compilation) are not what we compare
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t0) / number)
    return statistics.median(times)


class Report:
    def __init__(self):
        self.rows = []

    def add(self, family, case, ours, peer_name, peer):
        """ours / peer are seconds per call; peer may be None when the peer is unavailable."""
        self.rows.append((family, case, ours, peer_name, peer))

    def print(self):
        header = f"{'family':<22} {'case':<34} {'quelvar':>11} {'peer':<26} {'peer time':>11} {'speed-up':>9}"
        print(header)
        print("-" * len(header))
        for family, case, ours, peer_name, peer in self.rows:
            ratio = f"{peer / ours:8.2f}x" if peer is not None and ours > 0 else "      n/a"
            peer_t = fmt(peer) if peer is not None else "n/a"
            print(f"{family:<22} {case:<34} {fmt(ours):>11} {peer_name:<26} {peer_t:>11} {ratio}")


def fmt(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3f} {unit}"
    return f"{seconds / 1e-9:.1f} ns"


def interleaved_times(fns, repeat=7, number=1):
    """Median seconds per call of each of several functions (a dict name -> fn), timed in
    alternation round by round so that a slow phase of the machine hits every side alike."""
    for fn in fns.values():
        fn()  # warm-up: first-call costs (imports, JIT compilation) are not what we compare
    samples = {name: [] for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            samples[name].append((time.perf_counter() - t0) / number)
    return {name: statistics.median(ts) for name, ts in samples.items()}
