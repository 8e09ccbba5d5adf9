import gc
import math
import random
import struct
import types
import weakref

import numpy as np
import pytest

import quelvar
from conftest import same, skip_if_sanitized
from quelvar import PriceTree

EPS = 2.220446049250313e-16
BIG = 1.7976931348623157e308
I64_MIN, I64_MAX = -(2**63), 2**63 - 1
NAN = float("nan")
INF = float("inf")

PROPERTIES = [
    "min_depth", "max_depth", "avg_depth", "total_nodes", "leaf_nodes", "internal_nodes",
    "leaf_internal_ratio", "degree_one_nodes", "degree_two_nodes", "degree_ratio",
    "avg_balance_factor", "max_balance_factor", "skewness", "avg_path_length",
    "max_path_length", "avg_subtree_nodes", "max_subtree_nodes", "min_width", "max_width",
    "avg_width", "completeness", "density", "critical_nodes", "asl", "wpl", "diameter",
    "total_volume", "avg_volume_per_node", "price_range", "time_range",
]

NEVER_BUILT = dict(
    {name: 0 for name in PROPERTIES},
    avg_depth=0.0, leaf_internal_ratio=0.0, degree_ratio=0.0, avg_balance_factor=0.0,
    skewness=0.0, avg_path_length=0.0, avg_subtree_nodes=0.0, avg_width=0.0,
    completeness=0.0, density=0.0, asl=0.0, wpl=0.0, total_volume=0.0,
    avg_volume_per_node=0.0, price_range=(BIG, -BIG), time_range=(I64_MAX, I64_MIN),
)




def props(tree):
    return {name: getattr(tree, name) for name in PROPERTIES}


def assert_props(tree, expected):
    got = props(tree)
    bad = {k: (got[k], v) for k, v in expected.items() if not same(got[k], v)}
    assert not bad, bad


def built(times, prices, volumes):
    tree = PriceTree()
    tree.build_tree(np.asarray(times, dtype=np.int64), np.asarray(prices, dtype=np.float64),
                    np.asarray(volumes, dtype=np.float64))
    return tree


# ---------------------------------------------------------------- plain reference

def divide(a, b):
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


class Node:
    __slots__ = ("price", "volume", "probability", "time", "left", "right")

    def __init__(self, price, volume, total, time):
        self.price, self.volume, self.time = price, volume, time
        self.probability = divide(volume, total)
        self.left = self.right = None


def sequential_sum(xs):
    s = 0.0
    for x in xs:
        s += x
    return s


def eight_partial_sum(xs):
    part = [0.0] * 8
    full = len(xs) - len(xs) % 8
    for i in range(0, full, 8):
        for k in range(8):
            part[k] += xs[i + k]
    s = 0.0
    for k in range(4):
        s += part[k] + part[k + 4]
    return sequential_sum([s] + xs[full:])


def array_total(a):
    """Sum of a float64 array: memory order with eight partial sums when contiguous
    (a reversed array too), else one by one."""
    if a.size > 1 and a.strides[0] not in (8, -8):
        return sequential_sum(a.tolist())
    return eight_partial_sum(a[::-1].tolist() if a.size > 1 and a.strides[0] == -8 else a.tolist())


def reference_build(times, prices, volumes):
    """The tree exactly as inserting every tick from the root builds it."""
    total = array_total(volumes)
    times, prices, volumes = times.tolist(), prices.tolist(), volumes.tolist()
    root = Node(prices[0], volumes[0], total, times[0])
    last_price, last_node = prices[0], None
    for t, p, v in zip(times[1:], prices[1:], volumes[1:]):
        if last_node is not None and abs(last_price - p) < EPS:
            last_node.volume = v + last_node.volume
            last_node.probability = divide(last_node.volume, total)
            last_node.time = min(t, last_node.time)
        else:
            x = root
            while True:
                side = "left" if p < x.price else "right"
                child = getattr(x, side)
                if child is None:
                    last_node = Node(p, v, total, t)
                    setattr(x, side, last_node)
                    break
                x = child
        last_price = p
    return root


