"""PriceTree: building a tick day's tree and reading its properties, against the same
build written in plain Python (the insertion walk, node by node); the reading methods
against reading the 30 properties once, and the visualisation lists against building the
same lists in plain Python from ready-made strings."""
import os
import pathlib
import subprocess
import sys
import time
import tracemalloc
import types

import numpy as np

from harness import interleaved_times, median_time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from tickday import make_tick_day  # noqa: E402

import quelvar  # noqa: E402

PROPERTIES = [k for k, v in vars(quelvar.PriceTree).items()
              if isinstance(v, types.GetSetDescriptorType)]


def python_build(times, prices, volumes):
    """The build a user would otherwise write: nodes as lists [price, volume, probability,
    time, left, right], every tick walked in from the root."""
    times, prices, volumes = times.tolist(), prices.tolist(), volumes.tolist()
    total = sum(volumes)
    root = [prices[0], volumes[0], volumes[0] / total, times[0], None, None]
    last_price, last_node = prices[0], None
    for t, p, v in zip(times[1:], prices[1:], volumes[1:]):
        if last_node is not None and abs(last_price - p) < 2.220446049250313e-16:
            last_node[1] += v
            last_node[2] = last_node[1] / total
            last_node[3] = min(t, last_node[3])
        else:
            x = root
            while True:
                side = 4 if p < x[0] else 5
                if x[side] is None:
                    last_node = x[side] = [p, v, v / total, t, None, None]
                    break
                x = x[side]
        last_price = p
    return root


def rising_chain(n):
    return np.arange(n, dtype=np.int64), np.arange(n, dtype=np.float64), np.ones(n)


def tick_day(n):
    day = make_tick_day(n, seed=20261216)
    return day["times_i64"], day["prices"], day["volumes"]


def random_walk(n, seed=16):
    rng = np.random.default_rng(seed)
    prices = np.round(100.0 + np.cumsum(rng.choice([-0.01, 0.0, 0.01], n)), 2)
    times = 1_700_000_000 + np.arange(n, dtype=np.int64)
    return times, prices, rng.exponential(100.0, n)


def read_properties(tree):
    return [getattr(tree, name) for name in PROPERTIES]


def python_visualization_lists(ids, labels, parents, children):
    """The best plain-Python way to the same two lists, the strings already made."""
    return list(zip(ids, labels)), list(zip(parents, children))


def time_reading_methods(report, case, ticks):
    tree = quelvar.PriceTree()
    tree.build_tree(*ticks)
    values = dict(zip(PROPERTIES, read_properties(tree)))
    features = {k: v for group in tree.get_all_features().values() for k, v in group.items()}
    assert all(features[k] == float(v) for k, v in values.items() if k in features)
    nodes, edges = tree.get_visualization_data()
    columns = [list(c) for c in zip(*nodes)] + [list(c) for c in zip(*edges)]
    assert python_visualization_lists(*columns) == (nodes, edges)
    del nodes, edges, features
    t = interleaved_times({
        "props": lambda: read_properties(tree),
        "stats": tree.get_tree_statistics,
        "features": tree.get_all_features,
        "visual": tree.get_visualization_data,
        "python lists": lambda: python_visualization_lists(*columns),
    }, repeat=5)
    report.add("tree", f"get_tree_statistics, {case}", t["stats"], "30 properties once", t["props"])
    report.add("tree", f"get_all_features, {case}", t["features"], "30 properties once", t["props"])
    report.add("tree", f"get_visualization_data, {case}", t["visual"], "Python lists of ready str",
               t["python lists"])
    # Every line of the structure text carries 8 spaces per level: about 72 bytes per unit
    # of depth summed over the nodes. Texts of many gigabytes are not worth the machine.
    text_bytes = 72 * tree.total_nodes * tree.avg_depth
    outcome = "not run"
    if text_bytes < 8e9:
        seconds = median_time(tree.get_tree_structure, repeat=3)
        report.add("tree", f"get_tree_structure, {case}", seconds, "30 properties once", t["props"])
        outcome = f"{seconds:.2f} s"
    print(f"tree: {case}: {tree.total_nodes} nodes, average depth {tree.avg_depth:.0f}; "
          f"structure text ~{text_bytes / 1e9:.1f} GB: {outcome}")


def python_float_text(x):
    text = repr(x)
    if "e" in text:  # repr writes "1e-05" and "1e+16"; the structure text "1e-5" and "1e16"
        mantissa, exponent = text.split("e")
        return f"{mantissa}e{int(exponent)}"
    return {"nan": "NaN", "-nan": "NaN"}.get(text, text)


def python_structure(root):
    """The structure text written in plain Python over the nodes of python_build, with an
    explicit stack (trees are deeper than the interpreter's recursion limit)."""
    out = []
    stack = [(root, 0, 0)]
    while stack:
        node, level, stage = stack.pop()
        pad = " " * (8 * level)
        if stage == 0:
            out.append(f"TreeNode {{\n{pad}    price: {python_float_text(node[0])},\n"
                       f"{pad}    volume: {python_float_text(node[1])},\n"
                       f"{pad}    probability: {python_float_text(node[2])},\n"
                       f"{pad}    time: {node[3]},\n")
        if stage < 2:
            name, child = ("left", node[4]) if stage == 0 else ("right", node[5])
            stack.append((node, level, stage + 1))
            if child is None:
                out.append(f"{pad}    {name}: None,\n")
            else:
                out.append(f"{pad}    {name}: Some(\n{pad}        ")
                stack.append((child, level + 1, 0))
        else:
            out.append(pad + "}")
            if level > 0:
                out.append(f",\n{pad[4:]}),\n")
    return "".join(out)


