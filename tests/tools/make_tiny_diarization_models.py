#!/usr/bin/python3
"""Writes a tiny speaker-labelling model that the real ONNX Runtime loads and runs.

Usage: make_tiny_diarization_models.py OUTDIR [--variants]

OUTDIR gets preprocessor_core.onnx, model.int8.onnx, constants.npz (np.savez of the fifteen
constants the run is built for) and LICENSE. With --variants, OUTDIR/<variant>/ holds instead the
one changed file of each broken variant:
  no-log-mel       the preprocessor's output is named "mel"
  log-mel-bins     log_mel has 127 bins
  log-mel-nan      log_mel holds NaN
  preprocess-fails the preprocessor reshapes its input to a fixed size, so its run fails
  no-logits        the diarizer's first output is named "scores"
  no-embeds        the diarizer returns logits only
  logits-rows      logits has one row per output frame instead of eight
  embeds-nan       embeds holds NaN
  diarize-fails    the diarizer reshapes chunk_mel to a fixed size, so its run fails
  unloadable       model.int8.onnx is not an ONNX file

The preprocessor is a real short-time spectrum: 512-sample Hann-windowed cosine and sine kernels
at 0, 25, ..., 3175 Hz, stride 160, giving log power per 10 ms frame (time-major). The diarizer
averages each 80 ms frame's eight log-mel rows and takes two band levels, A (50-225 Hz) and B
(250-700 Hz); they are the first two values of the frame's embedding, so context rows bring them
back. A frame is voiced when B > -4; voiced, A - B > -4.2 is speaker 0 (a low voice, espeak-ng
-p 10, about 70 Hz) and anything else speaker 1 (espeak-ng -v en+f4 -p 99, about 320 Hz). The
other six speakers never talk. Needs Debian's python3-onnx and numpy.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
WINDOW = 512
HOP = 160
BINS = 128
BIN_HZ = 25.0
RATE = 16000.0
EPSILON = 1e-6
WIDTH = 512
SPEAKERS = 8
SUB = 8
LOW_BAND = (2, 10)    # bins of 50..225 Hz
HIGH_BAND = (10, 29)  # bins of 250..700 Hz
VOICED = 4.0
SPLIT = 4.2
SCALE = 4.0


def const(name, array, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(array, dtype=dtype), name=name)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="voxtane-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def preprocessor(path, output="log_mel", bins=BINS, nan=False, fixed_reshape=False):
    n = np.arange(WINDOW)
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * n / WINDOW)
    freqs = BIN_HZ * np.arange(BINS)
    cos = hann * np.cos(2 * np.pi * freqs[:, None] * n / RATE)
    sin = hann * np.sin(2 * np.pi * freqs[:, None] * n / RATE)
    kernels = np.concatenate([cos, sin])[:, None, :].astype(np.float32)  # [256, 1, 512]
    init = [const("kernels", kernels), const("eps", [EPSILON]),
            const("signal_shape", [1, 1, 7] if fixed_reshape else [1, 1, -1], np.int64),
            const("bins_start", [0], np.int64), const("bins_end", [bins], np.int64), const("axis2", [2], np.int64),
            const("nan", [np.nan])]
    nodes = [
        helper.make_node("Reshape", ["preemphasized", "signal_shape"], ["signal"]),
        helper.make_node("Conv", ["signal", "kernels"], ["spectrum"], kernel_shape=[WINDOW], strides=[HOP]),
        helper.make_node("Split", ["spectrum"], ["re", "im"], axis=1),
        helper.make_node("Mul", ["re", "re"], ["re2"]),
        helper.make_node("Mul", ["im", "im"], ["im2"]),
        helper.make_node("Add", ["re2", "im2"], ["power"]),
        helper.make_node("Add", ["power", "eps"], ["power_eps"]),
        helper.make_node("Log", ["power_eps"], ["log_power"]),
        helper.make_node("Transpose", ["log_power"], ["time_major"], perm=[0, 2, 1]),
        helper.make_node("Slice", ["time_major", "bins_start", "bins_end", "axis2"], ["sliced"]),
    ]
    last = "sliced"
    if nan:
        nodes.append(helper.make_node("Add", [last, "nan"], ["with_nan"]))
        last = "with_nan"
    nodes.append(helper.make_node("Identity", [last], [output]))
    graph = helper.make_graph(
        nodes, "tiny_preprocessor",
        [helper.make_tensor_value_info("preemphasized", TensorProto.FLOAT, [1, "samples"])],
        [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, "frames", bins])], init)
    save(graph, path)


def diarizer(path, logits_name="logits", embeds=True, repeat=True, embeds_nan=False, fixed_reshape=False):
    bands = np.zeros((BINS, 2), dtype=np.float32)
    bands[LOW_BAND[0]:LOW_BAND[1], 0] = 1.0 / (LOW_BAND[1] - LOW_BAND[0])
    bands[HIGH_BAND[0]:HIGH_BAND[1], 1] = 1.0 / (HIGH_BAND[1] - HIGH_BAND[0])
    place = np.zeros((2, WIDTH), dtype=np.float32)
    place[0, 0] = place[1, 1] = 1.0
    init = [
        const("bands", bands), const("place", place), const("pick", place.T.copy()),
        const("to_difference", [[1.0], [-1.0]]), const("to_high", [[0.0], [1.0]]),
        const("split", [SPLIT]), const("voiced", [VOICED]), const("scale", [SCALE]), const("minus_one", [-1.0]),
        const("silent", [-10.0]), const("zero", [0.0]), const("nan", [np.nan]),
        const("sub", [SUB], np.int64), const("index1", [1], np.int64),
        const("pad_head", [0, 0, 0, 0], np.int64), const("pad_tail", [0], np.int64),
        const("grouped", [1, -1, SUB, BINS], np.int64), const("six", [1, 1, SPEAKERS - 2], np.int64),
        const("repeat", [1, 1, SUB, 1], np.int64), const("rows", [1, -1, SPEAKERS], np.int64),
        const("axis2", [2], np.int64),
        const("fixed", [1, 3, BINS], np.int64),
    ]
    mel = "chunk_mel"
    nodes = []
    if fixed_reshape:
        nodes.append(helper.make_node("Reshape", ["chunk_mel", "fixed"], ["mel_fixed"]))
        mel = "mel_fixed"
    nodes += [
        # Pad time to whole 80 ms frames with the log of silence: (8 - T mod 8) mod 8 rows.
        helper.make_node("Shape", [mel], ["mel_shape"]),
        helper.make_node("Gather", ["mel_shape", "index1"], ["frames"], axis=0),
        helper.make_node("Mod", ["frames", "sub"], ["rest"]),
        helper.make_node("Sub", ["sub", "rest"], ["missing"]),
        helper.make_node("Mod", ["missing", "sub"], ["pad_rows"]),
        helper.make_node("Concat", ["pad_head", "pad_rows", "pad_tail"], ["pads"], axis=0),
        helper.make_node("Pad", [mel, "pads", "log_floor_scalar"], ["padded"], mode="constant"),
        helper.make_node("Reshape", ["padded", "grouped"], ["groups"]),
        helper.make_node("ReduceMean", ["groups"], ["frame_mel"], axes=[2], keepdims=0),
        helper.make_node("MatMul", ["frame_mel", "bands"], ["levels"]),
        helper.make_node("MatMul", ["levels", "place"], ["chunk_embeds"]),
        helper.make_node("Concat", ["context_embeds", "chunk_embeds"], ["all_embeds"], axis=1),
        helper.make_node("MatMul", ["all_embeds", "pick"], ["all_levels"]),
        helper.make_node("MatMul", ["all_levels", "to_difference"], ["difference"]),
        helper.make_node("MatMul", ["all_levels", "to_high"], ["high"]),
        helper.make_node("Add", ["high", "voiced"], ["voicing_raw"]),
        helper.make_node("Mul", ["voicing_raw", "scale"], ["voicing"]),
        helper.make_node("Add", ["difference", "split"], ["lowness_raw"]),
        helper.make_node("Mul", ["lowness_raw", "scale"], ["lowness"]),
        helper.make_node("Mul", ["lowness", "minus_one"], ["highness"]),
        helper.make_node("Min", ["lowness", "voicing"], ["speaker0"]),
        helper.make_node("Min", ["highness", "voicing"], ["speaker1"]),
        helper.make_node("Mul", ["speaker0", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "silent"], ["silent_one"]),
        helper.make_node("Tile", ["silent_one", "six"], ["others"]),
        # The lengths take part, so the graph declares exactly the four inputs the run gives.
        helper.make_node("Cast", ["chunk_mel_length"], ["mel_length_float"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["context_length"], ["context_length_float"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["mel_length_float", "context_length_float"], ["lengths"]),
        helper.make_node("Mul", ["lengths", "zero"], ["no_lengths"]),
        helper.make_node("Concat", ["speaker0", "speaker1", "others"], ["frame_logits_raw"], axis=2),
        helper.make_node("Add", ["frame_logits_raw", "no_lengths"], ["frame_logits"]),
    ]
    init.append(const("log_floor_scalar", np.log(EPSILON)))
    if repeat:
        nodes += [
            helper.make_node("Unsqueeze", ["frame_logits", "axis2"], ["one_row"]),
            helper.make_node("Tile", ["one_row", "repeat"], ["eight_rows"]),
            helper.make_node("Reshape", ["eight_rows", "rows"], [logits_name]),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["frame_logits"], [logits_name]))
    outputs = [helper.make_tensor_value_info(logits_name, TensorProto.FLOAT, [1, "rows", SPEAKERS])]
    if embeds:
        if embeds_nan:
            nodes.append(helper.make_node("Add", ["all_embeds", "nan"], ["embeds"]))
        else:
            nodes.append(helper.make_node("Identity", ["all_embeds"], ["embeds"]))
        outputs.append(helper.make_tensor_value_info("embeds", TensorProto.FLOAT, [1, "frames", WIDTH]))
    inputs = [
        helper.make_tensor_value_info("chunk_mel", TensorProto.FLOAT, [1, "time", BINS]),
        helper.make_tensor_value_info("chunk_mel_length", TensorProto.INT64, [1]),
        helper.make_tensor_value_info("context_embeds", TensorProto.FLOAT, [1, "context", WIDTH]),
        helper.make_tensor_value_info("context_length", TensorProto.INT64, [1]),
    ]
    save(helper.make_graph(nodes, "tiny_diarizer", inputs, outputs, init), path)


def constants(path):
    silence = np.zeros(WIDTH, dtype="<f4")
    silence[0] = silence[1] = -20.0  # both band levels of silence: never voiced
    np.savez(path,
             hidden_size=np.array(512, dtype="<i8"),
             subsampling_factor=np.array(8, dtype="<i8"),
             num_speakers=np.array(8, dtype="<i8"),
             chunk_length=np.array(340, dtype="<i8"),
             chunk_right_context=np.array(40, dtype="<i8"),
             fifo_length=np.array(40, dtype="<i8"),
             speaker_cache_update_period=np.array(300, dtype="<i8"),
             speaker_cache_length=np.array(264, dtype="<i8"),
             speaker_cache_silence_frames_per_speaker=np.array(1, dtype="<i8"),
             prediction_score_threshold=np.array(0.25, dtype="<f8"),
             latest_frames_score_boost=np.array(0.05, dtype="<f8"),
             strong_boost_rate=np.array(0.75, dtype="<f8"),
             weak_boost_rate=np.array(1.5, dtype="<f8"),
             min_positive_scores_rate=np.array(0.5, dtype="<f8"),
             silence_embeds=silence)


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--variants"):
        sys.exit("usage: make_tiny_diarization_models.py OUTDIR [--variants]")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    if len(sys.argv) == 2:
        preprocessor(os.path.join(out, "preprocessor_core.onnx"))
        diarizer(os.path.join(out, "model.int8.onnx"))
        constants(os.path.join(out, "constants.npz"))
        with open(os.path.join(out, "LICENSE"), "w") as f:
            f.write("Tiny speaker-labelling test model written by the Voxtane tests. No rights reserved.\n")
        return
    variants = {
        "no-log-mel": ("preprocessor_core.onnx", lambda p: preprocessor(p, output="mel")),
        "log-mel-bins": ("preprocessor_core.onnx", lambda p: preprocessor(p, bins=BINS - 1)),
        "log-mel-nan": ("preprocessor_core.onnx", lambda p: preprocessor(p, nan=True)),
        "preprocess-fails": ("preprocessor_core.onnx", lambda p: preprocessor(p, fixed_reshape=True)),
        "no-logits": ("model.int8.onnx", lambda p: diarizer(p, logits_name="scores")),
        "no-embeds": ("model.int8.onnx", lambda p: diarizer(p, embeds=False)),
        "logits-rows": ("model.int8.onnx", lambda p: diarizer(p, repeat=False)),
        "embeds-nan": ("model.int8.onnx", lambda p: diarizer(p, embeds_nan=True)),
        "diarize-fails": ("model.int8.onnx", lambda p: diarizer(p, fixed_reshape=True)),
    }
    for name, (file, write) in variants.items():
        os.makedirs(os.path.join(out, name), exist_ok=True)
        write(os.path.join(out, name, file))
    os.makedirs(os.path.join(out, "unloadable"), exist_ok=True)
    with open(os.path.join(out, "unloadable", "model.int8.onnx"), "wb") as f:
        f.write(b"this is not an ONNX graph\n")


if __name__ == "__main__":
    main()