def reference_props(root):
    """The 30 properties of a tree, straight from their definitions."""
    order = []  # pre-order (node, depth)
    stack = [(root, 0)]
    while stack:
        x, d = stack.pop()
        order.append((x, d))
        if x.right:
            stack.append((x.right, d + 1))
        if x.left:
            stack.append((x.left, d + 1))
    height, size = {None: 0}, {None: 0}
    for x, _ in reversed(order):
        height[x] = 1 + max(height[x.left], height[x.right])
        size[x] = 1 + size[x.left] + size[x.right]

    def ratio(a, b):
        return float(a) / float(b) if b > 0 else 0.0

    n = len(order)
    depth_sum = sum(d for _, d in order)
    max_depth = max(d for _, d in order)
    kids = [(x.left is not None) + (x.right is not None) for x, _ in order]
    balance = [abs(height[x.left] - height[x.right]) for x, _ in order]
    subtree_sum = sum(size[x] for x, _ in order)
    min_price, max_price, volume = BIG, -BIG, 0.0
    for x, _ in order:
        if x.price < min_price:
            min_price = x.price
        if x.price > max_price:
            max_price = x.price
        volume = x.volume + volume
    widths = [0] * (max_depth + 1)
    for _, d in order:
        widths[d] += 1
    wpl = 0.0
    for (x, d), k in zip(order, kids):
        if k == 0:
            wpl += float(d) * x.probability
    hl, hr = height[root.left], height[root.right]
    leaves, internal = kids.count(0), n - kids.count(0)
    threshold = ratio(subtree_sum, n)
    if max_depth <= 0:
        completeness = 1.0
    elif max_depth <= 62:
        completeness = float(n) / float(2**max_depth - 1)
    else:
        completeness = float(n) / BIG
    return {
        "min_depth": 0, "max_depth": max_depth, "avg_depth": ratio(depth_sum, n),
        "total_nodes": n, "leaf_nodes": leaves, "internal_nodes": internal,
        "leaf_internal_ratio": ratio(leaves, internal),
        "degree_one_nodes": kids.count(1), "degree_two_nodes": kids.count(2),
        "degree_ratio": ratio(kids.count(1), kids.count(2)),
        "avg_balance_factor": ratio(sum(balance), n), "max_balance_factor": max(balance),
        "skewness": (float(hl) - float(hr)) / float(hl + hr) if hl + hr > 0 else 0.0,
        "avg_path_length": ratio(depth_sum, n), "max_path_length": max_depth,
        "avg_subtree_nodes": threshold, "max_subtree_nodes": max(size[x] for x, _ in order),
        "min_width": min(widths), "max_width": max(widths),
        "avg_width": float(n) / float(len(widths)), "completeness": completeness,
        "density": 0.0 if n <= 1 else float(n - 1) / (((float(n) - 1.0) * float(n)) * 0.5),
        "critical_nodes": sum(1 for (x, _), k in zip(order, kids) if k == 1 and float(size[x]) > threshold),
        "asl": float(depth_sum + n) / float(n), "wpl": wpl,
        "diameter": max(height[x.left] + height[x.right] for x, _ in order),
        "total_volume": volume, "avg_volume_per_node": volume / float(n),
        "price_range": (min_price, max_price),
        "time_range": (min(x.time for x, _ in order), max(x.time for x, _ in order)),
    }


# ---------------------------------------------------------------- the class

def test_class_as_python_sees_it():
    assert PriceTree.__name__ == "PriceTree" and PriceTree.__qualname__ == "PriceTree"
    assert PriceTree.__module__ == "builtins"
    assert PriceTree.__bases__ == (object,)
    assert PriceTree.__doc__ is None
    with pytest.raises(TypeError):
        type("Sub", (PriceTree,), {})
    tree = PriceTree()
    assert not hasattr(tree, "__dict__")
    with pytest.raises(AttributeError):
        tree.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(tree)
    assert not gc.is_tracked(tree)
    assert quelvar.PriceTree is PriceTree and "PriceTree" in quelvar.__all__
    assert PriceTree.build_tree.__text_signature__ == "($self, times, prices, volumes)"


def test_class_registered_between_its_neighbours():
    names = quelvar.__all__
    at = names.index("PriceTree")
    before = {"sum_as_string", "dtw_distance", "transfer_entropy", "ols", "ols_predict",
              "ols_residuals", "min_range_loop", "max_range_loop", "rolling_volatility",
              "rolling_cv", "rolling_qcv", "vectorize_sentences", "vectorize_sentences_list",
              "jaccard_similarity", "identify_segments", "trend", "trend_fast",
              "find_max_range_product", "min_word_edit_distance",
              "find_local_peaks_within_window", "rolling_window_stat"}
    assert set(names[:at]) <= before and not set(names[at + 1:]) & before


