"""Sentence vectors and word-set measures against plain Python and scikit-learn, on mixed
ASCII, accented Latin, Greek and CJK words."""
import collections
import random
import re

import quelvar
from harness import interleaved_times

LATIN = "abcdefghijklmnopqrstuvwxyz"
ACCENTED = "éèêàâçñüöäßøå"
GREEK = "ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩαβγδεζηθικλμνξοπρστυφχψω"
CJK = [chr(c) for c in range(0x4E00, 0x4E00 + 800)]


def make_vocabulary(rng, size):
    words = set()
    while len(words) < size:
        kind = rng.random()
        n = rng.randrange(2, 9)
        if kind < 0.55:
            w = "".join(rng.choice(LATIN) for _ in range(n))
            w = w.capitalize() if rng.random() < 0.2 else w
        elif kind < 0.7:
            w = "".join(rng.choice(LATIN + ACCENTED) for _ in range(n))
        elif kind < 0.85:
            w = "".join(rng.choice(GREEK) for _ in range(n))
        else:
            w = "".join(rng.choice(CJK) for _ in range(rng.randrange(1, 4)))
        words.add(w + ("," if rng.random() < 0.05 else ""))
    return sorted(words)


def make_sentences(rng, vocabulary, count, words):
    sizes = [rng.randrange(words - 5, words + 6) for _ in range(count)]
    return [" ".join(rng.choice(vocabulary) for _ in range(k)) + "." for k in sizes]


# ---------------------------------------------------------------- peers


def plain_vectors(sentences):
    """The direct way: one Counter per sentence, one vocabulary, a lookup per entry."""
    counts = [collections.Counter(s.lower().replace(".", "").split()) for s in sentences]
    vocabulary = list(set().union(*counts))
    return [[c.get(w, 0) for w in vocabulary] for c in counts]


def plain_vectors_indexed(sentences):
    """The faster way: a zero row per sentence with its counts written in by word index."""
    counts = [collections.Counter(s.lower().replace(".", "").split()) for s in sentences]
    index = {}
    for c in counts:
        for w in c:
            index.setdefault(w, len(index))
    zeros = [0] * len(index)
    out = []
    for c in counts:
        row = zeros.copy()
        for w, n in c.items():
            row[index[w]] = n
        out.append(row)
    return out


def sklearn_vectors():
    try:
        from sklearn.feature_extraction.text import CountVectorizer
    except ImportError:
        return None
    # With a preprocessor of its own CountVectorizer does not lower-case; this one also drops
    # the full stops, so that its words are the same.
    vectorizer = CountVectorizer(lowercase=True, token_pattern=r"\S+",
                                 preprocessor=lambda s: s.lower().replace(".", ""))
    return lambda sentences: vectorizer.fit_transform(sentences).toarray().tolist()


_NON_WORD = re.compile(r"[^\w\s]|_")


def plain_word_sets(a, b):
    sa = set(_NON_WORD.sub("", a.lower()).split())
    sb = set(_NON_WORD.sub("", b.lower()).split())
    return sa, sb


def plain_jaccard(a, b):
    sa, sb = plain_word_sets(a, b)
    u = len(sa | sb)
    return len(sa & sb) / u if u else 0.0


def plain_distance(a, b):
    sa, sb = plain_word_sets(a, b)
    return len(sa ^ sb)


def columns(vectors):
    return sorted(zip(*vectors))


def run(report):
    rng = random.Random(2026)
    vocabulary = make_vocabulary(rng, 3000)
    sentences = make_sentences(rng, vocabulary, 2000, 20)
    ours = lambda: quelvar.vectorize_sentences_list(sentences)  # noqa: E731
    peers = {"plain Python Counter + get": lambda: plain_vectors(sentences),
             "plain Python indexed rows": lambda: plain_vectors_indexed(sentences)}
    sk = sklearn_vectors()
    if sk is not None:
        peers["sklearn CountVectorizer"] = lambda: sk(sentences)
    expected = columns(ours())
    for peer in peers.values():
        assert columns(peer()) == expected
    times = interleaved_times({"ours": ours, **peers}, repeat=5)
    for name in peers:
        report.add("text", "vectorize_sentences_list 2000x20", times["ours"], name, times[name])

    texts = make_sentences(rng, vocabulary[:1500], 2 * 100_000, 30)
    pairs = list(zip(texts[::2], texts[1::2]))
    for name, fn, peer in (("jaccard_similarity", quelvar.jaccard_similarity, plain_jaccard),
                           ("min_word_edit_distance", quelvar.min_word_edit_distance,
                            plain_distance)):
        assert [fn(a, b) for a, b in pairs[:5000]] == [peer(a, b) for a, b in pairs[:5000]]
        times = interleaved_times({"ours": lambda: [fn(a, b) for a, b in pairs],
                                   "peer": lambda: [peer(a, b) for a, b in pairs]}, repeat=3)
        report.add("text", f"{name} 1e5 pairs x30", times["ours"], "plain Python re + set",
                   times["peer"])
