"""The demo: one synthetic tick day of a million trades, then every section module
examples/demo_*.py in name order. A section exposes run(day) and prints its own lines; a new
section file is picked up without changes here."""
import importlib
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from tickday import make_tick_day  # noqa: E402


def main():
    t0 = time.perf_counter()
    day = make_tick_day(1_000_000)
    t = day["times"]
    span = (t[-1] - t[0]) / 1e9
    print(f"Tick day: {len(t)} trades over {span / 3600:.1f} h "
          f"({len(t) / span / 10:.1f} per 100 ms), built in {time.perf_counter() - t0:.1f} s")
    for path in sorted(HERE.glob("demo_*.py")):
        print()
        started = time.perf_counter()
        importlib.import_module(path.stem).run(day)
        print(f"  [{path.stem}: {time.perf_counter() - started:.1f} s]")
    print(f"\nDemo finished in {time.perf_counter() - t0:.1f} s")


if __name__ == "__main__":
    main()
