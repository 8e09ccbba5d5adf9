"""Text similarity on the tick day: one short market note per ten seconds, in Chinese and
English words, turned into word-count vectors and compared with the word-set measures."""
import time

import numpy as np

import quelvar

BUY = 66


def market_notes(day, seconds=10):
    """A note per `seconds` of trading: direction, size of the move, activity and the side
    that initiated most of the volume."""
    times, prices, volumes, flags = day["times"], day["prices"], day["volumes"], day["flags"]
    bucket = ((times - times[0]) // (seconds * 1e9)).astype(np.int64)
    edges = np.flatnonzero(np.diff(bucket)) + 1
    starts, ends = np.r_[0, edges], np.r_[edges, len(times)]
    typical = np.median(ends - starts)
    notes = []
    for a, b in zip(starts, ends):
        move = prices[b - 1] - prices[a]
        buy_share = volumes[a:b][flags[a:b] == BUY].sum() / volumes[a:b].sum()
        direction = "上涨 Up" if move > 0 else "下跌 Down" if move < 0 else "持平 Flat"
        size = "大幅 sharply" if abs(move) >= 0.05 else "小幅 slightly" if move else ""
        activity = "成交活跃 Busy." if b - a > 1.2 * typical else "成交清淡 Quiet." \
            if b - a < 0.8 * typical else "成交平稳 Steady."
        side = "BUYERS lead." if buy_share > 0.55 else "SELLERS lead." if buy_share < 0.45 else ""
        t = 9 * 3600 + 30 * 60 + int(bucket[a]) * seconds
        clock = f"{t // 3600:02d}:{t // 60 % 60:02d}:{t % 60:02d}"
        notes.append(" ".join(part for part in (clock, direction, size, activity, side) if part))
    return notes


def run(day):
    notes = market_notes(day)
    print(f"Market notes: {len(notes)} ten-second notes, e.g. {notes[1]!r}")

    t0 = time.perf_counter()
    vectors = np.array(quelvar.vectorize_sentences_list(notes))
    seconds = time.perf_counter() - t0
    words_per_note = vectors.sum(axis=1)
    common = [int(x) for x in np.sort(vectors.sum(axis=0))[::-1][:3]]
    print(f"  vectors        {seconds * 1e3:8.1f} ms  vocabulary {vectors.shape[1]} words, "
          f"{words_per_note.mean():.1f} words a note, commonest words used {common} times")

    t0 = time.perf_counter()
    similarity = [quelvar.jaccard_similarity(a, b) for a, b in zip(notes, notes[1:])]
    distance = [quelvar.min_word_edit_distance(a, b) for a, b in zip(notes, notes[1:])]
    seconds = time.perf_counter() - t0
    same_story = sum(s >= 0.5 for s in similarity)
    print(f"  word sets      {seconds * 1e3:8.1f} ms  {len(similarity)} consecutive pairs: "
          f"mean Jaccard {np.mean(similarity):.2f}, {same_story} pairs at 0.5 or more, "
          f"mean {np.mean(distance):.1f} words differ")
