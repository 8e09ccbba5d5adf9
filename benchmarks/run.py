"""Runs every benchmarks/bench_*.py (or those named on the command line) and prints one
table of quelvar against its peers.

    python benchmarks/run.py            # all families
    python benchmarks/run.py frame dtw  # bench_frame.py and bench_dtw.py only
"""
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import Report  # noqa: E402


def main(argv):
    names = argv or sorted(p.stem[len("bench_"):] for p in HERE.glob("bench_*.py"))
    report = Report()
    for name in names:
        module = importlib.import_module(f"bench_{name}")
        module.run(report)
    report.print()


if __name__ == "__main__":
    main(sys.argv[1:])
