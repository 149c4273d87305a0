#!/usr/bin/python3
"""Writes a tiny NeMo-TDT-shaped transducer that the real sherpa-onnx runtime loads and decodes.

Usage: make_tiny_speech_models.py OUTDIR [--fp16-names]

The encoder ignores the audio's content: frame t of its output is the one-hot vector of t (zero
from the fourth frame on), and the joiner maps frames 0, 1 and 2 to the tokens "voxtane", "test"
and "sentence" with duration index 1, every later frame to the blank. So every stretch of speech
of a quarter second or more decodes to "voxtane test sentence". Needs Debian's python3-onnx.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
ENCODER_DIM = 4
PRED_HIDDEN = 2
PRED_LAYERS = 1
WORDS = ["voxtane", "test", "sentence"]
VOCAB = len(WORDS) + 1  # with the blank, which comes last
DURATIONS = 2
SUBSAMPLING = 8
FEATURE_DIM = 128


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name=name)


def save(graph, path, metadata=None):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="voxtane-tests")
    model.ir_version = 7
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder(path):
    nodes = [
        helper.make_node("Shape", ["audio_signal"], ["shape"]),
        helper.make_node("Gather", ["shape", "zero_index"], ["batch"], axis=0),
        helper.make_node("Gather", ["shape", "time_index"], ["time"], axis=0),
        helper.make_node("Add", ["time", "round_up"], ["time_padded"]),
        helper.make_node("Div", ["time_padded", "subsampling"], ["frames"]),
        helper.make_node("Range", ["start", "frames", "step"], ["positions"]),
        helper.make_node("Equal", ["dims", "positions"], ["hot"]),
        helper.make_node("Cast", ["hot"], ["hot_float"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["hot_float", "axis0"], ["hot_batched"]),
        helper.make_node("Unsqueeze", ["frames", "axis0"], ["frames_1d"]),
        helper.make_node("Concat", ["batch", "dim_1d", "frames_1d"], ["out_shape"], axis=0),
        helper.make_node("Expand", ["hot_batched", "out_shape"], ["outputs"]),
        helper.make_node("Add", ["length", "round_up"], ["length_padded"]),
        helper.make_node("Div", ["length_padded", "subsampling"], ["encoded_lengths"]),
    ]
    initializers = [
        const("zero_index", np.array([0], dtype=np.int64)),
        const("time_index", np.array(2, dtype=np.int64)),
        const("round_up", np.array(SUBSAMPLING - 1, dtype=np.int64)),
        const("subsampling", np.array(SUBSAMPLING, dtype=np.int64)),
        const("start", np.array(0, dtype=np.int64)),
        const("step", np.array(1, dtype=np.int64)),
        const("dims", np.arange(ENCODER_DIM, dtype=np.int64).reshape(ENCODER_DIM, 1)),
        const("axis0", np.array([0], dtype=np.int64)),
        const("dim_1d", np.array([ENCODER_DIM], dtype=np.int64)),
    ]
    graph = helper.make_graph(
        nodes,
        "encoder",
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", FEATURE_DIM, "T"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["N"]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", ENCODER_DIM, "T_out"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"]),
        ],
        initializers,
    )
    save(
        graph,
        path,
        {
            "vocab_size": VOCAB - 1,
            "subsampling_factor": SUBSAMPLING,
            "normalize_type": "NA",
            "pred_rnn_layers": PRED_LAYERS,
            "pred_hidden": PRED_HIDDEN,
            "feat_dim": FEATURE_DIM,
            "url": "voxtane-tests/tiny-parakeet-tdt",
        },
    )


def decoder(path):
    nodes = [
        helper.make_node("Cast", ["targets"], ["targets_float"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["targets_float", "zeros"], ["decoder_output"]),
        helper.make_node("Identity", ["target_length"], ["decoder_output_length"]),
        helper.make_node("Identity", ["states_1"], ["next_states_1"]),
        helper.make_node("Identity", ["states_2"], ["next_states_2"]),
    ]
    state = [PRED_LAYERS, "N", PRED_HIDDEN]
    graph = helper.make_graph(
        nodes,
        "decoder",
        [
            helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", 1]),
            helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("states_1", TensorProto.FLOAT, state),
            helper.make_tensor_value_info("states_2", TensorProto.FLOAT, state),
        ],
        [
            helper.make_tensor_value_info("decoder_output", TensorProto.FLOAT, [1, PRED_HIDDEN, 1]),
            helper.make_tensor_value_info("decoder_output_length", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("next_states_1", TensorProto.FLOAT, state),
            helper.make_tensor_value_info("next_states_2", TensorProto.FLOAT, state),
        ],
        [const("zeros", np.zeros((1, PRED_HIDDEN, 1), dtype=np.float32))],
    )
    save(graph, path)


def joiner(path):
    outputs = VOCAB + DURATIONS
    weights = np.zeros((ENCODER_DIM, outputs), dtype=np.float32)
    for frame in range(len(WORDS)):
        weights[frame, frame] = 10.0
    bias = np.zeros((outputs,), dtype=np.float32)
    bias[VOCAB - 1] = 1.0  # the blank wins on every frame without a word
    bias[VOCAB + 1] = 1.0  # duration index 1: one frame on
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "flat_shape"], ["frame"]),
        helper.make_node("MatMul", ["frame", "weights"], ["scores"]),
        helper.make_node("Add", ["scores", "bias"], ["biased"]),
        helper.make_node("Reshape", ["biased", "out_shape"], ["outputs"]),
    ]
    graph = helper.make_graph(
        nodes,
        "joiner",
        [
            helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, ENCODER_DIM, 1]),
            helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, [1, PRED_HIDDEN, 1]),
        ],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, outputs])],
        [
            const("flat_shape", np.array([1, ENCODER_DIM], dtype=np.int64)),
            const("weights", weights),
            const("bias", bias),
            const("out_shape", np.array([1, 1, 1, outputs], dtype=np.int64)),
        ],
    )
    save(graph, path)


def main(argv):
    if len(argv) not in (2, 3) or (len(argv) == 3 and argv[2] != "--fp16-names"):
        sys.stderr.write("usage: make_tiny_speech_models.py OUTDIR [--fp16-names]\n")
        return 2
    out = argv[1]
    precision = "fp16" if len(argv) == 3 else "int8"
    os.makedirs(out, exist_ok=True)
    encoder(os.path.join(out, f"encoder.{precision}.onnx"))
    decoder(os.path.join(out, f"decoder.{precision}.onnx"))
    joiner(os.path.join(out, f"joiner.{precision}.onnx"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as tokens:
        for index, word in enumerate(WORDS):
            tokens.write(f"\u2581{word} {index}\n")
        tokens.write(f"<blk> {VOCAB - 1}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
