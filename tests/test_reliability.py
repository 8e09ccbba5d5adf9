"""What keeps a user's session safe whatever the call: forked children, lengths that lie,
no growth from repeated or refused calls, and calls from many threads."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import quelvar
from conftest import same, skip_if_sanitized
from entry_points import ENTRY_POINTS, HASH_ORDER_DEPENDENT, VOCABULARY_ORDER_DEPENDENT

HERE = os.path.dirname(os.path.abspath(__file__))


def run_child(script, timeout=120):
    """Runs a script in a fresh interpreter that sees this test folder; returns its stdout."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=timeout, env=env)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout


# ---------------------------------------------------------------- fork

POOLED = ["find_half_energy_time", "find_half_extreme_time", "dataframe_corrwith"]


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize("call_in_parent", [True, False])
def test_calls_after_fork_complete_with_the_same_result(name, call_in_parent):
    out = run_child(f"""
        import functools, multiprocessing, os, sys
        import numpy as np
        from conftest import same
        from entry_points import ENTRY_POINTS, HASH_ORDER_DEPENDENT, VOCABULARY_ORDER_DEPENDENT
        fn, args, kwargs = ENTRY_POINTS[{name!r}]
        # Enough rows that the pool is used rather than the calling thread.
        big = tuple(np.tile(a, 40) if isinstance(a, np.ndarray) else a for a in args)
        if {call_in_parent}:
            fn(*big, **kwargs)
        expected = None
        pid = os.fork()
        if pid == 0:
            ok = all(same(fn(*big, **kwargs), fn(*big, **kwargs)) for _ in range(3))
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        expected = fn(*big, **kwargs)
        with multiprocessing.get_context("fork").Pool(3) as pool:
            results = pool.starmap(functools.partial(fn, **kwargs), [big] * 6)
        assert all(same(r, expected) for r in results)
        print("ok")
    """, timeout=60)
    assert out.strip() == "ok"


# ---------------------------------------------------------------- lengths that lie

class OverstatedLength:
    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("length", [10**12, sys.maxsize])
def test_sequences_are_read_as_far_as_their_items_go(length):
    s = OverstatedLength([1.0, 3.0, 2.0], length)
    assert quelvar.max_range_loop(s) == [1, 2, 1]
    assert quelvar.min_range_loop(s) == [1, 1, 2]
    assert quelvar.dtw_distance(s, [1.0, 3.0, 2.0]) == 0.0


# ---------------------------------------------------------------- leaks

class FloatRaises:
    def __float__(self):
        raise ArithmeticError("no float here")


def refused_variants(args, kwargs):
    """Calls of each kind of refused input, derived from one valid call."""
    yield args + (None,) * 16, kwargs
    yield args, dict(kwargs, no_such_parameter=1)
    for i, a in enumerate(args):
        def replaced(value):
            return args[:i] + (value,) + args[i + 1:]
        yield replaced(object()), kwargs
        yield replaced(None), kwargs
        if isinstance(a, np.ndarray):
            yield replaced(a[:1]), kwargs
            with np.errstate(invalid="ignore"):
                as_int32 = a.astype(np.int32)
            yield replaced(as_int32), kwargs
            yield replaced(a.reshape(1, -1) if a.ndim == 1 else a[0]), kwargs
            if a.dtype == np.float64:
                bad = a.copy()
                bad[::3] = np.nan
                bad[1::5] = np.inf
                yield replaced(bad), kwargs
        elif isinstance(a, list):
            yield replaced(a[:2] + [FloatRaises()]), kwargs


def call_quietly(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException:  # the internal-failure exception is one too
        pass


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@skip_if_sanitized
@pytest.mark.parametrize("name", list(ENTRY_POINTS))
def test_repeated_and_refused_calls_leak_nothing(name, capfd):
    fn, args, kwargs = ENTRY_POINTS[name]
    calls = [(args, kwargs)] + list(refused_variants(args, kwargs))
    objects = [a for a in args if not isinstance(a, (int, float))] + list(kwargs.values())
    for _ in range(50):
        for a, kw in calls:
            call_quietly(fn, a, kw)
    refs = [sys.getrefcount(o) for o in objects]
    start = rss_bytes()
    for _ in range(1000):
        for a, kw in calls:
            call_quietly(fn, a, kw)
    grown = rss_bytes() - start
    capfd.readouterr()  # fault reports of refused calls
    assert [sys.getrefcount(o) for o in objects] == refs
    assert grown < 4 * 2**20, f"{grown / 2**20:.1f} MiB after {1000 * len(calls)} calls"


@skip_if_sanitized
def test_pooled_calls_do_not_grow_on_a_loaded_machine():
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(os.cpu_count() or 2)]
    try:
        out = run_child("""
            import numpy as np, quelvar
            rng = np.random.default_rng(3)
            t = np.cumsum(rng.integers(1, 10**8, 300)).astype(np.float64)
            p = 100 + np.cumsum(rng.normal(0, 0.01, 300))
            def rss():
                with open("/proc/self/statm") as f:
                    return int(f.read().split()[1]) * 4096
            for _ in range(2000):
                quelvar.find_half_energy_time(t, p, 1.0)
            start = rss()
            for _ in range(30000):
                quelvar.find_half_energy_time(t, p, 1.0)
            print(rss() - start)
        """, timeout=300)
    finally:
        for p in busy:
            p.kill()
            p.wait()
    assert int(out) < 8 * 2**20


# ---------------------------------------------------------------- threads

def test_every_function_from_eight_threads_gives_the_single_threaded_result():
    expected = {name: fn(*args, **kw) for name, (fn, args, kw) in ENTRY_POINTS.items()}
    failures = []

    def worker():
        for _ in range(20):
            for name, (fn, args, kw) in ENTRY_POINTS.items():
                got = fn(*args, **kw)
                if name in VOCABULARY_ORDER_DEPENDENT:
                    ok = sorted(zip(*got)) == sorted(zip(*expected[name]))
                elif name in HASH_ORDER_DEPENDENT:
                    ok = np.allclose(got, expected[name], rtol=1e-12, atol=0, equal_nan=True)
                else:
                    ok = same(got, expected[name])
                if not ok:
                    failures.append(name)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert failures == []


def test_a_shared_tree_rebuilt_while_others_read_it():
    from entry_points import PRICES, TIMES_I64, VOLUMES
    tree = quelvar.PriceTree()
    tree.build_tree(TIMES_I64, PRICES, VOLUMES)
    expected = (tree.total_nodes, tree.wpl, tree.price_range)
    errors = []

    def rebuild():
        for _ in range(300):
            try:
                tree.build_tree(TIMES_I64, PRICES, VOLUMES)
            except RuntimeError as e:
                errors.append(str(e))

    def read():
        for _ in range(300):
            try:
                if (tree.total_nodes, tree.wpl, tree.price_range) != expected:
                    errors.append("changed")
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=rebuild)] + [threading.Thread(target=read) for _ in range(7)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert set(errors) <= {"Already borrowed", "Already mutably borrowed"}
