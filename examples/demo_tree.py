"""The price tree of a tick day: how many price levels it keeps, how deep and lopsided
the tree of their insertion order grows, and where the volume sits; then its statistics
report as one call gives it."""
import time

import quelvar


def run(day):
    # Whole seconds: the report shows the time range as dates of seconds since 1970.
    times, prices, volumes = day["times_i64"] // 1_000_000_000, day["prices"], day["volumes"]
    tree = quelvar.PriceTree()
    start = time.perf_counter()
    tree.build_tree(times, prices, volumes)
    seconds = time.perf_counter() - start
    low, high = tree.price_range
    print(f"price tree, {len(times)} trades, built in {seconds * 1e3:.1f} ms")
    print(f"  {tree.total_nodes} nodes ({tree.leaf_nodes} leaves) for prices {low:.2f} to {high:.2f}")
    print(f"  depth: max {tree.max_depth}, average {tree.avg_depth:.1f}; widest level "
          f"{tree.max_width} nodes; diameter {tree.diameter}")
    print(f"  skewness {tree.skewness:+.3f}, average balance factor {tree.avg_balance_factor:.1f}, "
          f"completeness {tree.completeness:.3g}")
    print(f"  volume {tree.total_volume:.0f}, {tree.avg_volume_per_node:.1f} per node; "
          f"weighted path length {tree.wpl:.1f}")
    start = time.perf_counter()
    rows = tree.get_tree_statistics()
    seconds = time.perf_counter() - start
    print(f"  statistics report ({seconds * 1e3:.1f} ms):")
    for label, value in rows:
        print(f"    {label:<34} {value}")
