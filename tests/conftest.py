"""What every test file shares: one exact comparison and the array layouts inputs are tried in.

Test files import these directly (`from conftest import same, layouts`); pytest puts this
folder on sys.path."""
import math
import os

import numpy as np
import pytest

# Set by scripts/sanitize.sh: the sanitizer's shadow memory makes resident-size checks and
# capped address spaces misfire.
skip_if_sanitized = pytest.mark.skipif(bool(os.environ.get("QUELVAR_SANITIZED")),
                                       reason="memory limits are not measurable under the sanitizer")


def same(a, b):
    """Exact equality as results are specified: NaN equals NaN, the sign of zero counts, and
    so does the type (a float result is not an int, a list is not a tuple). Lists, tuples and
    NumPy arrays compare item by item (arrays also by dtype and shape)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, np.ndarray):
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype.kind == "f":
            return bool(np.array_equal(a, b, equal_nan=True)
                        and np.array_equal(np.signbit(a) & ~np.isnan(a), np.signbit(b) & ~np.isnan(b)))
        return bool(np.array_equal(a, b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def layout_views(a, dtype=np.float64):
    """The same logical 1-D array as a contiguous, a strided and a reversed view."""
    a = np.asarray(a, dtype=dtype)
    strided = np.empty(3 * len(a), dtype=dtype)
    strided[::3] = a
    backwards = a[::-1].copy()[::-1]
    return [a, strided[::3], backwards]


@pytest.fixture(params=["contiguous", "strided", "reversed"])
def layout(request):
    """A function that lays an input out as one of the three layouts, one per test run."""
    index = ["contiguous", "strided", "reversed"].index(request.param)
    return lambda a, dtype=np.float64: layout_views(a, dtype)[index]
