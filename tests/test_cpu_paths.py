"""Every vector path has a scalar reference: the test files of the families with vector kernels
run again in child processes with QUELVAR_CPU_FEATURES lowered to each level below the
machine's, so each path this machine can run is tested here."""
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent

# Files whose functions dispatch on the level.
VECTOR_FAMILIES = ["test_follow.py", "test_sequence_arrays.py", "test_window_stat.py",
                   "test_rolling.py", "test_matrices.py"]


def supported_levels():
    with open("/proc/cpuinfo") as f:
        flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    # Each level the machine has below its highest, which the main run already takes.
    levels = ["scalar"] + [name for name, flag in (("avx", "avx"), ("avx2", "avx2"), ("avx512", "avx512f"))
                           if flag in flags]
    return levels[:-1]


@pytest.mark.skipif(bool(os.environ.get("QUELVAR_CPU_FEATURES")), reason="already a lowered run")
@pytest.mark.parametrize("level", supported_levels())
def test_family_passes_at_lower_level(level):
    env = dict(os.environ, QUELVAR_CPU_FEATURES=level)
    files = [str(HERE / f) for f in VECTOR_FAMILIES if (HERE / f).exists()]
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *files],
                         env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
