"""NumPy array arguments, the shared borrow registry, array results and the internal-failure
exception, seen through the array functions."""
import ctypes
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quelvar

segments = quelvar.identify_segments


# ---------------------------------------------------------------- reading arrays


def fortran_column():
    m = np.asfortranarray(np.array([[1.0, 5.0], [1.0, 5.0], [2.0, 6.0]]))
    return m[:, 0]


def read_only():
    a = np.array([3.0, 3.0, 4.0])
    a.setflags(write=False)
    return a


def structured_field():
    s = np.zeros(4, dtype=[("a", "f8"), ("b", "i4")])  # 12-byte stride: not a whole element
    s["a"] = [1.0, 1.0, 2.0, 2.0]
    return s["a"]


@pytest.mark.parametrize("make, expected", [
    (lambda: np.array([1.0, 1.0, 2.0, 3.0, 3.0])[::-1], [1, 1, 2, 3, 3]),
    (lambda: np.array([1.0, 9.0, 9.0, 1.0, 9.0, 9.0, 2.0])[::3], [1, 1, 2]),
    (lambda: np.array([5.0, 7.0, 7.0, 8.0])[::-2], [1, 2]),
    (fortran_column, [1, 1, 2]),
    (read_only, [1, 1, 2]),
    (lambda: np.ma.masked_array([1.0, 2.0, 2.0], mask=[0, 1, 0]), [1, 2, 2]),  # mask ignored
    (structured_field, [1, 1, 2, 2]),
    (lambda: np.array([1.0, 1.0], dtype=np.longdouble).astype(np.float64), [1, 1]),
    (lambda: np.zeros(0), []),
])
def test_views_read_logical_order(make, expected):
    assert segments(make()).tolist() == expected


def test_unaligned_data_is_read_correctly():
    raw = np.zeros(8 * 3 + 1, dtype=np.uint8)
    a = raw[1:].view(np.float64)  # data pointer one byte past an aligned address
    a[:] = [4.0, 4.0, 5.0]
    assert segments(a).tolist() == [1, 1, 2]


@pytest.mark.parametrize("arg, message", [
    ([1.0, 2.0], "argument 'arr': 'list' object cannot be converted to 'numpy.ndarray'"),
    (1.0, "argument 'arr': 'float' object cannot be converted to 'numpy.ndarray'"),
    (None, "argument 'arr': 'NoneType' object cannot be converted to 'numpy.ndarray'"),
    (np.zeros((2, 2)), "argument 'arr': dimensionality mismatch:\n from=2, to=1"),
    (np.float64(1.0), "argument 'arr': 'float64' object cannot be converted to 'numpy.ndarray'"),
    (np.array(1.0), "argument 'arr': dimensionality mismatch:\n from=0, to=1"),
    (np.zeros(3, dtype=np.float32), "argument 'arr': type mismatch:\n from=float32, to=float64"),
    (np.zeros(3, dtype=np.int64), "argument 'arr': type mismatch:\n from=int64, to=float64"),
    (np.zeros(3, dtype=">f8"), "argument 'arr': type mismatch:\n from=>f8, to=float64"),
])
def test_refused_arrays(arg, message):
    with pytest.raises(TypeError) as info:
        segments(arg)
    assert str(info.value) == message


def test_int64_arguments_refuse_int32():
    t = np.array([1e9, 2e9])
    v = np.array([1.0, 1.0])
    with pytest.raises(TypeError) as info:
        quelvar.calculate_base_entropy(t, np.array([1, 2], dtype=np.int32), v, 0)
    assert str(info.value) == "argument 'order': type mismatch:\n from=int32, to=int64"
    # long long is the same type as int64 here, so it is accepted
    quelvar.calculate_base_entropy(t, np.array([1, 2], dtype=np.longlong), v, 0)


def test_matrix_argument_rules():
    with pytest.raises(TypeError) as info:
        quelvar.compute_max_eigenvalue(np.zeros(3))
    assert str(info.value) == "argument 'matrix': dimensionality mismatch:\n from=1, to=2"
    m = np.array([[2.0, 0.0], [0.0, 1.0]])
    assert quelvar.compute_max_eigenvalue(np.asfortranarray(m))[0] == quelvar.compute_max_eigenvalue(m)[0]


# ---------------------------------------------------------------- results


def test_result_arrays_adopt_their_buffer():
    out = segments(np.array([1.0, 2.0, 2.0]))
    assert out.dtype == np.int32 and out.ndim == 1
    assert out.flags.writeable and not out.flags.owndata
    assert type(out.base).__name__ == "ResultBuffer"
    out[0] = 42  # the caller owns it
    view = out[1:]
    del out
    assert view.tolist() == [2, 2]
    empty = segments(np.zeros(0))
    assert empty.shape == (0,) and empty.dtype == np.int32 and not empty.flags.owndata

    value, vector = quelvar.compute_max_eigenvalue(np.eye(2))
    assert vector.dtype == np.float64 and not vector.flags.owndata


# ---------------------------------------------------------------- the borrow registry

class BorrowApi(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint64),
        ("state", ctypes.c_void_p),
        ("acquire", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object)),
        ("acquire_mut", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object)),
        ("release", ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)),
        ("release_mut", ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)),
    ]


