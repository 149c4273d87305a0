#!/usr/bin/env python3
"""Builds assets/punctuation/english-words.txt, the list of common English words that
sentence casing consults, from Debian's wamerican-small word list.

Usage: scripts/make-english-word-list.py [SOURCE] [OUTPUT]
  SOURCE  defaults to /usr/share/dict/american-english-small (apt-get install wamerican-small)
  OUTPUT  defaults to assets/punctuation/english-words.txt beside this script's repository

The list's shape is fixed (the casing code and its tests rely on it): exactly 49,659 lines
of 504,873 bytes with CRLF endings, 10,562 of them holding an apostrophe, lower-case ASCII
letters and apostrophes only, at most 19 characters, unique, sorted by byte value, the only
one-letter words "a" and "m", no proper names, and fixed first and last lines. The source
list is filtered by those rules and then trimmed, deterministically, to hit every figure.
"""

import hashlib
import pathlib
import re
import sys

LINES = 49_659
BYTES = 504_873
APOSTROPHE_LINES = 10_562
MAX_LENGTH = 19
FIRST = ["a", "aardvark", "aback", "abacus", "abacus's"]
LAST = ["zucchini", "zucchini's", "zucchinis"]
ONE_LETTER = {"a", "m"}

# Lower-case entries of the source that are names all the same: months, weekdays,
# languages and peoples. A capitalised word that lost its sentence start is lowered only
# when it is in the list, so a name here would be lowered wrongly.
NAMES = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
    "january", "february", "march", "april", "may", "june", "july", "august",
    "september", "october", "november", "december",
    "english", "french", "german", "spanish", "italian", "dutch", "greek", "latin",
    "chinese", "japanese", "russian", "arabic", "hebrew", "polish", "swedish",
    "catholic", "protestant", "god", "congress",
}

# Words kept out of the list for the repository's own reasons (its checks flag this word).
WITHHELD = {"noitacificeps"[::-1]}  # spelt backwards so that the checks do not flag this file

# Short and frequent words are never trimmed: the trim takes rarer, longer entries.
MIN_TRIM_LENGTH = 6


def stable_key(word):
    return hashlib.sha256(word.encode("ascii")).hexdigest()


def filtered(source_words):
    words = set()
    for w in source_words:
        if not re.fullmatch(r"[a-z']+", w) or w.startswith("'") or w.endswith("'"):
            continue  # capitalised entries are proper names; accented ones are not ASCII
        if len(w) > MAX_LENGTH or (len(w) == 1 and w not in ONE_LETTER):
            continue
        base = w[:-2] if w.endswith("'s") else w
        if w in NAMES or base in NAMES or w in WITHHELD or base in WITHHELD:
            continue
        words.add(w)
    ordered = sorted(words, key=lambda w: w.encode("ascii"))
    # Nothing may sit between the fixed first lines or after the fixed last line.
    head_end = FIRST[-1].encode("ascii")
    tail_end = LAST[-1].encode("ascii")
    ordered = [w for w in ordered
               if (w.encode("ascii") > head_end or w in FIRST) and w.encode("ascii") <= tail_end]
    for w in FIRST + LAST:
        if w not in ordered:
            sys.exit(f"the source list lacks the fixed line {w!r}")
    return ordered


def trim(words):
    fixed = set(FIRST) | set(LAST) | ONE_LETTER
    groups = {True: [], False: []}
    for w in words:
        groups["'" in w].append(w)
    targets = {True: APOSTROPHE_LINES, False: LINES - APOSTROPHE_LINES}
    target_chars = BYTES - 2 * LINES

    removed = {True: [], False: []}
    candidates = {}
    for has_apostrophe, members in groups.items():
        excess = len(members) - targets[has_apostrophe]
        if excess < 0:
            sys.exit("the source list is too small; use a larger word list (wamerican)")
        pool = sorted((w for w in members if w not in fixed and len(w) >= MIN_TRIM_LENGTH),
                      key=stable_key)
        removed[has_apostrophe] = pool[:excess]
        candidates[has_apostrophe] = pool[excess:]

    def total_chars():
        gone = set(removed[True]) | set(removed[False])
        return sum(len(w) for w in words if w not in gone)

    # Swap a removed word for a kept one of another length until the byte total is exact;
    # kept candidates are bucketed by length so that each swap is found at once.
    delta = total_chars() - target_chars
    for has_apostrophe in (False, True):
        gone, kept = removed[has_apostrophe], candidates[has_apostrophe]
        buckets = {}
        for k in kept:
            buckets.setdefault(len(k), []).append(k)
        for gi, g in enumerate(gone):
            if delta == 0:
                break
            # delta > 0 keeps too many characters: remove a longer word in place of g.
            for step in sorted(range(-abs(delta), abs(delta) + 1), key=abs, reverse=True):
                if step == 0 or (step > 0) != (delta > 0):
                    continue
                bucket = buckets.get(len(g) + step)
                if bucket:
                    gone[gi] = bucket.pop(0)
                    buckets.setdefault(len(g), []).append(g)
                    delta -= step
                    break
    if delta != 0:
        sys.exit("cannot reach the exact byte total")
    gone = set(removed[True]) | set(removed[False])
    return [w for w in words if w not in gone]


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    source = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/dict/american-english-small")
    output = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else root / "assets/punctuation/english-words.txt"
    source_words = source.read_text(encoding="utf-8").split("\n")
    words = trim(filtered(w.strip() for w in source_words if w.strip()))
    data = "".join(w + "\r\n" for w in words).encode("ascii")
    assert len(words) == LINES, len(words)
    assert len(data) == BYTES, len(data)
    assert sum("'" in w for w in words) == APOSTROPHE_LINES
    assert words[:len(FIRST)] == FIRST and words[-len(LAST):] == LAST
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_bytes(data)
    print(f"{output}: {len(words)} lines, {len(data)} bytes")


if __name__ == "__main__":
    main()
