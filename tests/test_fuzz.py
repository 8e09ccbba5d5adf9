"""Random hostile arguments for every entry point, each in a child process so that a crash
fails its test instead of the run. Only a clear Python exception may come out: the ones below,
the module's internal-failure exception, or the hostile object's own.

QUELVAR_FUZZ_EXAMPLES sets the examples per entry point (scripts/fuzz.sh runs a long round)."""
import os
import subprocess
import sys
import textwrap

import pytest

from entry_points import ENTRY_POINTS

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = int(os.environ.get("QUELVAR_FUZZ_EXAMPLES", "200"))

SCRIPT = """
import math, sys
from hypothesis import HealthCheck, given, settings, strategies as st
from entry_points import ENTRY_POINTS
from fuzz_values import OwnError, hostile

ALLOWED = (TypeError, ValueError, OverflowError, RuntimeError, UnicodeEncodeError, MemoryError,
           OwnError)
fn, args, kwargs = ENTRY_POINTS[NAME]
arity = len(args) + len(kwargs)

@settings(max_examples=EXAMPLES, derandomize=True, database=None, deadline=None,
          suppress_health_check=list(HealthCheck))
@given(st.data())
def check(data):
    # Each position keeps the valid argument or takes a hostile value; sometimes one fewer
    # or one more argument than the function has.
    n = data.draw(st.integers(max(0, arity - 1), arity + 1))
    valid = list(args) + list(kwargs.values())
    call = [valid[i] if i < arity and data.draw(st.booleans()) else data.draw(hostile)
            for i in range(n)]
    try:
        fn(*call)
    except ALLOWED:
        pass
    except BaseException as e:
        if type(e).__name__ != "NativeFault" or isinstance(e, Exception):
            raise

check()
print("ok")
"""


@pytest.mark.parametrize("name", list(ENTRY_POINTS))
def test_hostile_arguments_raise_only_clear_errors(name):
    script = SCRIPT.replace("NAME", repr(name)).replace("EXAMPLES", str(EXAMPLES))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=600, env=env)
    assert done.returncode == 0 and done.stdout.strip() == "ok", (
        f"exit {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-5000:]}")
