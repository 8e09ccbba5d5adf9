"""Sentence word-count vectors and word-set measures.

The plain-Python models below lower-case with str.lower (full mappings and Final_Sigma) and
take White_Space, Alphabetic and the general categories from the ICU library the module
itself loaded, read through ctypes. Random texts draw only on characters whose lower case
str.lower and ICU agree on, so the two Unicode versions cannot make the models differ.

Vector comparisons never depend on the vocabulary order: a vocabulary word is the column of
its counts over all sentences, and the columns are compared as sorted lists.
"""
import collections
import ctypes
import ctypes.util
import functools
import gc
import random
import sys
import unicodedata

import numpy as np
import pytest

import quelvar
from conftest import same

# ---------------------------------------------------------------- ICU through ctypes


def _load_icu():
    # The copy the module loaded, else the system's.
    paths = [line.split()[-1] for line in open("/proc/self/maps") if "libicuuc.so." in line]
    path = paths[0] if paths else ctypes.util.find_library("icuuc")
    lib = ctypes.CDLL(path)
    version = path.rsplit(".so.", 1)[1].split(".")[0]
    # ICU suffixes its C symbols with its major version.
    fn = lambda name: getattr(lib, f"{name}_{version}")  # noqa: E731
    has_property = fn("u_hasBinaryProperty")
    has_property.restype, has_property.argtypes = ctypes.c_int8, [ctypes.c_int32, ctypes.c_int]
    char_type = fn("u_charType")
    char_type.restype, char_type.argtypes = ctypes.c_int8, [ctypes.c_int32]
    to_lower = fn("u_strToLower")
    to_lower.restype = ctypes.c_int32
    to_lower.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32,
                         ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
    return has_property, char_type, to_lower


_HAS_PROPERTY, _CHAR_TYPE, _TO_LOWER = _load_icu()
ALPHABETIC, WHITE_SPACE = 0, 31
NUMERIC_TYPES = {9, 10, 11}  # Nd, Nl, No


@functools.lru_cache(maxsize=None)
def is_space(ch):
    return bool(_HAS_PROPERTY(ord(ch), WHITE_SPACE))


@functools.lru_cache(maxsize=None)
def is_word_char(ch):
    return bool(_HAS_PROPERTY(ord(ch), ALPHABETIC)) or _CHAR_TYPE(ord(ch)) in NUMERIC_TYPES


