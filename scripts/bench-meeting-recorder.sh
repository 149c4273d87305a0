#!/bin/sh
# Runs bench/meeting_recorder_bench against a private PulseAudio daemon laid out like the tests'
# (a speaker and a virtual microphone, both null sinks), so that nothing of the user's sound
# setup is touched. Usage: scripts/bench-meeting-recorder.sh [seconds] [build folder]
set -eu
seconds=${1:-60}
build=${2:-build}
dir=$(mktemp -d)
mkdir -p "$dir/runtime" "$dir/home"
chmod 700 "$dir/runtime"
cat > "$dir/daemon.pa" <<PA
load-module module-native-protocol-unix socket=$dir/runtime/native auth-anonymous=1
load-module module-null-sink sink_name=bench_speaker rate=44100 channels=2
load-module module-null-sink sink_name=bench_mic_input format=s16le rate=48000 channels=2
load-module module-remap-source source_name=bench_mic master=bench_mic_input.monitor
set-default-sink bench_speaker
set-default-source bench_mic
PA
echo "autospawn = no" > "$dir/client.conf"
XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" pulseaudio --daemonize=no --system=no --exit-idle-time=-1 \
  --disallow-exit --use-pid-file=no --realtime=no -n --log-target=file:"$dir/daemon.log" -F "$dir/daemon.pa" &
daemon=$!
trap 'kill $daemon 2>/dev/null; wait $daemon 2>/dev/null; rm -rf "$dir"' EXIT
export PULSE_SERVER="unix:$dir/runtime/native" PULSE_CLIENTCONFIG="$dir/client.conf" PULSE_COOKIE="$dir/cookie"
tries=0
until pactl info >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ $tries -lt 100 ] || { echo "the sound server did not start" >&2; exit 1; }
  sleep 0.1
done
"$build/bench/meeting_recorder_bench" "$seconds" "$dir/recording"
