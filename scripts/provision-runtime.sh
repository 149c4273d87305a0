#!/usr/bin/env bash
# Puts the CPU speech runtime that install-deps.sh unpacked into third_party/ (the sherpa-onnx
# C API, its ONNX Runtime and the Silero voice detector) into the models folder the application
# reads, so that a fresh machine can dictate once a model is present. Quick when already in place.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
third_party="$repo_root/third_party"

# The models folder as the application finds it: VOXTANE_MODELS, else the data folder's own.
if [ -n "${VOXTANE_MODELS:-}" ]; then
  models="$VOXTANE_MODELS"
else
  if [ -n "${VOXTANE_DATA_DIR:-}" ]; then
    data="$VOXTANE_DATA_DIR"
  else
    base="${XDG_DATA_HOME:-$HOME/.local/share}"
    data="$base/Voxtane"
    # The earlier edition's folder becomes the data folder at the first start, which only an
    # absent or empty folder of this name allows: provision into that folder instead of creating this one.
    if [ ! -e "$data" ] && [ -d "$base/BrindlecourtNext" ]; then data="$base/BrindlecourtNext"; fi
  fi
  models="$data/models/rewrite"
fi
runtime="$models/optional/sherpa-runtime"

files=(
  "$third_party/sherpa-onnx-linux-x64/libonnxruntime.so|libonnxruntime.so"
  "$third_party/sherpa-onnx-linux-x64/libsherpa-onnx-c-api.so|libsherpa-onnx-c-api.so"
  "$third_party/silero-vad/weights/silero_vad.onnx|silero_vad.onnx"
)

mkdir -p "$runtime"
for entry in "${files[@]}"; do
  from=${entry%%|*}
  name=${entry##*|}
  if [ ! -f "$from" ]; then
    echo "The CPU speech runtime is not in third_party/ ($from); run scripts/install-deps.sh." >&2
    exit 1
  fi
  # A detector the application downloaded itself is one of the runtime's two accepted files.
  if [ "$name" = silero_vad.onnx ] && [ -f "$runtime/$name" ] && [ ! -L "$runtime/$name" ]; then continue; fi
  if [ -f "$runtime/$name" ] && [ ! -L "$runtime/$name" ] && cmp -s "$from" "$runtime/$name"; then continue; fi
  echo "Provisioning $name into $runtime"
  tmp=$(mktemp "$runtime/.provision-XXXXXX")
  cp "$from" "$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$runtime/$name"
done