def test_properties_in_order_read_only_with_empty_docs():
    descriptors = [k for k, v in vars(PriceTree).items() if isinstance(v, types.GetSetDescriptorType)]
    assert descriptors == PROPERTIES
    tree = PriceTree()
    for name in PROPERTIES:
        assert getattr(PriceTree, name).__doc__ == ""
        with pytest.raises(AttributeError):
            setattr(tree, name, 1)


@pytest.mark.parametrize("call, message", [
    (lambda: PriceTree(1), "PriceTree.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: PriceTree(1, 2), "PriceTree.__new__() takes 0 positional arguments but 2 were given"),
    (lambda: PriceTree(1, x=2), "PriceTree.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: PriceTree(x=1), "PriceTree.__new__() got an unexpected keyword argument 'x'"),
])
def test_constructor_refuses_arguments(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_constructor_accepts_empty_keywords():
    assert_props(PriceTree(**{}), NEVER_BUILT)


def test_never_built():
    assert_props(PriceTree(), NEVER_BUILT)


I64 = np.array([1, 2], dtype=np.int64)
F64 = np.array([1.0, 2.0])


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "PriceTree.build_tree() missing 3 required positional arguments: 'times', 'prices', and 'volumes'"),
    ((I64,), {"volumes": F64}, "PriceTree.build_tree() missing 1 required positional argument: 'prices'"),
    ((I64, F64, F64, F64), {}, "PriceTree.build_tree() takes 3 positional arguments but 4 were given"),
    ((I64, F64, F64), {"times": I64}, "PriceTree.build_tree() got multiple values for argument 'times'"),
    ((I64, F64, F64), {"x": 1}, "PriceTree.build_tree() got an unexpected keyword argument 'x'"),
    ((F64, F64, F64), {}, "argument 'times': type mismatch:\n from=float64, to=int64"),
    ((I64, I64, F64), {}, "argument 'prices': type mismatch:\n from=int64, to=float64"),
    ((I64, F64, None), {}, "argument 'volumes': 'NoneType' object cannot be converted to ..."),
    ((I64, [1.0, 2.0], F64), {}, "argument 'prices': 'list' object cannot be converted to ..."),
    ((I64, F64, F64.reshape(2, 1)), {}, "argument 'volumes': dimensionality mismatch:\n from=2, to=1"),
])
def test_refused_calls_leave_the_tree_unchanged(args, kwargs, message):
    tree = built([5, 6, 7], [3.0, 1.0, 2.0], [1.0, 1.0, 2.0])
    before = props(tree)
    with pytest.raises(TypeError) as e:
        tree.build_tree(*args, **kwargs)
    if message.endswith("..."):  # the array type's name is the array reader's
        assert str(e.value).startswith(message[:-3])
    else:
        assert str(e.value) == message
    assert_props(tree, before)


@pytest.mark.parametrize("prices, volumes", [([1.0], [1.0, 1.0]), ([1.0, 2.0], [1.0])])
def test_short_prices_or_volumes_refused_before_the_tree_changes(prices, volumes):
    tree = built([5, 6, 7], [3.0, 1.0, 2.0], [1.0, 1.0, 2.0])
    before = props(tree)
    with pytest.raises(ValueError, match="at least as long as times"):
        tree.build_tree(I64, np.array(prices), np.array(volumes))
    assert_props(tree, before)
    tree.build_tree(I64, F64, F64)
    assert tree.total_nodes == 2


def test_borrows_while_build_tree_runs():
    """A keyword name whose str() runs Python code comes back to the tree mid-call."""
    tree = built([1], [1.0], [1.0])
    seen = []

    class Name(str):
        def __str__(self):
            for attempt in (lambda: tree.total_nodes,
                            lambda: tree.build_tree(I64, F64, F64)):
                try:
                    attempt()
                except RuntimeError as e:
                    seen.append(str(e))
            return "name"

    with pytest.raises(TypeError, match="unexpected keyword argument 'name'"):
        tree.build_tree(**{Name("zz"): 1})
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert tree.total_nodes == 1
    tree.build_tree(I64, F64, F64)  # the borrow was released
    assert tree.total_nodes == 2