def icu_lower(text):
    src = text.encode("utf-16-le")
    dest = ctypes.create_string_buffer(4 * len(src) + 8)
    err = ctypes.c_int(0)
    n = _TO_LOWER(dest, len(dest) // 2, src, len(src) // 2, b"", ctypes.byref(err))
    assert err.value <= 0, err.value
    return dest.raw[:2 * n].decode("utf-16-le")


# ---------------------------------------------------------------- models


def split_at_white_space(text):
    words, word = [], []
    for ch in text:
        if is_space(ch):
            if word:
                words.append("".join(word))
            word = []
        else:
            word.append(ch)
    if word:
        words.append("".join(word))
    return words


def model_word_counts(text):
    return collections.Counter(split_at_white_space(text.lower().replace(".", "")))


def model_word_set(text):
    kept = "".join(ch for ch in text.lower() if is_space(ch) or is_word_char(ch))
    return set(split_at_white_space(kept))


def model_vectors(sentences):
    counts = [model_word_counts(s) for s in sentences]
    vocabulary = set().union(*counts)
    return [[c[w] for w in vocabulary] for c in counts]


def columns(vectors):
    """The vocabulary as the sorted count columns of its words, whatever their order."""
    return sorted(zip(*vectors))


def model_measures(a, b):
    sa, sb = model_word_set(a), model_word_set(b)
    i, u = len(sa & sb), len(sa | sb)
    return (0.0 if u == 0 else float(i) / float(u)), len(sa ^ sb)


# ---------------------------------------------------------------- word counts


@pytest.mark.parametrize("s1, s2", [("", ""), ("   ", "\t\n"), ("\u3000\u00a0", ". . .")])
def test_no_words_give_empty_vectors(s1, s2):
    assert same(quelvar.vectorize_sentences(s1, s2), ([], []))


@pytest.mark.parametrize("s1, s2, expected", [
    ("The cat.", "the CAT", [(1, 1), (1, 1)]),
    ("Hello, world", "hello world", [(0, 1), (1, 0), (1, 1)]),  # "hello", "hello,", "world"
    ("a a b", "", [(1, 0), (2, 0)]),
    ("ΟΔΟΣ", "οδοσ", [(0, 1), (1, 0)]),  # a final sigma is not a small one
])
def test_vector_columns(s1, s2, expected):
    v1, v2 = quelvar.vectorize_sentences(s1, s2)
    assert type(v1) is list and type(v2) is list and all(type(x) is int for x in v1 + v2)
    assert gc.is_tracked(v1) and gc.is_tracked(v2)
    assert columns([v1, v2]) == expected


# Each sentence against its expected words written out in lower case: the two vectors agree
# and have one entry per expected word only if the sentence's words are exactly these.
@pytest.mark.parametrize("sentence, words", [
    ("U.S.A. rules", {"usa": 1, "rules": 1}),
    ("end.Start", {"endstart": 1}),
    ("ΟΔΟΣ ΣΑΣ", {"οδος": 1, "σας": 1}),
    ("ΑΣ.Β Σ", {"ασβ": 1, "σ": 1}),  # "." is case-ignorable and goes only after lower-casing
    ("İ", {"i\u0307": 1}),
    # Final_Sigma skips case-ignorable characters (here ', U+0301 and U+02B0) on both sides
    ("Α'Σ ΑΣ'Α ΑΣ\u0301", {"α'ς": 1, "ασ'α": 1, "ας\u0301": 1}),
    ("Σ 1Σ \u02b0Σ", {"σ": 1, "1σ": 1, "\u02b0σ": 1}),
    ("𐐀Σ 𞤀", {"𐐨ς": 1, "𞤢": 1}),  # supplementary letters
    ("x\u00a0y\u3000z\u2029x", {"x": 2, "y": 1, "z": 1}),
    ("x\u200by x\u200by", {"x\u200by": 2}),  # U+200B is not White_Space
    ("a\x1cb\x1fc", {"a\x1cb\x1fc": 1}),  # nor are U+001C to U+001F
    ("\u0085A\u1680\u2000\u200aB\u202fC\u205fD\u2028", {"a": 1, "b": 1, "c": 1, "d": 1}),
    ("Don't e-mail 3.14 ½!", {"don't": 1, "e-mail": 1, "314": 1, "½!": 1}),
    ("中文 句子 中文", {"中文": 2, "句子": 1}),
])
def test_sentence_words(sentence, words):
    probe = " ".join(w for w, c in words.items() for _ in range(c))
    v1, v2 = quelvar.vectorize_sentences(sentence, probe)
    assert v1 == v2 and len(v1) == len(words)
    assert sorted(v1) == sorted(words.values())


@pytest.mark.parametrize("make", [list, tuple, lambda s: np.array(s, dtype=str),
                                  lambda s: [type("S", (str,), {})(x) for x in s]])
def test_list_forms(make):
    vectors = quelvar.vectorize_sentences_list(make(["x y", "y z", "y y."]))
    assert type(vectors) is list and len(vectors) == 3
    assert all(gc.is_tracked(v) for v in vectors)  # a user may put them into cycles
    assert columns(vectors) == [(0, 1, 0), (1, 0, 0), (1, 1, 2)]


def test_vectors_hold_one_reference_per_entry():
    zeros, ones = sys.getrefcount(0), sys.getrefcount(1)
    vectors = quelvar.vectorize_sentences_list(["a b a", "c", "b"] * 50)
    held = sys.getrefcount(0) - zeros, sys.getrefcount(1) - ones
    assert held == (sum(row.count(0) for row in vectors), sum(row.count(1) for row in vectors))
    del vectors
    assert (sys.getrefcount(0), sys.getrefcount(1)) == (zeros, ones)


def test_list_edges():
    assert same(quelvar.vectorize_sentences_list([]), [])
    assert same(quelvar.vectorize_sentences_list(["", ""]), [[], []])
    assert same(quelvar.vectorize_sentences(sentence2="a", sentence1="a"), ([1], [1]))


@pytest.mark.parametrize("arg, message", [
    ("x y", None),
    (["x", 1], "argument 'sentences': 'int' object cannot be converted to 'PyString'"),
    ({"x": 1}, "argument 'sentences': 'dict' object cannot be converted to 'Sequence'"),
    (iter(["x"]), "argument 'sentences': 'list_iterator' object cannot be converted to 'Sequence'"),
    (None, "argument 'sentences': 'NoneType' object cannot be converted to 'Sequence'"),
    (("a", None), "argument 'sentences': 'NoneType' object cannot be converted to 'PyString'"),
])
def test_list_refused(arg, message):
    with pytest.raises(TypeError) as info:
        quelvar.vectorize_sentences_list(arg)
    if message is not None:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith("argument 'sentences': ")


@pytest.mark.parametrize("fn, names", [
    (quelvar.vectorize_sentences, ("sentence1", "sentence2")),
    (quelvar.jaccard_similarity, ("str1", "str2")),
    (quelvar.min_word_edit_distance, ("str1", "str2")),
])
def test_text_arguments_refused(fn, names):
    for args, name, type_name in ((("a", None), names[1], "NoneType"),
                                  ((b"a", "b"), names[0], "bytes")):
        with pytest.raises(TypeError) as info:
            fn(*args)
        assert str(info.value) == (f"argument '{name}': '{type_name}' object cannot be "
                                   f"converted to 'PyString'")
    for args in (("\ud800", "a"), ("a", "x\udfff")):
        with pytest.raises(UnicodeEncodeError):
            fn(*args)


def test_lone_surrogate_in_list():
    with pytest.raises(UnicodeEncodeError):
        quelvar.vectorize_sentences_list(["a", "b\udc80"])


# ---------------------------------------------------------------- word sets


@pytest.mark.parametrize("s1, s2, jaccard, distance", [
    ("", "", 0.0, 0),
    ("!!!", "???", 0.0, 0),
    ("a", "", 0.0, 1),
    ("Hello, World!", "hello world", 1.0, 0),
    ("the cat sat", "the cat ran", 0.5, 2),
    ("a b c d", "c d e f", 2 / 6, 4),
    ("a a a", "a", 1.0, 0),
    ("", "x y", 0.0, 2),
    ("ΟΔΟΣ σας", "οδος ΣΑΣ", 1.0, 0),
])
def test_word_set_measures(s1, s2, jaccard, distance):
    assert same(quelvar.jaccard_similarity(s1, s2), jaccard)
    assert same(quelvar.min_word_edit_distance(s1, s2), distance)


# The text's word set is `words` exactly when it is as far from nothing as there are words
# and no distance from the words themselves.
@pytest.mark.parametrize("text, words", [
    ("don't e-mail 3.14 U.S.A.", ["dont", "email", "314", "usa"]),
    ("École snake_case", ["école", "snakecase"]),
    ("中文，句子。", ["中文句子"]),
    ("½ ٣ ² Ⅻ", ["½", "٣", "²", "ⅻ"]),
    ("€ + ° © ™ 😀", []),
    ("e\u0301 İ", ["e", "i"]),  # combining marks that are not Alphabetic go
    ("\u0399\u0345", ["ιͅ"]),  # U+0345 is Alphabetic and stays
    ("x\u200by a\x1fb c\u00a0d\u3000e", ["xy", "ab", "c", "d", "e"]),
    ("ΣΑΣ-ΟΔΟΣ", ["σαςοδος"]),  # the hyphen goes only after lower-casing
])
def test_normalised_words(text, words):
    assert quelvar.min_word_edit_distance(text, "") == len(words)
    assert quelvar.min_word_edit_distance(text, " ".join(words)) == 0


# ---------------------------------------------------------------- random texts

_SPACES = "\t\n\v\f\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + \
    "\u2028\u2029\u202f\u205f\u3000"
_SPECIAL = (
    "..,'’-_!?€+°½²Ⅻⅻ①٣٠\u0301\u0307\u0345\u00ad\u02b0\u200b\u180e\ufeff\x1c\x1d\x1e\x1f"
    "ΣΣΣσςΑΒΓΩΆΐΰİıKÅẞǅǈȺȾⱯꞫ𐐀𐐨𞤀𝐀𝔸Ⴀა"
)


def _pool(rng):
    ranges = [(0x41, 0x5A), (0x61, 0x7A), (0x30, 0x39), (0xC0, 0x24F), (0x370, 0x3FF),
              (0x400, 0x52F), (0x530, 0x58F), (0x600, 0x6FF), (0x900, 0x97F), (0x1E00, 0x1FFF),
              (0x2150, 0x218F), (0x3040, 0x30FF), (0x4E00, 0x4E80), (0xAC00, 0xAC40),
              (0xFF00, 0xFF5E)]
    chars = [chr(c) for lo, hi in ranges for c in range(lo, hi + 1)]
    chars += [chr(rng.randrange(0x80, 0x30000)) for _ in range(3000)]
    chars += list(_SPECIAL)
    return [ch for ch in chars
            if unicodedata.category(ch) not in ("Cn", "Cs") and ch.lower() == icu_lower(ch)
            and not is_space(ch)]


def _random_texts(seed, count):
    rng = random.Random(seed)
    pool = _pool(rng)
    special = [ch for ch in _SPECIAL if ch in pool]
    ascii_only = [chr(c) for c in range(0x20, 0x7F)] + list("\t\n\x1c")
    texts = []
    for k in range(count):
        chars = ascii_only if k % 4 == 0 else pool
        out = []
        for _ in range(rng.randrange(0, 40)):
            r = rng.random()
            out.append(rng.choice(_SPACES) if r < 0.15 else
                       rng.choice(special) if r < 0.35 and k % 4 else rng.choice(chars))
        texts.append("".join(out))
    return texts


def test_random_texts_match_the_models():
    texts = _random_texts(17, 600)
    assert all(t.lower() == icu_lower(t) for t in texts)  # the models' lower case is ICU's
    for a, b in zip(texts[::2], texts[1::2]):
        assert columns(quelvar.vectorize_sentences(a, b)) == columns(model_vectors([a, b]))
        assert quelvar.jaccard_similarity(a, b) == model_measures(a, b)[0]
        assert quelvar.min_word_edit_distance(a, b) == model_measures(a, b)[1]
    for start in range(0, len(texts), 50):
        batch = texts[start:start + 50]
        ours = quelvar.vectorize_sentences_list(batch)
        assert len(ours) == len(batch) and len({len(v) for v in ours}) == 1
        assert columns(ours) == columns(model_vectors(batch))


def test_final_sigma_contexts_match_the_models():
    """Short texts from capital sigmas, cased letters and case-ignorable characters."""
    rng = random.Random(11)
    alphabet = "ΣΣΣΑσ1-'.\u0301\u02b0\u00ad 𐐀\u200b"
    texts = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 10)))
             for _ in range(600)]
    assert columns(quelvar.vectorize_sentences_list(texts)) == columns(model_vectors(texts))
    for a, b in zip(texts[::2], texts[1::2]):
        assert columns(quelvar.vectorize_sentences(a, b)) == columns(model_vectors([a, b]))
        assert (quelvar.jaccard_similarity(a, b), quelvar.min_word_edit_distance(a, b)) == \
            model_measures(a, b)


