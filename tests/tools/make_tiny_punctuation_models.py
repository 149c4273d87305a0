#!/usr/bin/python3
"""Writes tiny punctuation model packages that the real ONNX Runtime loads and runs.

Usage: make_tiny_punctuation_models.py OUTDIR

Each folder below OUTDIR holds model.int8.onnx, tokenizer.json and punct-config.json:
  plain         logits only
  span          logits and span_logits, with span labels in the configuration
  third-input   a third input, token_type_ids
  stray-span    span_logits although the configuration has no span labels
  wrong-type    input_ids of 32-bit integers
  wrong-dim     logits with a fixed third dimension one larger than the label count
  nan-row       logits of NaN for the token of "!"
  nan-word      logits of NaN for the token of "z", which words reach
  cased         label (t // 32) mod 4: capitals (comma) tell from small letters (question);
                "nasa" is listed in lowercase_words_except
  cued          the label of a token is that of the token after it: "," comma, "." period,
                "?" question, anything else none; so each word's label shows its cue
  span-money    no marks; span labels by a word's last letter: "y" B-MONEY, "e" and "s" I-MONEY, else O

The network: logits = Gather(W, input_ids) * attention_mask, where row t of W[V, 4] is the
one-hot vector of label t mod 4 (span_logits likewise with 27 span labels). The tokenizer is
byte-level BPE whose vocabulary holds every byte, so every text encodes: byte b has id b, then
[CLS] 256, [SEP] 257, [PAD] 258 and the merged pieces. Needs Debian's python3-onnx.
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
LABELS = ["O", "PERIOD", "COMMA", "QUESTION"]
MEANINGS = {"O": "none", "PERIOD": "period", "COMMA": "comma", "QUESTION": "question"}
CLASSES = ["CARDINAL", "DECIMAL", "MONEY", "PERCENT", "MAGNITUDE", "YEAR", "DATE", "TIME", "ORDINAL", "MEASURE",
           "VERSION", "MODEL", "AMP"]
SPAN_LABELS = ["O"] + [f"{tag}-{c}" for c in CLASSES for tag in ("B", "I")]
ENCODING = ("CLS, then for each word: tokens of word_prefix+word (no special tokens) and, if the recognizer text has "
            "a sentence/comma mark right after the word, the tokens of that mark; then SEP. The label of a word is read "
            "at its last word token (before any mark tokens).")
CUE_ENCODING = ("CLS, then for each word: tokens of word_prefix+word (no special tokens), followed by the recognizer cue "
                "from the gap after it; then SEP. Non-final gaps exactly equal to empty, dot, hyphen, slash or colon have "
                "no cue. Otherwise question wins over period/exclamation, then semicolon/comma/colon/em dash/en "
                "dash/double hyphen/spaced hyphen map to comma. A final word with no cue receives a period cue. Read "
                "each label at its last word token, before cue tokens.")
SPAN_ENCODING = "Read span_logits at the same last-subword position as logits; independent argmax."


def byte_chars():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table = {}
    extra = 256
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(extra)
            extra += 1
    return table


def tokenizer_json():
    chars = byte_chars()
    vocab = {chars[b]: b for b in range(256)}
    vocab.update({"[CLS]": 256, "[SEP]": 257, "[PAD]": 258})
    merges = [("Ġ", "t"), ("h", "e"), ("Ġt", "he")]
    for a, b in merges:
        vocab[a + b] = len(vocab)
    added = [{"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for t in ("[CLS]", "[SEP]", "[PAD]")]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False, "use_regex": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": [f"{a} {b}" for a, b in merges]},
    }, len(vocab)


def config_json(span):
    config = {
        "schema": 1,
        "labels": LABELS,
        "label_meaning": MEANINGS,
        "window_words": 64,
        "hop_words": 48,
        "cls_id": 256,
        "sep_id": 257,
        "pad_id": 258,
        "word_prefix": " ",
        "lowercase_words_except": ["i'm"],
        "encoding": ENCODING,
        "recognizer_marks": {",": [44], ".": [46], "?": [63]},
        "punct_output": "logits",
    }
    if span:
        config.update({"span_labels": SPAN_LABELS, "span_label_scheme": "BIO", "span_output": "span_logits",
                       "span_encoding": SPAN_ENCODING, "span_classes": CLASSES})
    return config


def one_hot_rows(vocab, width):
    w = np.zeros((vocab, width), dtype=np.float32)
    for t in range(vocab):
        w[t, t % width] = 1.0
    return w


def head(name, weights, ids, mask_name):
    return [
        helper.make_node("Gather", [weights, ids], [name + "_rows"], axis=0),
        helper.make_node("Mul", [name + "_rows", mask_name], [name]),
    ]


def model(vocab, span=False, third_input=False, ids_type=TensorProto.INT64, logits_dim=None, nan_token=None,
          weights=None, next_token=False, span_weights=None):
    ids = "input_ids"
    nodes = [
        helper.make_node("Cast", ["attention_mask"], ["mask_float"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_float", "last_axis"], ["mask"]),
    ]
    if ids_type != TensorProto.INT64:
        nodes.append(helper.make_node("Cast", ["input_ids"], ["ids64"], to=TensorProto.INT64))
        ids = "ids64"
    if weights is None:
        weights = one_hot_rows(vocab, logits_dim or len(LABELS))
    if nan_token is not None:
        weights[nan_token, :] = np.nan
    initializers = [numpy_helper.from_array(weights, "W"), numpy_helper.from_array(np.array([2], dtype=np.int64),
                                                                                   "last_axis")]
    if next_token:
        # Every position looks at the id after it; the last one at [PAD].
        initializers += [numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
                         numpy_helper.from_array(np.array([1 << 62], dtype=np.int64), "far"),
                         numpy_helper.from_array(np.array([[258]], dtype=np.int64), "pad")]
        nodes += [helper.make_node("Slice", [ids, "one", "far", "one"], ["rest"]),
                  helper.make_node("Concat", ["rest", "pad"], ["next_ids"], axis=1)]
        ids = "next_ids"
    nodes += head("logits", "W", ids, "mask")
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "L", logits_dim or len(LABELS)])]
    if span:
        if span_weights is None:
            span_weights = one_hot_rows(vocab, len(SPAN_LABELS))
        initializers.append(numpy_helper.from_array(span_weights, "S"))
        nodes += head("span_logits", "S", ids, "mask")
        outputs.append(helper.make_tensor_value_info("span_logits", TensorProto.FLOAT, [1, "L", len(SPAN_LABELS)]))
    inputs = [
        helper.make_tensor_value_info("input_ids", ids_type, [1, "L"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "L"]),
    ]
    if third_input:
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, [1, "L"]))
    graph = helper.make_graph(nodes, "punctuation", inputs, outputs, initializers)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="voxtane-tests")
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m


def rows_by(vocab, label_of):
    w = np.zeros((vocab, len(LABELS)), dtype=np.float32)
    for t in range(vocab):
        w[t, label_of(t)] = 1.0
    return w


def money_rows(vocab):
    w = np.zeros((vocab, len(SPAN_LABELS)), dtype=np.float32)
    for t in range(vocab):
        label = {ord("y"): "B-MONEY", ord("e"): "I-MONEY", ord("s"): "I-MONEY"}.get(t, "O")
        w[t, SPAN_LABELS.index(label)] = 1.0
    return w


def cue_label(t):
    return {ord(","): 2, ord("."): 1, ord("?"): 3}.get(t, 0)


def write_package(folder, network, tokenizer, config):
    os.makedirs(folder, exist_ok=True)
    onnx.save(network, os.path.join(folder, "model.int8.onnx"))
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False, indent=2)
    with open(os.path.join(folder, "punct-config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False, indent=2)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    tokenizer, vocab = tokenizer_json()
    plain, span = config_json(False), config_json(True)
    write_package(os.path.join(out, "plain"), model(vocab), tokenizer, plain)
    write_package(os.path.join(out, "span"), model(vocab, span=True), tokenizer, span)
    write_package(os.path.join(out, "third-input"), model(vocab, third_input=True), tokenizer, plain)
    write_package(os.path.join(out, "stray-span"), model(vocab, span=True), tokenizer, plain)
    write_package(os.path.join(out, "wrong-type"), model(vocab, ids_type=TensorProto.INT32), tokenizer, plain)
    write_package(os.path.join(out, "wrong-dim"), model(vocab, logits_dim=len(LABELS) + 1), tokenizer, plain)
    write_package(os.path.join(out, "nan-row"), model(vocab, nan_token=33), tokenizer, plain)
    write_package(os.path.join(out, "nan-word"), model(vocab, nan_token=ord("z")), tokenizer, plain)
    write_package(os.path.join(out, "span-money"), model(vocab, span=True, weights=rows_by(vocab, lambda t: 0),
                                                          span_weights=money_rows(vocab)), tokenizer,
                  span)
    cased = dict(plain, lowercase_words_except=["nasa"])
    write_package(os.path.join(out, "cased"), model(vocab, weights=rows_by(vocab, lambda t: (t // 32) % 4)), tokenizer,
                  cased)
    cued = dict(plain, encoding=CUE_ENCODING)
    write_package(os.path.join(out, "cued"), model(vocab, weights=rows_by(vocab, cue_label), next_token=True),
                  tokenizer, cued)
    return 0


if __name__ == "__main__":
    sys.exit(main())