# ---------------------------------------------------------------- builds

def test_one_tick():
    assert_props(built([7], [2.5], [4.0]), {
        "min_depth": 0, "max_depth": 0, "avg_depth": 0.0, "total_nodes": 1, "leaf_nodes": 1,
        "internal_nodes": 0, "leaf_internal_ratio": 0.0, "degree_one_nodes": 0,
        "degree_two_nodes": 0, "degree_ratio": 0.0, "avg_balance_factor": 0.0,
        "max_balance_factor": 0, "skewness": 0.0, "avg_path_length": 0.0, "max_path_length": 0,
        "avg_subtree_nodes": 1.0, "max_subtree_nodes": 1, "min_width": 1, "max_width": 1,
        "avg_width": 1.0, "completeness": 1.0, "density": 0.0, "critical_nodes": 0, "asl": 1.0,
        "wpl": 0.0, "diameter": 0, "total_volume": 4.0, "avg_volume_per_node": 4.0,
        "price_range": (2.5, 2.5), "time_range": (7, 7)})


def test_rising_chain():
    assert_props(built([1, 2, 3], [1.0, 2.0, 3.0], [1.0, 1.0, 2.0]), {
        "max_depth": 2, "avg_depth": 1.0, "leaf_nodes": 1, "internal_nodes": 2,
        "leaf_internal_ratio": 0.5, "degree_one_nodes": 2, "degree_two_nodes": 0,
        "degree_ratio": 0.0, "max_balance_factor": 2, "avg_balance_factor": 1.0,
        "skewness": -1.0, "avg_subtree_nodes": 2.0, "max_subtree_nodes": 3,
        "critical_nodes": 1, "min_width": 1, "max_width": 1, "avg_width": 1.0,
        "completeness": 1.0, "density": 0.6666666666666666, "asl": 2.0, "wpl": 2 * 0.5,
        "diameter": 2})


def test_perfect_tree():
    assert_props(built([1, 2, 3], [2.0, 1.0, 3.0], [1.0, 1.0, 2.0]), {
        "max_depth": 1, "avg_depth": 2 / 3, "leaf_nodes": 2, "internal_nodes": 1,
        "leaf_internal_ratio": 2.0, "degree_two_nodes": 1, "degree_ratio": 0.0,
        "max_balance_factor": 0, "avg_balance_factor": 0.0, "skewness": 0.0,
        "avg_subtree_nodes": 5 / 3, "min_width": 1, "max_width": 2, "avg_width": 1.5,
        "completeness": 3.0, "asl": 5 / 3, "wpl": 0.25 + 0.5, "diameter": 2,
        "critical_nodes": 0})


def test_chain_of_64_nodes_completeness():
    tree = built(range(64), np.arange(64.0), np.ones(64))
    assert tree.max_depth == 63
    assert same(tree.completeness, 3.560118173611523e-307)
    assert tree.critical_nodes == 32  # sizes 64..33 exceed the average 32.5


