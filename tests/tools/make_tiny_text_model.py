#!/usr/bin/python3
"""Writes a tiny llama-architecture text model for the real llama-server.

Two layers, width 64, random weights from a fixed seed, and the real 32,000-token vocabulary of
llama.cpp's models/ggml-vocab-llama-spm.gguf, so the server loads it in a fraction of a second and
generates tokens (gibberish, the same every time at temperature 0). Written with gguf-py from the
same llama.cpp tree.

usage: make_tiny_text_model.py LLAMA_CPP_TREE OUTPUT.gguf
"""

import os
import sys

LAYERS = 2
WIDTH = 64
HEADS = 4
FEED_FORWARD = 128
CONTEXT = 4096
SEED = 20241217

# A plain ChatML template: the tree's vocabulary file carries none, and the chat endpoint needs one.
CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tree, output = sys.argv[1], sys.argv[2]
    sys.path.insert(0, os.path.join(tree, "gguf-py"))
    import numpy as np
    import gguf

    vocab = gguf.GGUFReader(os.path.join(tree, "models", "ggml-vocab-llama-spm.gguf"))
    tokens = vocab.fields["tokenizer.ggml.tokens"].contents()
    rng = np.random.default_rng(SEED)

    def weights(*shape: int) -> np.ndarray:
        return (rng.standard_normal(shape) * 0.02).astype(np.float32)

    partial = output + ".partial"
    writer = gguf.GGUFWriter(partial, "llama")
    writer.add_name("voxtane tiny test model")
    writer.add_context_length(CONTEXT)
    writer.add_embedding_length(WIDTH)
    writer.add_block_count(LAYERS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_rope_dimension_count(WIDTH // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(len(tokens))
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)

    # The vocabulary, copied field by field with its own value types.
    for name, field in vocab.fields.items():
        if not name.startswith("tokenizer."):
            continue
        kind = field.types[0]
        if kind == gguf.GGUFValueType.ARRAY:
            writer.add_key_value(name, field.contents(), kind, sub_type=field.types[-1])
        else:
            writer.add_key_value(name, field.contents(), kind)
    writer.add_chat_template(CHAT_TEMPLATE)

    ones = np.ones(WIDTH, dtype=np.float32)
    writer.add_tensor("token_embd.weight", weights(len(tokens), WIDTH))
    for layer in range(LAYERS):
        prefix = f"blk.{layer}."
        writer.add_tensor(prefix + "attn_norm.weight", ones)
        writer.add_tensor(prefix + "attn_q.weight", weights(WIDTH, WIDTH))
        writer.add_tensor(prefix + "attn_k.weight", weights(WIDTH, WIDTH))
        writer.add_tensor(prefix + "attn_v.weight", weights(WIDTH, WIDTH))
        writer.add_tensor(prefix + "attn_output.weight", weights(WIDTH, WIDTH))
        writer.add_tensor(prefix + "ffn_norm.weight", ones)
        writer.add_tensor(prefix + "ffn_gate.weight", weights(FEED_FORWARD, WIDTH))
        writer.add_tensor(prefix + "ffn_up.weight", weights(FEED_FORWARD, WIDTH))
        writer.add_tensor(prefix + "ffn_down.weight", weights(WIDTH, FEED_FORWARD))
    writer.add_tensor("output_norm.weight", ones)
    writer.add_tensor("output.weight", weights(len(tokens), WIDTH))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    os.replace(partial, output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
