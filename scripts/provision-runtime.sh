#!/usr/bin/env bash
# Puts the CPU speech runtime that install-deps.sh unpacked into third_party/ (the sherpa-onnx
# C API, its ONNX Runtime and the Silero voice detector) and the llama-server it built from the
# llama.cpp source into the models folder the application reads, so that a fresh machine can dictate
# once a speech model is present and clean up locally once a text model is. Quick when already in place.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
third_party="$repo_root/third_party"

# The models folder as the application finds it: VOXTANE_MODELS, else "models/rewrite" in the
# data folder, which the application takes first once it exists.
if [ -n "${VOXTANE_MODELS:-}" ]; then
  models="$VOXTANE_MODELS"
else
  if [ -n "${VOXTANE_DATA_DIR:-}" ]; then
    data="$VOXTANE_DATA_DIR"
  else
    # As the application: XDG_DATA_HOME only when it is an absolute path.
    case "${XDG_DATA_HOME:-}" in
      /*) base="$XDG_DATA_HOME" ;;
      *) base="$HOME/.local/share" ;;
    esac
    data="$base/Voxtane"
    # The earlier edition's folder becomes the data folder at the first start, which only an
    # absent or empty folder of this name allows: provision into that folder instead of creating this one.
    if [ ! -e "$data" ] && [ -d "$base/BrindlecourtNext" ]; then data="$base/BrindlecourtNext"; fi
  fi
  models="$data/models/rewrite"
fi
runtime="$models/optional/sherpa-runtime"

# Copies $1 to $2 through a temporary file beside it, unless the same bytes are already there.
place() {
  local from=$1 to=$2 mode=$3
  if [ -f "$to" ] && [ ! -L "$to" ] && cmp -s "$from" "$to"; then return 0; fi
  echo "Provisioning $(basename "$to") into $(dirname "$to")"
  local tmp
  tmp=$(mktemp "$(dirname "$to")/.provision-XXXXXX")
  cp "$from" "$tmp"
  chmod "$mode" "$tmp"
  mv -f "$tmp" "$to"
}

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
  place "$from" "$runtime/$name" 0644
done

# The local text engine's CPU server (built without shared libraries, so the program is all it needs).
llama_bin="$third_party/llama.cpp/build-voxtane/bin"
if [ ! -x "$llama_bin/llama-server" ]; then
  echo "llama-server has not been built in third_party/llama.cpp/; run scripts/install-deps.sh." >&2
  exit 1
fi
llama_runtime="$models/llama.cpp/runtime/linux-x64-cpu"
mkdir -p "$llama_runtime"
place "$llama_bin/llama-server" "$llama_runtime/llama-server" 0755
for lib in "$llama_bin"/*.so*; do
  [ -f "$lib" ] && place "$lib" "$llama_runtime/$(basename "$lib")" 0644
done
echo "The CPU speech runtime and llama-server are in place in $models"
exit 0