@pytest.mark.parametrize("times, prices, volumes, expected", [
    # the second tick never merges with the root; the third merges into the second
    ([1, 2, 3], [10.0, 10.0, 10.0], [1.0, 2.0, 3.0],
     {"total_nodes": 2, "skewness": -1.0, "wpl": 5 / 6, "time_range": (1, 2), "total_volume": 6.0}),
    # volumes beyond times count in the probabilities, not in total_volume
    ([5, 3], [10.0, 11.0, 12.0], [1.0, 1.0, 1.0],
     {"total_nodes": 2, "wpl": 1 / 3, "total_volume": 2.0, "time_range": (3, 5)}),
    # a merge keeps the smallest time
    ([1, 9, 4], [10.0, 11.0, 11.0], [1.0, 1.0, 1.0],
     {"total_nodes": 2, "wpl": 2 / 3, "time_range": (1, 4), "price_range": (10.0, 11.0)}),
    # a price coming back after another does not merge: right, then left
    ([1, 2, 3], [10.0, 11.0, 10.0], [1.0, 1.0, 1.0],
     {"total_nodes": 3, "max_depth": 2, "skewness": -1.0, "diameter": 2}),
    # merging compares with the previous tick, so a creeping run is one node
    ([1, 2, 3, 4], [0.5, 0.75, 0.75 + 2**-54, 0.75 + 2**-53], [1.0, 1.0, 1.0, 1.0],
     {"total_nodes": 2, "wpl": 0.75, "price_range": (0.5, 0.75)}),
    # exactly one epsilon apart is not "within"
    ([1, 2, 3], [1.0, 1.0, 1.0 + EPS], [1.0, 1.0, 1.0], {"total_nodes": 3}),
    # NaN goes right everywhere and never merges
    ([1, 2, 3], [1.0, NAN, NAN], [1.0, 1.0, 1.0],
     {"total_nodes": 3, "max_depth": 2, "price_range": (1.0, 1.0)}),
    ([1, 2, 3], [NAN, 0.0, NAN], [1.0, 1.0, 1.0], {"total_nodes": 3, "max_depth": 2}),
    ([1, 2, 3, 4], [NAN, NAN, NAN, NAN], [1.0, 1.0, 1.0, 1.0],
     {"total_nodes": 4, "price_range": (BIG, -BIG), "diameter": 3}),
    # a zero total volume gives NaN probabilities
    ([1, 2, 3], [2.0, 1.0, 3.0], [0.0, 0.0, 0.0],
     {"wpl": NAN, "total_volume": 0.0, "avg_volume_per_node": 0.0}),
    # inf - inf is NaN: no merge
    ([1, 2, 3], [1.0, INF, INF], [1.0, 1.0, 1.0], {"total_nodes": 3}),
    # the first of ±0 met by the walk stays the extreme
    ([1, 2], [0.0, -0.0], [1.0, 1.0], {"price_range": (0.0, 0.0)}),
    ([1, 2, 3], [-0.0, 5.0, 0.0], [1.0, 1.0, 1.0], {"price_range": (-0.0, 5.0)}),
    ([I64_MAX, I64_MIN], [1.0, 2.0], [1.0, 1.0], {"time_range": (I64_MIN, I64_MAX)}),
])
def test_build_examples(times, prices, volumes, expected):
    tree = built(times, prices, volumes)
    assert_props(tree, expected)
    assert_props(tree, reference_props(reference_build(
        np.array(times, dtype=np.int64), np.array(prices), np.array(volumes))))


def test_empty_build_keeps_the_tree():
    tree = built([1, 2], [1.0, 2.0], [1.0, 1.0])
    before = props(tree)
    empty = np.array([], dtype=np.int64)
    tree.build_tree(empty, np.array([]), np.array([]))
    tree.build_tree(empty, np.array([5.0]), np.array([]))  # nothing is read
    assert_props(tree, before)
    fresh = PriceTree()
    fresh.build_tree(empty, np.array([]), np.array([]))
    assert_props(fresh, NEVER_BUILT)


def test_second_build_describes_only_the_second_tree():
    tree = built(range(50), np.arange(50.0), np.ones(50))
    tree.build_tree(np.array([9, 3, 4]), np.array([2.0, 1.0, 3.0]), np.array([1.0, 2.0, 3.0]))
    assert_props(tree, props(built([9, 3, 4], [2.0, 1.0, 3.0], [1.0, 2.0, 3.0])))


# ---------------------------------------------------------------- the volume total

def _volume_cases():
    rng = np.random.default_rng(303)  # a draw on which every summation order differs
    base = rng.choice(np.array([1e16, 1.0, 3.0, -1e16, 0.1, 7.5, 1e-3, 2.0**53]), size=41)
    return {
        "contiguous": base,
        "reversed": base[::-1],
        "strided": base[::2],
        "reversed strided": base[::-3],
    }


@pytest.mark.parametrize("kind", list(_volume_cases()))
def test_total_volume_sums_in_memory_order(kind):
    volumes = _volume_cases()[kind]
    tree = PriceTree()
    tree.build_tree(np.array([0, 1], dtype=np.int64), np.array([1.0, 2.0]), volumes)
    assert same(tree.wpl, float(volumes[1]) / array_total(volumes))


def test_volume_total_rules_differ():
    """Each summation rule must give its own total here, or the test above proves nothing."""
    cases = _volume_cases()
    forward, backward = cases["contiguous"].tolist(), cases["reversed"].tolist()
    assert len({eight_partial_sum(forward), eight_partial_sum(backward),
                sequential_sum(forward), sequential_sum(backward)}) == 4
    for kind in ["strided", "reversed strided"]:
        xs = cases[kind].tolist()
        assert sequential_sum(xs) not in (eight_partial_sum(xs), eight_partial_sum(xs[::-1]))


