"""Per-call overhead of the frame, and the range loops through the sequence reader."""
import math

import numpy as np

import quelvar
from harness import median_time


def python_max_range_loop(s, allow_equal=True):
    out, stack = [], []
    for i, x in enumerate(s):
        while stack and not (s[stack[-1]] > x if allow_equal else s[stack[-1]] >= x):
            stack.pop()
        out.append(i - stack[-1] if stack else i + 1)
        stack.append(i)
    return out


def run(report):
    calls = 200_000
    ours = median_time(lambda: [quelvar.sum_as_string(1, 2) for _ in range(calls)], repeat=5) / calls
    peer = median_time(lambda: [math.copysign(1.0, 2.0) for _ in range(calls)], repeat=5) / calls
    report.add("frame", "sum_as_string(1, 2) per call", ours, "math.copysign(1.0, 2.0)", peer)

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
