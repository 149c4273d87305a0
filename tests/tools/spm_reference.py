#!/usr/bin/python3
"""Trains a tiny SentencePiece Unigram model and writes it as tokenizer.json, with reference ids.

Usage: spm_reference.py OUTDIR TEXTS

Trains on a small built-in English corpus with Debian's spm_train (one thread, so the model is
the same every run), converts OUTDIR/spm.model into OUTDIR/tokenizer.json the way published
converters lay out SentencePiece models (the precompiled character map, white space stripped and
collapsed, metaspace with a prefix), and writes OUTDIR/expected.txt: spm_encode's ids for every
line of TEXTS, one line each. The model file is read with a small protobuf wire reader, so
nothing beyond the sentencepiece package is needed.
"""

import base64
import json
import os
import struct
import subprocess
import sys

CORPUS = """The quick brown fox jumps over the lazy dog.
We talked about punctuation models for dictation and meeting notes.
It's working today, and the notes look clean; commas, periods and questions?
Numbers like 42 and 1,000 appear in dictated text, and so do names like Voxtane.
Full-width letters such as ＡＢＣ and ligatures such as ﬁne should normalise.
Café, naïve and résumé keep their accents when the normaliser allows it.
Speech recognition gives lower-case words without marks, so a model restores them.
The worker loads one model, answers requests, and exits when it is told to stop.
"""


def varint(data, at):
    value = 0
    shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def fields(data):
    at = 0
    while at < len(data):
        key, at = varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = varint(data, at)
        elif wire == 1:
            value, at = data[at:at + 8], at + 8
        elif wire == 2:
            length, at = varint(data, at)
            value, at = data[at:at + length], at + length
        elif wire == 5:
            value, at = data[at:at + 4], at + 4
        else:
            raise ValueError(f"wire type {wire}")
        yield number, wire, value


def read_model(path):
    with open(path, "rb") as f:
        data = f.read()
    pieces = []
    charsmap = b""
    byte_fallback = False
    for number, _, value in fields(data):
        if number == 1:
            piece, score, kind = "", 0.0, 1
            for n, _, v in fields(value):
                if n == 1:
                    piece = v.decode("utf-8")
                elif n == 2:
                    score = struct.unpack("<f", v)[0]
                elif n == 3:
                    kind = v
            pieces.append((piece, score, kind))
        elif number == 2:
            for n, _, v in fields(value):
                if n == 35:
                    byte_fallback = bool(v)
        elif number == 3:
            for n, _, v in fields(value):
                if n == 2:
                    charsmap = v
    return pieces, charsmap, byte_fallback


def tokenizer_json(pieces, charsmap, byte_fallback):
    unk_id = next(i for i, (_, _, kind) in enumerate(pieces) if kind == 2)
    added = [{"id": i, "content": p, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
              "special": True} for i, (p, _, kind) in enumerate(pieces) if kind in (2, 3)]
    normalizers = []
    if charsmap:
        normalizers.append({"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode("ascii")})
    normalizers += [{"type": "Strip", "strip_left": True, "strip_right": True},
                    {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "Sequence", "normalizers": normalizers},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "post_processor": None,
        "decoder": None,
        "model": {"type": "Unigram", "unk_id": unk_id, "vocab": [[p, s] for p, s, _ in pieces],
                  "byte_fallback": byte_fallback},
    }


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    out, texts = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    corpus = os.path.join(out, "corpus.txt")
    with open(corpus, "w", encoding="utf-8") as f:
        f.write(CORPUS)
    prefix = os.path.join(out, "spm")
    subprocess.run(["spm_train", f"--input={corpus}", f"--model_prefix={prefix}", "--vocab_size=100",
                    "--model_type=unigram", "--character_coverage=1.0", "--num_threads=1", "--minloglevel=2"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(*read_model(prefix + ".model")), f, ensure_ascii=False)
    with open(texts, "rb") as source, open(os.path.join(out, "expected.txt"), "wb") as target:
        subprocess.run(["spm_encode", f"--model={prefix}.model", "--output_format=id"], stdin=source, stdout=target,
                       check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
