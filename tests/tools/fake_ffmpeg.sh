#!/bin/sh
# A stand-in converter. A test copies it into a package folder as "bin/ffmpeg"; the file "mode"
# beside it picks the behaviour, and every call is logged to "calls.log" there.
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls.log"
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
