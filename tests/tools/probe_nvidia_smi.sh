#!/bin/sh
# A stand-in nvidia-smi. A test copies it into a folder of its own as "nvidia-smi" and scripts it
# there: "mode" picks the behaviour, "reply" is what it prints; every call is logged to "calls.log".
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls.log"
mode=$(cat "$dir/mode" 2>/dev/null)
case "$mode" in
  hang)
    echo $$ > "$dir/pid"
    exec sleep 600
    ;;
  oversized)
    cat "$dir/reply"
    head -c 70000 /dev/zero | tr '\0' ' '
    ;;
  fail)
    cat "$dir/reply"
    exit 3
    ;;
  no-compute-cap)
    case "$*" in
      *compute_cap*)
        echo 'Field "compute_cap" is not a valid field to query.' >&2
        exit 2
        ;;
    esac
    cat "$dir/reply"
    ;;
  *)
    cat "$dir/reply"
    ;;
esac
