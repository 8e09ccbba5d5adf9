"""Module initialisation, registration, argument matching and the scalar/sequence readers."""
import inspect
import math
import subprocess
import sys
import textwrap

import pytest

import quelvar

ORDER = [
    "sum_as_string", "dtw_distance", "transfer_entropy", "ols", "ols_predict", "ols_residuals",
    "min_range_loop", "max_range_loop", "rolling_volatility", "rolling_cv", "rolling_qcv",
    "vectorize_sentences", "vectorize_sentences_list", "jaccard_similarity", "identify_segments",
    "trend", "trend_fast", "find_max_range_product", "min_word_edit_distance",
    "find_local_peaks_within_window", "rolling_window_stat", "PriceTree", "compute_max_eigenvalue",
    "find_follow_volume_sum_same_price", "find_follow_volume_sum_same_price_and_flag",
    "mark_follow_groups", "mark_follow_groups_with_flag", "find_half_energy_time",
    "find_half_extreme_time", "calculate_large_order_nearby_small_order_time_gap",
    "calculate_shannon_entropy_change", "calculate_shannon_entropy_change_at_low",
    "calculate_base_entropy", "calculate_window_entropy", "brachistochrone_curve",
    "dataframe_corrwith",
]


def test_all_lists_contents_in_registration_order():
    assert quelvar.__all__ == [name for name in ORDER if hasattr(quelvar, name)]
    assert {"sum_as_string", "min_range_loop", "max_range_loop"} <= set(quelvar.__all__)
    assert quelvar.__doc__ and "\n" not in quelvar.__doc__


def test_functions_are_builtins_bound_to_the_module():
    for name in quelvar.__all__:
        obj = getattr(quelvar, name)
        if isinstance(obj, type):
            continue
        assert obj.__module__ == "quelvar"
        assert obj.__self__ is quelvar
        assert obj.__name__ == name
        # The signature line, "--" and an empty line make the text signature visible.
        assert obj.__text_signature__ is not None
        inspect.signature(obj)


@pytest.mark.parametrize("func, signature", [
    (quelvar.sum_as_string, "(a, b)"),
    (quelvar.min_range_loop, "(s, allow_equal=...)"),
    (quelvar.max_range_loop, "(s, allow_equal=...)"),
])
def test_text_signatures(func, signature):
    assert func.__text_signature__ == signature