# ---------------------------------------------------------------- against plain insertion

def _ticks(kind, n, rng):
    if kind == "repeats":
        prices = [float(rng.randrange(4)) for _ in range(n)]
    elif kind == "specials":
        prices = [rng.choice([0.0, -0.0, INF, -INF, NAN, 1.0, -1.0]) for _ in range(n)]
    elif kind == "nan sprinkled":
        prices = [NAN if rng.random() < 0.2 else float(rng.randrange(8)) for _ in range(n)]
    elif kind == "creeping merges":
        prices, x = [], 0.5
        for _ in range(n):
            x = x + rng.choice([2**-54, -(2**-54), 0.0, 0.125, -0.125])
            prices.append(x)
    elif kind == "rising":
        prices = [float(i) for i in range(n)]
    elif kind == "falling":
        prices = [float(-i) for i in range(n)]
    elif kind == "zigzag":
        prices = [float(i // 2) if i % 2 else float(n - i // 2) for i in range(n)]
    else:  # random walk on a price grid
        prices, x = [], 100.0
        for _ in range(n):
            x = round(x + rng.choice([-0.01, 0.0, 0.0, 0.01]), 2)
            prices.append(x)
    times = [rng.randrange(-1000, 1000) for _ in range(n)]
    volumes = [rng.choice([0.0, 1.0, 2.5, 100.0, 1e-3, 7.0]) * rng.random() for _ in range(n)]
    return (np.array(times, dtype=np.int64), np.array(prices), np.array(volumes))


@pytest.mark.parametrize("kind", ["repeats", "specials", "nan sprinkled", "creeping merges",
                                  "rising", "falling", "zigzag", "walk"])
def test_matches_plain_insertion(kind):
    rng = random.Random(kind)
    tree = PriceTree()  # one object, rebuilt: nothing may survive from an earlier build
    for n in [1, 2, 3, 5, 17, 64, 300, 300, 1000]:
        times, prices, volumes = _ticks(kind, n, rng)
        tree.build_tree(times, prices, volumes)
        assert_props(tree, reference_props(reference_build(times, prices, volumes)))


@pytest.mark.parametrize("step", [-1, 2, -3])
def test_strided_and_reversed_arrays(step):
    times, prices, volumes = (a[::step] for a in _ticks("walk", 500, random.Random(step)))
    tree = PriceTree()
    tree.build_tree(times, prices, volumes)
    assert_props(tree, reference_props(reference_build(times, prices, volumes)))


# ---------------------------------------------------------------- deep trees and memory

@pytest.mark.parametrize("shape", ["rising", "zigzag"])
def test_deep_tree(shape):
    n = 1_000_000
    i = np.arange(n)
    prices = i.astype(np.float64) if shape == "rising" else np.where(i % 2, i // 2, n - i // 2).astype(np.float64)
    tree = PriceTree()
    tree.build_tree(i.astype(np.int64), prices, np.ones(n))
    got = props(tree)
    assert got["max_depth"] == got["diameter"] == n - 1
    assert got["min_width"] == got["max_width"] == 1
    assert got["leaf_nodes"] == 1 and got["degree_one_nodes"] == n - 1
    assert got["max_balance_factor"] == n - 1
    assert got["skewness"] == (-1.0 if shape == "rising" else 1.0)
    assert got["critical_nodes"] == n // 2
    assert same(got["wpl"], float(n - 1) * (1.0 / n))
    del tree  # releasing a chain of a million nodes must not recurse


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@skip_if_sanitized
def test_repeated_builds_do_not_leak():
    times, prices, volumes = _ticks("walk", 200_000, random.Random(1))
    tree = PriceTree()
    for _ in range(3):
        tree.build_tree(times, prices, volumes)
        PriceTree().build_tree(times, prices, volumes)
    start = _rss_bytes()
    for _ in range(30):
        tree.build_tree(times, prices, volumes)
        PriceTree().build_tree(times, prices, volumes)
        tree.wpl, tree.min_width, tree.critical_nodes
    assert _rss_bytes() - start < 8 * 2**20
