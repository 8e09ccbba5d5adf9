"""Hostile argument values for the fuzz test: each kind of object a careless or unlucky
caller can pass, built fresh for every example."""
import math
import sys

import numpy as np
from hypothesis import strategies as st


class OwnError(Exception):
    """Raised by the hostile objects below; it may reach the caller unchanged."""


class FloatRaises:
    def __float__(self):
        raise OwnError("__float__")


class IndexRaises:
    def __index__(self):
        raise OwnError("__index__")


class LenRaises(list):
    def __len__(self):
        raise OwnError("__len__")


class GetitemRaises:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise OwnError("__getitem__")


class Shrinks(list):
    """A list whose items empty it while it is read."""


class Emptier(float):
    def __new__(cls, value, owner):
        self = super().__new__(cls, value)
        self.owner = owner
        return self

    def __float__(self):
        self.owner.clear()
        return 1.0


def shrinking_list():
    s = Shrinks([1.0, 2.0, 3.0, 4.0])
    s[1] = Emptier(2.0, s)
    return s


class FloatSub(float):
    pass


class ArraySub(np.ndarray):
    pass


scalars = st.sampled_from([
    0, 1, -1, 2**31, -(2**31) - 1, 2**63, -(2**63) - 1, 2**64, 10**30, -(10**30), sys.maxsize,
    0.0, -0.0, 1.5, -2.5, math.inf, -math.inf, math.nan, 1e308, 5e-324, True, False, None,
    "", "pos", "neg", "ignore", "sum", "a\x00b", "\ud800", "ΟΔΟΣ", b"bytes", 1j,
])

dtypes = st.sampled_from(["f8", "f4", "i8", "i4", "u1", "?", "c16", ">f8", ">i8", "O", "U3"])


@st.composite
def arrays(draw):
    ndim = draw(st.integers(0, 3))
    shape = tuple(draw(st.integers(0, 5)) for _ in range(ndim))
    dtype = draw(dtypes)
    values = draw(st.lists(st.sampled_from([0.0, -0.0, 1.0, -3.5, math.nan, math.inf, 2.0, 1e9]),
                           min_size=int(np.prod(shape)), max_size=int(np.prod(shape))))
    with np.errstate(all="ignore"):
        a = np.array(values, dtype="f8").reshape(shape)
        a = a.astype(dtype) if dtype not in ("O", "U3") else a.astype(object if dtype == "O" else "U3")
    layout = draw(st.sampled_from(["plain", "strided", "reversed", "readonly", "sub"]))
    if layout == "strided" and a.ndim >= 1:
        big = np.repeat(a, 2, axis=0)
        a = big[::2]
    elif layout == "reversed" and a.ndim >= 1:
        a = a[::-1]
    elif layout == "readonly":
        a = a.copy()
        a.flags.writeable = False
    elif layout == "sub":
        a = a.view(ArraySub)
    return a


@st.composite
def sequences(draw):
    kind = draw(st.sampled_from(["floats", "mixed", "float_raises", "len_raises", "getitem_raises",
                                 "shrinks", "tuple", "empty", "float_sub", "dict", "iterator"]))
    if kind == "floats":
        return draw(st.lists(st.floats(allow_nan=True, allow_infinity=True), max_size=12))
    if kind == "mixed":
        return [1, 2.5, True, None, "x"][: draw(st.integers(0, 5))]
    if kind == "float_raises":
        return [1.0, FloatRaises(), 2.0]
    if kind == "len_raises":
        return LenRaises([1.0, 2.0])
    if kind == "getitem_raises":
        return GetitemRaises()
    if kind == "shrinks":
        return shrinking_list()
    if kind == "tuple":
        return (1.0, 2.0, 3.0)
    if kind == "empty":
        return []
    if kind == "float_sub":
        return [FloatSub(1.0), FloatSub(math.nan)]
    if kind == "dict":
        return {1.0: 2.0}
    return iter([1.0, 2.0])


hostile = st.one_of(scalars, arrays(), sequences(),
                    st.sampled_from([IndexRaises(), FloatRaises(), object()]))
