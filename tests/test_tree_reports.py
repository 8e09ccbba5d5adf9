"""PriceTree's reading methods: the structure text, the visualisation data, the statistics
report and the feature groups, against plain-Python models of their texts."""
import datetime
import decimal
import gc
import math
import random
import subprocess
import sys
import threading

import numpy as np
import pytest

from conftest import same, skip_if_sanitized
from quelvar import PriceTree
from test_tree import PROPERTIES, built, reference_build

BIG = 1.7976931348623157e308
I64_MIN, I64_MAX = -(2**63), 2**63 - 1
NAN, INF = float("nan"), float("inf")
NEG_NAN = float(np.copysign(np.nan, -1.0))
METHODS = ["get_tree_structure", "get_visualization_data", "get_tree_statistics",
           "get_all_features"]


def one_node(price=1.0, volume=1.0, time=0):
    return built([time], [price], [volume])


def chain(n):
    return built(np.arange(n), np.arange(n, dtype=np.float64), np.ones(n))


# ---------------------------------------------------------------- models of the texts

def float_text(x):
    """Shortest round-trip digits (repr's), laid out positionally or with an exponent."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    _, digits, exp = decimal.Decimal(repr(abs(x))).normalize().as_tuple()
    digits = "".join(map(str, digits))
    point = len(digits) + exp  # digits before the decimal point
    if x == 0:
        return sign + "0.0"
    if 1e-4 <= abs(x) < 1e16:
        if point <= 0:
            return sign + "0." + "0" * -point + digits
        whole, frac = (digits + "0" * point)[:point], digits[point:]
        return sign + whole + "." + (frac or "0")
    rest = "." + digits[1:] if len(digits) > 1 else ""
    return f"{sign}{digits[0]}{rest}e{point - 1}"


def fixed_text(x, places):
    """The exact binary value rounded half to even; "-" on every negative value."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    with decimal.localcontext() as ctx:
        ctx.prec = 400
        q = decimal.Decimal(abs(x)).quantize(decimal.Decimal(1).scaleb(-places),
                                             rounding=decimal.ROUND_HALF_EVEN)
    return ("-" if math.copysign(1.0, x) < 0 else "") + format(q, "f")


CYCLE = 146097 * 86400  # seconds in 400 Gregorian years, after which the calendar repeats


def timestamp_text(seconds):
    if not -8334601315200 <= seconds <= 8210266876799:
        return "Invalid timestamp"
    cycles = seconds // CYCLE  # shift into 1970..2369, where datetime works
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds - cycles * CYCLE)
    year = t.year + 400 * cycles
    year_text = f"-{-year:04d}" if year < 0 else f"+{year}" if year >= 10000 else f"{year:04d}"
    return year_text + t.strftime("-%m-%d %H:%M:%S")


def structure_model(node, level=0):
    pad = " " * (8 * level)
    lines = ["TreeNode {\n"]
    for name in ["price", "volume", "probability"]:
        lines.append(f"{pad}    {name}: {float_text(getattr(node, name))},\n")
    lines.append(f"{pad}    time: {node.time},\n")
    for name in ["left", "right"]:
        child = getattr(node, name)
        if child is None:
            lines.append(f"{pad}    {name}: None,\n")
        else:
            lines.append(f"{pad}    {name}: Some(\n{pad}        "
                         f"{structure_model(child, level + 1)},\n{pad}    ),\n")
    return "".join(lines) + pad + "}"


def label_model(node):
    return (f"Price: {fixed_text(node.price, 2)}\nVolume: {fixed_text(node.volume, 2)}\n"
            f"Prob: {fixed_text(node.probability * 100.0, 2)}%\nTime: {node.time}")


def visualization_model(root):
    nodes, edges = [], []

    def visit(node, ident):
        nodes.append((ident, label_model(node)))
        for step, child in [("L", node.left), ("R", node.right)]:
            if child is not None:
                edges.append((ident, ident + step))
                visit(child, ident + step)

    if root is not None:
        visit(root, "0")
    return nodes, edges