def python_visualization(root):
    """Ids, labels and edges made in plain Python from the nodes of python_build."""
    nodes, edges = [], []
    stack = [(root, "0", None)]
    while stack:
        node, ident, parent = stack.pop()
        nodes.append((ident, f"Price: {node[0]:.2f}\nVolume: {node[1]:.2f}\n"
                             f"Prob: {node[2] * 100.0:.2f}%\nTime: {node[3]}"))
        if parent is not None:
            edges.append((parent, ident))
        if node[5] is not None:
            stack.append((node[5], ident + "R", ident))
        if node[4] is not None:
            stack.append((node[4], ident + "L", ident))
    return nodes, edges


def time_against_python_writers(report, case, ticks):
    # Whole volumes: their total is then exact in any order of summation, so the plain
    # build's probabilities are bit for bit ours.
    ticks = ticks[0], ticks[1], np.round(ticks[2])
    tree = quelvar.PriceTree()
    tree.build_tree(*ticks)
    root = python_build(*ticks)
    assert python_structure(root) == tree.get_tree_structure()
    assert python_visualization(root) == tree.get_visualization_data()
    t = interleaved_times({"structure": tree.get_tree_structure,
                           "python structure": lambda: python_structure(root),
                           "visual": tree.get_visualization_data,
                           "python visual": lambda: python_visualization(root)}, repeat=3)
    report.add("tree", f"get_tree_structure, {case}", t["structure"], "plain Python writer",
               t["python structure"])
    report.add("tree", f"get_visualization_data, {case}", t["visual"], "plain Python, str made too",
               t["python visual"])


def build_and_read(ticks):
    tree = quelvar.PriceTree()
    tree.build_tree(*ticks)
    for name in PROPERTIES:
        getattr(tree, name)
    return tree


def timed_once(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def python_peak_bytes(ticks):
    tracemalloc.start()
    python_build(*ticks)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


# In a fresh process, with the RSS high-water mark reset once the ticks exist, so that
# the peak measured is the build's own (Linux: /proc/self/clear_refs). A fixed mmap
# threshold makes freed tick-making temporaries leave the RSS instead of being reused.
_PEAK_SCRIPT = """
import sys
sys.path.insert(0, sys.argv[1])
import bench_tree, quelvar
ticks = bench_tree.rising_chain(int(sys.argv[3])) if sys.argv[2] == 'chain' else bench_tree.tick_day(int(sys.argv[3]))
tree = quelvar.PriceTree()
tree.build_tree(ticks[0][:1], ticks[1][:1], ticks[2][:1])
def status(field):
    with open('/proc/self/status') as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')
before = status('VmRSS:')
tree.build_tree(*ticks)
for name in bench_tree.PROPERTIES:
    getattr(tree, name)
print(status('VmHWM:') - before, tree.total_nodes)
"""


def native_peak_bytes_per_node(kind, n):
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    out = subprocess.run([sys.executable, "-c", _PEAK_SCRIPT, str(ROOT / "benchmarks"), kind, str(n)],
                         check=True, capture_output=True, text=True, env=env).stdout.split()
    return int(out[0]) / int(out[1])


def run(report):
    time_reading_methods(report, "day 1e6", tick_day(1_000_000))
    time_reading_methods(report, "walk 1e5", random_walk(100_000))
    time_against_python_writers(report, "walk 2e4", random_walk(20_000))

    day_small = tick_day(100_000)
    py_time, root = timed_once(lambda: python_build(*day_small))
    nodes = quelvar.PriceTree()
    nodes.build_tree(*day_small)
    ours = median_time(lambda: quelvar.PriceTree().build_tree(*day_small))
    report.add("tree", "build_tree day 1e5 ticks", ours, "plain Python build", py_time)
    py_peak = python_peak_bytes(day_small) / nodes.total_nodes

    chain_small = rising_chain(3_000)
    py_chain, _ = timed_once(lambda: python_build(*chain_small))
    ours_chain = median_time(lambda: quelvar.PriceTree().build_tree(*chain_small))
    report.add("tree", "build_tree rising chain 3e3", ours_chain, "plain Python build", py_chain)

    day = tick_day(1_000_000)
    report.add("tree", "build + 30 props, day 1e6", median_time(lambda: build_and_read(day), repeat=3),
               "plain Python (not run)", None)
    chain = rising_chain(1_000_000)
    report.add("tree", "build_tree rising chain 1e6", median_time(lambda: quelvar.PriceTree().build_tree(*chain), repeat=3),
               "plain Python (not run)", None)

    print(f"tree: per tick, day 1e5: quelvar {ours / 1e5 * 1e9:.0f} ns, plain Python "
          f"{py_time / 1e5 * 1e9:.0f} ns ({py_time / ours:.0f}x); nodes {nodes.total_nodes}, "
          f"avg depth {nodes.avg_depth:.1f}")
    print(f"tree: peak memory per node: plain Python {py_peak:.0f} B (day 1e5); quelvar "
          f"{native_peak_bytes_per_node('day', 1_000_000):.1f} B (day 1e6, build + 30 props), "
          f"{native_peak_bytes_per_node('chain', 1_000_000):.1f} B (chain 1e6)")
    for kind, make in [("day", tick_day), ("chain", rising_chain)]:
        cells = []
        for n in [250_000, 500_000, 1_000_000]:
            ticks = make(n)
            tree = quelvar.PriceTree()
            tree.build_tree(*ticks)
            seconds = median_time(lambda: quelvar.PriceTree().build_tree(*ticks), repeat=3)
            work = tree.total_nodes * (tree.avg_depth + 1)
            cells.append(f"n={n}: {seconds * 1e3:.1f} ms ({seconds / n * 1e9:.0f} ns/tick, "
                         f"n x avg level {work:.3g})")
        print(f"tree: growth, {kind}: " + "; ".join(cells))