def registry():
    segments(np.zeros(1))  # publishes the registry if nobody has yet
    # numpy._core only from NumPy 2 on: NumPy 1.26 has it as an alias where modules built for
    # NumPy 1 do not look.
    name = "numpy._core.multiarray" if int(np.__version__.split(".")[0]) >= 2 else "numpy.core.multiarray"
    multiarray = sys.modules[name]
    capsule = multiarray._quelvar_array_borrows
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return BorrowApi.from_address(get_pointer(capsule, get_name(capsule)))


def exclusive_free(api, array):
    """True when no borrow of the array's region is left (an exclusive borrow succeeds)."""
    rc = api.acquire_mut(api.state, array)
    if rc == 0:
        api.release_mut(api.state, array)
    return rc == 0


def test_registry_record_and_no_borrow_left_behind():
    api = registry()
    assert api.version == 1
    t = np.array([1e9, 2e9, 3e9])
    v = np.array([1.0, 2.0, 3.0])
    order = np.array([1, 2, 1])
    quelvar.calculate_base_entropy(t, order, v, 1)
    quelvar.calculate_base_entropy(t, order, t, 1)  # the same array twice is fine
    with pytest.raises(TypeError):
        quelvar.calculate_base_entropy(t, order, v.astype(np.float32), 1)  # fails on its third
    with pytest.raises(ValueError):
        quelvar.calculate_base_entropy(t, order, v[:2], 1)  # fails in the body
    assert all(exclusive_free(api, a) for a in (t, v, order))


def test_exclusive_borrow_elsewhere_refuses_the_call():
    api = registry()
    a = np.array([1.0, 1.0, 2.0, 2.0])
    assert api.acquire_mut(api.state, a) == 0
    try:
        with pytest.raises(BaseException) as info:
            segments(a[::2])  # overlaps the exclusively borrowed region
        assert not isinstance(info.value, Exception)
        assert "borrowed" in str(info.value)
        b = a.copy()
        assert segments(b).tolist() == [1, 1, 2, 2]  # other memory is unaffected
    finally:
        api.release_mut(api.state, a)
    assert segments(a).tolist() == [1, 1, 2, 2]
    ro = np.zeros(2)
    ro.setflags(write=False)
    assert api.acquire_mut(api.state, ro) == -2


def test_shared_borrows_stack_and_disjoint_views_do_not_conflict():
    api = registry()
    a = np.arange(6.0)
    assert api.acquire(api.state, a) == 0
    assert api.acquire(api.state, a) == 0
    assert api.acquire_mut(api.state, a[::2]) == -1
    api.release(api.state, a)
    api.release(api.state, a)
    # Interleaved views of one buffer never touch the same element.
    assert api.acquire_mut(api.state, a[::2]) == 0
    assert api.acquire_mut(api.state, a[1::2]) == 0
    api.release_mut(api.state, a[::2])
    api.release_mut(api.state, a[1::2])
    assert exclusive_free(api, a)


REGISTRY_SCRIPT = """
import ctypes, sys
import numpy as np
if int(np.__version__.split(".")[0]) >= 2:
    import numpy._core.multiarray as multiarray
else:
    import numpy.core.multiarray as multiarray

FN = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object)
VFN = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)
calls = []
acquire = FN(lambda s, a: calls.append("acquire") or 0)
release = VFN(lambda s, a: calls.append("release"))

class Api(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint64), ("state", ctypes.c_void_p), ("acquire", FN),
                ("acquire_mut", FN), ("release", VFN), ("release_mut", VFN)]

api = Api(VERSION, None, acquire, acquire, release, release)
name = b"test.borrows"
new = ctypes.pythonapi.PyCapsule_New
new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
capsule = new(ctypes.addressof(api), name, None)
multiarray._quelvar_array_borrows = capsule

import quelvar
try:
    print(quelvar.identify_segments(np.array([1.0, 2.0])).tolist())
except BaseException as e:
    print("raised", type(e).__name__, isinstance(e, Exception), repr(e.args))
print(calls, multiarray._quelvar_array_borrows is capsule)
print(quelvar.sum_as_string(1, 2))
"""


def run_registry_script(version):
    script = REGISTRY_SCRIPT.replace("VERSION", str(version))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          check=True, timeout=60)


@pytest.mark.parametrize("version", [1, 7])
def test_a_registry_published_elsewhere_is_used(version):
    out = run_registry_script(version).stdout.splitlines()
    assert out == ["[1, 2]", "['acquire', 'release'] True", "3"]


def test_version_zero_registry_faults_with_report():
    result = run_registry_script(0)
    first, calls, after = result.stdout.splitlines()
    assert first.startswith("raised NativeFault False")
    assert "Interal borrow checking API error: " in first and "version 0" in first
    assert calls == "[] True" and after == "3"  # no borrow taken; module still usable
    lines = result.stderr.split("\n")
    assert lines[0] == ""
    assert lines[1].startswith("thread '<unnamed>' ") and lines[1].endswith(":")
    location = lines[1].rsplit(" ", 1)[1]
    path, line, column, rest = location.split(":")
    assert path.endswith(".cpp") and line.isdigit() and column.isdigit() and rest == ""
    assert lines[2].startswith("Interal borrow checking API error: ")
    assert "QUELVAR_BACKTRACE" in lines[3]


def test_internal_failure_args_hold_the_message_alone():
    script = REGISTRY_SCRIPT.replace("VERSION", "0").replace(
        'print("raised", type(e).__name__, isinstance(e, Exception), repr(e.args))',
        'print(len(e.args), isinstance(e.args[0], str), type(e).__mro__[1].__name__)')
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines()[0] == "1 True BaseException"
