"""Per-call overhead of the frame, timed the way users make calls: the call alone in a
plain loop (timeit), against the interpreter's own fast-call builtin math.isclose; then a
10-row call of each family against its own call overhead (a 1-row call) plus 9 rows of its
work (the per-row time of a large call). Last, the range loops through the sequence reader."""
import math
import pathlib
import sys
import timeit

import numpy as np

import quelvar
from harness import interleaved_times, median_time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
from tickday import make_tick_day  # noqa: E402

CALLS = 100_000


def per_call(stmt, namespace):
    """A function timing CALLS runs of the statement, for interleaved_times."""
    timer = timeit.Timer(stmt, globals=namespace)
    return lambda: timer.timeit(CALLS)


def python_max_range_loop(s, allow_equal=True):
    out, stack = [], []
    for i, x in enumerate(s):
        while stack and not (s[stack[-1]] > x if allow_equal else s[stack[-1]] >= x):
            stack.pop()
        out.append(i - stack[-1] if stack else i + 1)
        stack.append(i)
    return out


def family_calls():
    """(family, call on 10 rows, call on `rows` rows, rows): the small call and the large
    one whose time per row stands for the small call's work."""
    day = make_tick_day(200_000)
    t, p, v, o, f = day["times"], day["prices"], day["volumes"], day["orders"], day["flags"]
    q = quelvar

    def ticks(k):
        return t[:k], p[:k], v[:k], o[:k], f[:k]

    def entropy(k):
        tk, pk, vk, ok, _ = ticks(k)
        return lambda: q.calculate_shannon_entropy_change(tk, ok, vk, pk, 10.0)

    def follow(k):
        tk, pk, vk, _, _ = ticks(k)
        return lambda: q.find_follow_volume_sum_same_price(tk, pk, vk)

    def halfmove(k):
        tk, pk, _, _, _ = ticks(k)
        return lambda: q.find_half_energy_time(tk, pk)

    def order_gap(k):
        tk, _, vk, _, _ = ticks(k)
        return lambda: q.calculate_large_order_nearby_small_order_time_gap(vk, tk, 0.9, 0.1, 5)

    def segments(k):
        pk = p[:k].copy()
        return lambda: q.identify_segments(pk)

    def range_loop(k):
        sk = p[:k].tolist()
        return lambda: q.max_range_loop(sk)

    def tree(k):
        ti, pk, vk = day["times_i64"][:k] // 10**9, p[:k], v[:k]

        def build():
            q.PriceTree().build_tree(ti, pk, vk)
        return build

    def dtw(k):  # k rows against k columns: k * k cells
        a, b = p[:k].tolist(), p[k:2 * k].tolist()
        return lambda: q.dtw_distance(a, b)

    return [
        ("entropy", entropy, 200_000),
        ("follow", follow, 200_000),
        ("halfmove", halfmove, 200_000),
        ("order_gap", order_gap, 200_000),
        ("sequence_arrays", segments, 200_000),
        ("range_loop", range_loop, 200_000),
        ("tree", tree, 200_000),
        ("dtw", dtw, 1000),
    ]


def run(report):
    namespace = {"f": quelvar.sum_as_string, "isclose": math.isclose}
    times = interleaved_times({
        "pos": per_call("f(1, 2)", namespace),
        "pos peer": per_call("isclose(1.0, 2.0)", namespace),
        "kw": per_call("f(a=1, b=2)", namespace),
        "kw peer": per_call("isclose(a=1.0, b=2.0)", namespace),
    }, repeat=15)
    times = {k: v / CALLS for k, v in times.items()}  # seconds per call
    report.add("frame", "sum_as_string(1, 2) in a loop", times["pos"],
               "math.isclose(1.0, 2.0)", times["pos peer"])
    report.add("frame", "sum_as_string(a=1, b=2) in a loop", times["kw"],
               "math.isclose(a=1.0, b=2.0)", times["kw peer"])

    # A 10-row call should cost its own call overhead (a 1-row call: its arguments read and
    # borrowed, its result built) plus 9 more rows of work, give or take 2x.
    for family, make, rows in family_calls():
        cells = (lambda k: k * k) if family == "dtw" else (lambda k: k)
        per_row = median_time(make(rows), repeat=3) / cells(rows)
        timed = interleaved_times({"1": make(1), "10": make(10)}, repeat=7, number=1000)
        expected = timed["1"] + per_row * (cells(10) - 1)
        report.add("frame", f"{family}: 10-row call", timed["10"],
                   "1-row call + 9 rows of work", expected)

    rng = np.random.default_rng(1)
    arr = np.cumsum(rng.standard_normal(1_000_000))
    lst = arr.tolist()
    expected = python_max_range_loop(lst)
    assert quelvar.max_range_loop(lst) == expected and quelvar.max_range_loop(arr) == expected
    peer = median_time(lambda: python_max_range_loop(lst), repeat=3)
    report.add("range_loop", "max_range_loop 1e6 list", median_time(lambda: quelvar.max_range_loop(lst)),
               "plain Python stack loop", peer)
    report.add("range_loop", "max_range_loop 1e6 ndarray", median_time(lambda: quelvar.max_range_loop(arr)),
               "plain Python stack loop", peer)