def report_model(p):
    """The report from the tree's property values `p`."""
    i, f2, f4 = str, lambda x: fixed_text(x, 2), lambda x: fixed_text(x, 4)
    return [
        ("Tree Depth (min/avg/max)", f"{i(p['min_depth'])}/{f2(p['avg_depth'])}/{i(p['max_depth'])}"),
        ("Total Nodes", i(p["total_nodes"])),
        ("Leaf Nodes", i(p["leaf_nodes"])),
        ("Node Distribution (leaf/internal)",
         f"{p['leaf_nodes']}/{p['internal_nodes']} (ratio: {f2(p['leaf_internal_ratio'])})"),
        ("Degree Distribution (1/2)",
         f"{p['degree_one_nodes']}/{p['degree_two_nodes']} (ratio: {f2(p['degree_ratio'])})"),
        ("Balance Factor (avg/max)", f"{f2(p['avg_balance_factor'])}/{p['max_balance_factor']}"),
        ("Skewness", f4(p["skewness"])),
        ("Path Length (avg/max)", f"{f2(p['avg_path_length'])}/{p['max_path_length']}"),
        ("Subtree Nodes (avg/max)", f"{f2(p['avg_subtree_nodes'])}/{p['max_subtree_nodes']}"),
        ("Tree Width (min/avg/max)", f"{p['min_width']}/{f2(p['avg_width'])}/{p['max_width']}"),
        ("Completeness", f4(p["completeness"])),
        ("Density", f4(p["density"])),
        ("Critical Nodes", i(p["critical_nodes"])),
        ("Total Volume", f2(p["total_volume"])),
        ("Avg Volume/Node", f2(p["avg_volume_per_node"])),
        ("Price Range", f"[{f2(p['price_range'][0])}, {f2(p['price_range'][1])}]"),
        ("Time Range", f"{timestamp_text(p['time_range'][0])} \u2192 {timestamp_text(p['time_range'][1])}"),
        ("Average Search Length", f2(p["asl"])),
        ("Weighted Path Length", f2(p["wpl"])),
        ("Tree Diameter", i(p["diameter"])),
    ]


GROUPS = {
    "structure": ["min_depth", "max_depth", "avg_depth", "total_nodes", "leaf_nodes",
                  "internal_nodes"],
    "distribution": ["leaf_internal_ratio", "degree_one_nodes", "degree_two_nodes",
                     "degree_ratio"],
    "balance": ["avg_balance_factor", "max_balance_factor", "skewness"],
    "path_tree": ["avg_path_length", "max_path_length", "avg_subtree_nodes",
                  "max_subtree_nodes"],
    "shape": ["min_width", "max_width", "avg_width", "completeness", "density",
              "critical_nodes"],
    "efficiency": ["asl", "wpl", "diameter"],
    "data": ["total_volume", "avg_volume_per_node", "min_price", "max_price",
             "earliest_time", "latest_time"],
}


def features_model(p):
    p = dict(p, min_price=p["price_range"][0], max_price=p["price_range"][1],
             earliest_time=p["time_range"][0], latest_time=p["time_range"][1])
    return {group: {name: float(p[name]) for name in names} for group, names in GROUPS.items()}


def properties(tree):
    return {name: getattr(tree, name) for name in PROPERTIES}


# ---------------------------------------------------------------- the methods as Python sees them

