#!/bin/sh
# A stand-in converter. A test copies it into a package folder as "bin/ffmpeg"; the file "mode"
# beside it picks the behaviour, and every call is logged to "calls.log" there. The modes that
# convert write "output.wav" beside it to the last argument, as FFmpeg writes its output file.
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls.log"
for out; do :; done
case "$(cat "$dir/mode" 2>/dev/null)" in
  silent)
    exit 0
    ;;
  fail)
    echo "ffmpeg version 9.0.2"
    exit 1
    ;;
  hang)
    echo $$ > "$dir/pid"
    exec sleep 600
    ;;
  wav)
    cp "$dir/output.wav" "$out"
    exit 0
    ;;
  flood)
    # 16 MiB of diagnostics before the output: a reader that stops emptying the pipe stalls this.
    head -c 16777216 /dev/zero | tr '\0' 'e' >&2
    cp "$dir/output.wav" "$out"
    exit 0
    ;;
  grow)
    # An output that keeps growing past any limit the caller injects.
    echo $$ > "$dir/pid"
    head -c 1048576 /dev/zero > "$out"
    exec sleep 600
    ;;
  late-banner)
    # 8,192 bytes of something else first, then the banner; the reader may have gone by then.
    trap '' PIPE
    head -c 8192 /dev/zero | tr '\0' '.'
    echo "ffmpeg version 9.0.2"
    exit 0
    ;;
  *)
    echo "ffmpeg version 9.0.2 Copyright (c) 2000-2026 the FFmpeg developers"
    exit 0
    ;;
esac