def test_shared_words_and_repeats_match_the_models():
    """Texts built from a small vocabulary, so words repeat within and across texts."""
    rng = random.Random(5)
    vocabulary = [w for w in _random_texts(3, 80)[1::2] if w.strip()][:30]
    vocabulary += ["Σ", "ΟΔΟΣ", "Straße", "İstanbul", "a.b", "A.B", "ab"]
    texts = [" ".join(rng.choice(vocabulary) for _ in range(rng.randrange(0, 12)))
             for _ in range(200)]
    assert columns(quelvar.vectorize_sentences_list(texts)) == columns(model_vectors(texts))
    for a, b in zip(texts[::2], texts[1::2]):
        assert (quelvar.jaccard_similarity(a, b), quelvar.min_word_edit_distance(a, b)) == \
            model_measures(a, b)


def test_every_bmp_character_matches_the_models():
    """Each BMP character as a word of its own, a few hundred to a text."""
    chars = [chr(c) for c in range(0x10000)
             if not 0xD800 <= c <= 0xDFFF and unicodedata.category(chr(c)) != "Cn"
             and chr(c).lower() == icu_lower(chr(c))]
    for k in range(0, len(chars), 500):
        text = " ".join(chars[k:k + 500])
        counts = model_word_counts(text)
        probe = " ".join(w for w, c in counts.items() for _ in range(c))
        v1, v2 = quelvar.vectorize_sentences(text, probe)
        assert v1 == v2 and len(v1) == len(counts), chars[k]
        words = model_word_set(text)
        assert quelvar.min_word_edit_distance(text, "") == len(words), chars[k]
        assert quelvar.min_word_edit_distance(text, " ".join(words)) == 0, chars[k]