def test_second_initialisation_fails_with_import_error():
    script = textwrap.dedent("""
        import importlib.util, quelvar
        found = importlib.util.spec_from_file_location("quelvar", quelvar.__file__)
        try:
            importlib.util.module_from_spec(found)
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("no error")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("ImportError:") and "once" in out.stdout


@pytest.mark.parametrize("a, b, expected", [
    (2, 3, "5"), (0, 0, "0"), (True, 2, "3"),
    (2**64 - 1, 0, "18446744073709551615"),
    (2**64 - 1, 1, "18446744073709551616"),  # carried exactly, not wrapped
    (2**64 - 1, 2**64 - 1, "36893488147419103230"),
    (2**30 - 1, 1, "1073741824"), (2**30, 2**31, "3221225472"),  # one int digit and two
    (type("Big", (int,), {})(5), 1, "6"),  # an int subclass goes through __index__
])
def test_sum_as_string(a, b, expected):
    assert quelvar.sum_as_string(a, b) == expected
    assert quelvar.sum_as_string(b=b, a=a) == expected


class Index:
    def __index__(self):
        return 7


def test_size_reader_accepts_index_objects():
    assert quelvar.sum_as_string(Index(), 1) == "8"


@pytest.mark.parametrize("call, exc, message", [
    # argument matching
    (lambda: quelvar.sum_as_string(1), TypeError,
     "sum_as_string() missing 1 required positional argument: 'b'"),
    (lambda: quelvar.sum_as_string(), TypeError,
     "sum_as_string() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda: quelvar.sum_as_string(1, 2, 3), TypeError,
     "sum_as_string() takes 2 positional arguments but 3 were given"),
    (lambda: quelvar.sum_as_string(1, 2, 3, x=1), TypeError,
     "sum_as_string() takes 2 positional arguments but 3 were given"),
    (lambda: quelvar.sum_as_string(1, 2, c=3), TypeError,
     "sum_as_string() got an unexpected keyword argument 'c'"),
    (lambda: quelvar.sum_as_string(1, a=2), TypeError,
     "sum_as_string() got multiple values for argument 'a'"),
    # the name in full, however it encodes
    (lambda: quelvar.sum_as_string(1, 2, **{"b\x00": 3}), TypeError,
     "sum_as_string() got an unexpected keyword argument 'b\x00'"),
    (lambda: quelvar.sum_as_string(1, 2, **{"a\ud800b": 3}), TypeError,
     "sum_as_string() got an unexpected keyword argument 'a\ud800b'"),
    (lambda: quelvar.sum_as_string(1, x=1, a=2), TypeError,
     "sum_as_string() got an unexpected keyword argument 'x'"),
    (lambda: quelvar.sum_as_string(1, a=2, x=1), TypeError,
     "sum_as_string() got multiple values for argument 'a'"),
    # names are whole: neither a longer name, one cut at a NUL nor a non-ASCII one matches
    (lambda: quelvar.sum_as_string(1, bb=2), TypeError,
     "sum_as_string() got an unexpected keyword argument 'bb'"),
    (lambda: quelvar.sum_as_string(1, **{"b\0": 2}), TypeError, None),
    (lambda: quelvar.sum_as_string(1, **{"\u0431": 2}), TypeError,
     "sum_as_string() got an unexpected keyword argument '\u0431'"),
    (lambda: quelvar.min_range_loop([1.0], True, 3), TypeError,
     "min_range_loop() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: quelvar.min_range_loop(), TypeError,
     "min_range_loop() missing 1 required positional argument: 's'"),
    (lambda: quelvar.min_range_loop(allow_equal=True), TypeError,
     "min_range_loop() missing 1 required positional argument: 's'"),
    # size reader
    (lambda: quelvar.sum_as_string(1.5, 2), TypeError,
     "argument 'a': 'float' object cannot be interpreted as an integer"),
    (lambda: quelvar.sum_as_string(1, None), TypeError,
     "argument 'b': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: quelvar.sum_as_string("1", 2), TypeError,
     "argument 'a': 'str' object cannot be interpreted as an integer"),
    (lambda: quelvar.sum_as_string(-1, 0), OverflowError, "can't convert negative int to unsigned"),
    (lambda: quelvar.sum_as_string(0, 2**64), OverflowError, None),
    # bool reader
    (lambda: quelvar.min_range_loop([1.0, 2.0], allow_equal=1), TypeError,
     "argument 'allow_equal': 'int' object cannot be converted to 'PyBool'"),
    (lambda: quelvar.min_range_loop([1.0], None), TypeError,
     "argument 'allow_equal': 'NoneType' object cannot be converted to 'PyBool'"),
    # sequence reader
    (lambda: quelvar.min_range_loop({1: 2}), TypeError,
     "argument 's': 'dict' object cannot be converted to 'Sequence'"),
    (lambda: quelvar.min_range_loop({1.0}), TypeError,
     "argument 's': 'set' object cannot be converted to 'Sequence'"),
    (lambda: quelvar.min_range_loop(x for x in [1.0]), TypeError,
     "argument 's': 'generator' object cannot be converted to 'Sequence'"),
    (lambda: quelvar.min_range_loop([1.0, "x"]), TypeError,
     "argument 's': must be real number, not str"),
    (lambda: quelvar.min_range_loop(None), TypeError,
     "argument 's': 'NoneType' object cannot be converted to 'Sequence'"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    if exc is OverflowError:
        assert not str(info.value).startswith("argument")


def test_str_is_not_a_float_sequence():
    with pytest.raises(TypeError, match=r"^argument 's': ") as info:
        quelvar.min_range_loop("abc")
    assert "str" in str(info.value)


class CauseError(TypeError):
    pass


class FloatRaising:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


def test_plain_type_error_is_prefixed_and_keeps_its_cause():
    inner = TypeError("bad item")
    inner.__cause__ = KeyError("root")
    with pytest.raises(TypeError) as info:
        quelvar.max_range_loop([1.0, FloatRaising(inner)])
    assert str(info.value) == "argument 's': bad item"
    assert isinstance(info.value.__cause__, KeyError)

    with pytest.raises(TypeError) as info:
        quelvar.max_range_loop([FloatRaising(TypeError("no cause"))])
    assert info.value.__cause__ is None


@pytest.mark.parametrize("exc", [CauseError("subclass"), ValueError("value"), OverflowError("big")])
def test_other_conversion_errors_pass_unchanged(exc):
    with pytest.raises(type(exc)) as info:
        quelvar.max_range_loop([FloatRaising(exc)])
    assert info.value is exc


class Floaty:
    def __float__(self):
        return 2.5


class Sized:
    """A sequence whose length call fails: the reader goes on with the iteration."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("s, expected", [
    ((1, 2.5, True), [1, 1, 3]),          # tuple items read as 1.0, 2.5, 1.0
    (b"ab", [1, 1]),                      # bytes are a sequence of ints
    ([Floaty(), 1], [1, 2]),              # any object with __float__
    (Sized([3.0, 1.0, 2.0]), [1, 2, 1]),
    (range(4), [1, 1, 1, 1]),
])
def test_float_sequence_reader(s, expected):
    assert quelvar.min_range_loop(s) == expected