@pytest.mark.parametrize("name", METHODS)
def test_methods_take_no_arguments_and_document_their_signature(name):
    tree = one_node()
    method = getattr(tree, name)
    assert getattr(PriceTree, name).__doc__ is None
    assert getattr(PriceTree, name).__text_signature__ == "($self)"
    with pytest.raises(TypeError, match=rf"^PriceTree\.{name}\(\) takes no arguments \(1 given\)$"):
        method(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        method(x=1)
    with pytest.raises(TypeError):
        getattr(PriceTree, name)(5)


def test_never_built():
    tree = PriceTree()
    assert tree.get_tree_structure() == "Empty tree"
    assert same(tree.get_visualization_data(), ([], []))
    digits = str(int(BIG))
    assert len(digits) == 309
    assert [value for _, value in tree.get_tree_statistics()] == [
        "0/0.00/0", "0", "0", "0/0 (ratio: 0.00)", "0/0 (ratio: 0.00)", "0.00/0", "0.0000",
        "0.00/0", "0.00/0", "0/0.00/0", "0.0000", "0.0000", "0", "0.00", "0.00",
        f"[{digits}.00, -{digits}.00]", "Invalid timestamp \u2192 Invalid timestamp",
        "0.00", "0.00", "0"]
    expected = {g: dict.fromkeys(names, 0.0) for g, names in GROUPS.items()}
    expected["data"].update(min_price=BIG, max_price=-BIG, earliest_time=9.223372036854776e18,
                            latest_time=-9.223372036854776e18)
    assert same(tree.get_all_features(), expected)
    tree.build_tree(np.array([], np.int64), np.array([]), np.array([]))
    assert tree.get_tree_structure() == "Empty tree"


def test_one_node():
    tree = one_node(100.0, 5.0, 1700000000)
    assert tree.get_tree_structure() == "\n".join([
        "TreeNode {", "    price: 100.0,", "    volume: 5.0,", "    probability: 1.0,",
        "    time: 1700000000,", "    left: None,", "    right: None,", "}"])
    assert same(tree.get_visualization_data(),
                ([("0", "Price: 100.00\nVolume: 5.00\nProb: 100.00%\nTime: 1700000000")], []))
    rows = dict(tree.get_tree_statistics())
    assert (rows["Total Nodes"], rows["Leaf Nodes"]) == ("1", "1")
    assert rows["Node Distribution (leaf/internal)"] == "1/0 (ratio: 0.00)"
    assert rows["Price Range"] == "[100.00, 100.00]"
    assert rows["Time Range"] == "2023-11-14 22:13:20 \u2192 2023-11-14 22:13:20"


def test_two_node_structure():
    tree = built([1, 2], [100.0, 101.5], [10.0, 30.0])
    assert tree.get_tree_structure() == """\
TreeNode {
    price: 100.0,
    volume: 10.0,
    probability: 0.25,
    time: 1,
    left: None,
    right: Some(
        TreeNode {
            price: 101.5,
            volume: 30.0,
            probability: 0.75,
            time: 2,
            left: None,
            right: None,
        },
    ),
}"""


@pytest.mark.parametrize("value, text", [
    (5e-5, "5e-5"), (1e-4, "0.0001"), (9.999999999999999e-05, "9.999999999999999e-5"),
    (2.5e-7, "2.5e-7"), (-2.5e-7, "-2.5e-7"), (1e-5, "1e-5"),
    (2e16, "2e16"), (1e16, "1e16"), (9999999999999998.0, "9999999999999998.0"),
    (1e15, "1000000000000000.0"), (1.2345e20, "1.2345e20"),
    (123456789012345680.0, "1.2345678901234568e17"),
    (1 / 3, "0.3333333333333333"), (0.1 + 0.2, "0.30000000000000004"), (100.0, "100.0"),
    (101.5, "101.5"), (0.001, "0.001"), (-1234.5, "-1234.5"),
    (0.0, "0.0"), (-0.0, "-0.0"), (NAN, "NaN"), (NEG_NAN, "NaN"), (INF, "inf"), (-INF, "-inf"),
    (5e-324, "5e-324"), (2.2250738585072014e-308, "2.2250738585072014e-308"),
    (BIG, "1.7976931348623157e308"), (-BIG, "-1.7976931348623157e308"),
])
def test_float_text(value, text):
    assert float_text(value) == text  # the model agrees with the table
    structure = one_node(price=value).get_tree_structure()
    assert structure.splitlines()[1] == f"    price: {text},"


@pytest.mark.parametrize("value, text", [
    (0.125, "0.12"), (0.375, "0.38"), (100.126, "100.13"), (2.675, "2.67"), (1.005, "1.00"),
    (0.005, "0.01"), (0.015, "0.01"), (0.025, "0.03"), (-0.001, "-0.00"), (-0.0, "-0.00"),
    (0.0, "0.00"), (5e-324, "0.00"), (-5e-324, "-0.00"), (-12.345, "-12.35"),
    (1e20, "100000000000000000000.00"), (2.0**70, "1180591620717411303424.00"),
    (BIG, str(int(BIG)) + ".00"), (NAN, "NaN"), (NEG_NAN, "NaN"), (INF, "inf"), (-INF, "-inf"),
])
def test_two_decimal_text(value, text):
    assert fixed_text(value, 2) == text
    tree = one_node(price=value)
    assert tree.get_visualization_data()[0][0][1].splitlines()[0] == f"Price: {text}"
    if math.isfinite(value):  # the range starts at the finite extremes: inf never passes them
        assert dict(tree.get_tree_statistics())["Price Range"] == f"[{text}, {text}]"


@pytest.mark.parametrize("volumes, label_lines", [
    ([1.0, 2.0], ["Volume: 1.00", "Prob: 33.33%"]),
    ([0.0, 0.0], ["Volume: 0.00", "Prob: NaN%"]),
    ([1.0, -1.0], ["Volume: 1.00", "Prob: inf%"]),
    ([NAN, 1.0], ["Volume: NaN", "Prob: NaN%"]),
])
def test_label_volume_and_percentage(volumes, label_lines):
    tree = built([-5, 0], [1.0, 2.0], volumes)
    root_label = tree.get_visualization_data()[0][0][1]
    assert root_label.splitlines()[1:] == label_lines + ["Time: -5"]


@pytest.mark.parametrize("prices, ids, edges", [
    ([2.0, 1.0, 3.0], ["0", "0L", "0R"], [("0", "0L"), ("0", "0R")]),
    ([4.0, 3.0, 2.0, 1.0], ["0", "0L", "0LL", "0LLL"], [("0", "0L"), ("0L", "0LL"), ("0LL", "0LLL")]),
    ([10.0, 5.0, 20.0, 7.0, 3.0, 15.0, 6.0],
     ["0", "0L", "0LL", "0LR", "0LRL", "0R", "0RL"],
     [("0", "0L"), ("0L", "0LL"), ("0L", "0LR"), ("0LR", "0LRL"), ("0", "0R"), ("0R", "0RL")]),
])
def test_visualization_ids_and_edges(prices, ids, edges):
    n = len(prices)
    nodes, got_edges = built(range(n), prices, [1.0] * n).get_visualization_data()
    assert [i for i, _ in nodes] == ids
    assert got_edges == edges
    assert all(type(x) is tuple and len(x) == 2 for x in nodes + got_edges)


@pytest.mark.parametrize("seconds, text", [
    (0, "1970-01-01 00:00:00"), (-1, "1969-12-31 23:59:59"),
    (1700000000, "2023-11-14 22:13:20"), (951782400, "2000-02-29 00:00:00"),
    (253402300799, "9999-12-31 23:59:59"), (253402300800, "+10000-01-01 00:00:00"),
    (-62167219200, "0000-01-01 00:00:00"), (-62167219201, "-0001-12-31 23:59:59"),
    (-62162035201, "0000-02-29 23:59:59"), (-30610224000, "1000-01-01 00:00:00"),
    (-63549360000, "-0044-03-15 00:00:00"),
    (8210266876799, "+262142-12-31 23:59:59"), (8210266876800, "Invalid timestamp"),
    (-8334601315200, "-262144-12-31 00:00:00"), (-8334601315201, "Invalid timestamp"),
    (1700000000000000000, "Invalid timestamp"), (I64_MIN, "Invalid timestamp"),
    (I64_MAX, "Invalid timestamp"),
])
def test_timestamp_text(seconds, text):
    assert timestamp_text(seconds) == text
    rows = dict(built([seconds, 0], [1.0, 2.0], [1.0, 1.0]).get_tree_statistics())
    low, high = sorted([seconds, 0])
    expected_low = text if low == seconds else "1970-01-01 00:00:00"
    expected_high = text if high == seconds else "1970-01-01 00:00:00"
    assert rows["Time Range"] == f"{expected_low} \u2192 {expected_high}"


@pytest.mark.parametrize("prices, skewness_text", [
    # root with a left leaf and a right chain of two: (1 - 2) / 3
    ([0.0, -1.0, 1.0, 2.0], "-0.3333"),
    # left height 10000, right 10001: -1/20001 rounds to a negative zero
    ([0.0] + [-float(i) for i in range(1, 10001)] + [float(i) for i in range(1, 10002)], "-0.0000"),
    ([0.0, -1.0, -2.0, 1.0], "0.3333"),
])
def test_skewness_rounding(prices, skewness_text):
    n = len(prices)
    tree = built(range(n), prices, [1.0] * n)
    assert dict(tree.get_tree_statistics())["Skewness"] == skewness_text
    assert tree.get_all_features()["balance"]["skewness"] == tree.skewness


# ---------------------------------------------------------------- against the models

def _ticks(kind, n, rng):
    if kind == "walk":
        prices, x = [], 100.0
        for _ in range(n):
            x = round(x + rng.choice([-0.01, 0.0, 0.01, 0.05]), 2)
            prices.append(x)
    elif kind == "scales":
        prices = [rng.choice([1.0, -1.0]) * math.ldexp(rng.random(), rng.randrange(-1074, 1024))
                  for _ in range(n)]
    else:  # specials
        prices = [rng.choice([0.0, -0.0, NAN, INF, -INF, 5e-324, 0.125, 0.375, 1e16, 5e-5, BIG])
                  for _ in range(n)]
    times = [rng.choice([rng.randrange(-10**13, 10**13), rng.randrange(-10**10, 10**10),
                         I64_MIN, I64_MAX]) for _ in range(n)]
    volumes = [rng.choice([0.0, 1.0, 0.5, 1e-3, 7.25, 1e6]) * rng.random() for _ in range(n)]
    return np.array(times, np.int64), np.array(prices), np.array(volumes)


@pytest.mark.parametrize("kind", ["walk", "scales", "specials"])
def test_against_models(kind):
    rng = random.Random(kind)
    tree = PriceTree()
    for n in [1, 2, 3, 8, 40, 200, 200]:
        times, prices, volumes = _ticks(kind, n, rng)
        tree.build_tree(times, prices, volumes)
        root = reference_build(times, prices, volumes)
        assert tree.get_tree_structure() == structure_model(root)
        assert same(tree.get_visualization_data(), visualization_model(root))
        p = properties(tree)
        assert same(tree.get_tree_statistics(), report_model(p))
        assert same(tree.get_all_features(), features_model(p))


def test_zero_total_volume_features():
    tree = built([1, 2, 3], [1.0, 2.0, 0.5], [0.0, 0.0, 0.0])
    p = properties(tree)
    assert math.isnan(p["wpl"])
    assert same(tree.get_all_features(), features_model(p))
    assert dict(tree.get_tree_statistics())["Weighted Path Length"] == "NaN"


# ---------------------------------------------------------------- deep trees, borrows, memory

def test_deep_chains_on_a_small_stack():
    """Walks that recursed per level would overflow a 64 KiB stack long before these depths."""
    results = {}

    def work():
        deep = chain(25_000)
        results["visual"] = deep.get_visualization_data()
        results["report"] = dict(deep.get_tree_statistics())
        results["features"] = deep.get_all_features()
        results["structure"] = chain(2_000).get_tree_structure()

    old = threading.stack_size(64 * 1024)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(old)
    nodes, edges = results["visual"]
    assert len(nodes) == 25_000 and len(edges) == 24_999
    assert nodes[-1][0] == "0" + "R" * 24_999 and edges[-1] == (nodes[-2][0], nodes[-1][0])
    assert results["report"]["Tree Diameter"] == "24999"
    assert results["features"]["efficiency"]["diameter"] == 24999.0
    text = results["structure"]
    lines = text.split("\n")
    assert lines[-1] == "}" and lines[-2] == "    ),"
    innermost = " " * (8 * 1999)
    assert innermost + "    price: 1999.0," in lines
    assert text.count("TreeNode {") == 2_000 and text.count("right: None,") == 1


@skip_if_sanitized  # the sanitizer reserves its shadow memory, so a capped address space fails it
def test_outputs_too_large_for_memory_raise_memory_error():
    """In a child process whose address space is capped, so that neither the structure text
    (about 14 GB) nor the ids (about 200 MB) fit; the tree stays usable."""
    script = """
import resource, numpy as np, quelvar
n = 20_000
tree = quelvar.PriceTree()
tree.build_tree(np.arange(n), np.arange(n, dtype=np.float64), np.ones(n))
with open('/proc/self/statm') as f:
    used = int(f.read().split()[0]) * 4096
resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2**20, resource.RLIM_INFINITY))
for method in [tree.get_tree_structure, tree.get_visualization_data]:
    try:
        method()
    except MemoryError:
        print('MemoryError')
print(tree.total_nodes, len(tree.get_tree_statistics()))
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.split() == ["MemoryError", "MemoryError", "20000", "20"], out.stderr


def test_methods_refused_while_build_tree_runs():
    """A keyword name whose str() runs Python code comes back to the tree mid-build."""
    tree = one_node()
    seen = []

    class Name(str):
        def __str__(self):
            for name in METHODS:
                try:
                    getattr(tree, name)()
                except RuntimeError as e:
                    seen.append(str(e))
            return "name"

    with pytest.raises(TypeError, match="unexpected keyword argument 'name'"):
        tree.build_tree(**{Name("zz"): 1})
    assert seen == ["Already mutably borrowed"] * len(METHODS)
    assert tree.get_tree_structure().startswith("TreeNode {")  # released again


@pytest.mark.parametrize("name", ["get_visualization_data", "get_tree_statistics",
                                  "get_all_features"])
def test_build_tree_refused_from_inside(name):
    """A finalizer run by a collection while the result is being built re-enters the tree."""
    tree = chain(3_000)
    seen = []

    class Trap:
        def __del__(self):
            try:
                tree.build_tree(np.arange(1), np.ones(1), np.ones(1))
            except RuntimeError as e:
                seen.append(str(e))

    method = getattr(tree, name)
    threshold = gc.get_threshold()
    gc.collect()
    gc.disable()
    try:
        # Held so that the result's tuples and dicts come from the allocator, not from free
        # lists, and so count towards a collection.
        held = [(i, i) for i in range(3_000)] + [{i: i} for i in range(200)]
        trap = Trap()
        trap.cycle = trap
        del trap
        gc.set_threshold(1)
        gc.enable()
        method()
    finally:
        gc.enable()
        gc.set_threshold(*threshold)
    del held
    assert seen == ["Already borrowed"]
    assert tree.total_nodes == 3_000


def test_methods_read_the_current_tree():
    tree = chain(3)
    first = [getattr(tree, name)() for name in METHODS]
    tree.build_tree(np.array([9]), np.array([2.5]), np.array([4.0]))
    second = [getattr(tree, name)() for name in METHODS]
    fresh = one_node(2.5, 4.0, 9)
    assert all(same(a, getattr(fresh, name)()) for a, name in zip(second, METHODS))
    assert not any(same(a, b) for a, b in zip(first, second))
