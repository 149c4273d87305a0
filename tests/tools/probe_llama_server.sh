#!/bin/sh
# A stand-in llama-server for "--list-devices". A test copies it into a folder of its own as
# "llama-server" and scripts it there: "mode" picks the behaviour, "reply" goes to standard output
# and "reply-err" to standard error; each call appends its arguments to "calls.log" and its working
# folder to "cwd.log".
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls.log"
pwd >> "$dir/cwd.log"
mode=$(cat "$dir/mode" 2>/dev/null)
[ -f "$dir/reply-err" ] && cat "$dir/reply-err" >&2
case "$mode" in
  hang)
    echo $$ > "$dir/pid"
    exec sleep 600
    ;;
  endless)
    cat "$dir/reply"
    # Never stops writing on its own; the probe keeps 64 KiB and closes the stream.
    yes 'load_backend: filler line from a program that writes too much'
    exit 0
    ;;
  fail)
    cat "$dir/reply"
    exit 1
    ;;
  *)
    cat "$dir/reply"
    ;;
esac