def test_numpy_array_and_scalars_as_float_sequence():
    np = pytest.importorskip("numpy")
    assert quelvar.max_range_loop(np.array([1.0, 3.0, 2.0])) == [1, 2, 1]
    assert quelvar.max_range_loop([np.float32(1), np.int64(3)]) == [1, 2]


def test_none_is_refused_where_none_means_nothing():
    with pytest.raises(TypeError, match="argument 's'"):
        quelvar.max_range_loop(s=None)


@pytest.mark.parametrize("func, s, allow_equal, expected", [
    ("max_range_loop", [], True, []),
    ("max_range_loop", [1, 2, 3, 2, 1], False, [1, 2, 3, 1, 1]),
    ("max_range_loop", [1, 2, 3, 2, 1], True, [1, 2, 3, 1, 1]),
    ("max_range_loop", [2, 2, 2], True, [1, 2, 3]),
    ("max_range_loop", [2, 2, 2], False, [1, 1, 1]),
    ("min_range_loop", [3, 1, 2], True, [1, 2, 1]),
    ("min_range_loop", [2, 2, 2], True, [1, 2, 3]),
    ("min_range_loop", [2, 2, 2], False, [1, 1, 1]),
    ("max_range_loop", [1, math.nan, 0.5], True, [1, 2, 3]),
    ("min_range_loop", [1, math.nan, 0.5], True, [1, 2, 3]),
    ("max_range_loop", [5, 1, math.nan, 3], True, [1, 1, 3, 4]),  # 3 pops the NaN, sees no further
    ("max_range_loop", [1, 2, 3, 4], True, [1, 2, 3, 4]),
    ("min_range_loop", [1, 2, 3, 4], True, [1, 1, 1, 1]),
    ("max_range_loop", [math.inf, -math.inf, math.inf], False, [1, 1, 2]),
])
def test_range_loops(func, s, allow_equal, expected):
    assert getattr(quelvar, func)(s, allow_equal) == expected
    if allow_equal:
        assert getattr(quelvar, func)(s) == expected
