#!/bin/sh
# Writes the update package of an installed tree: a gzip tar of PREFIX's bin/ and share/, as
# `cmake --install build --prefix PREFIX` left them. The release step signs it with
#   minisign -S -m OUT -t "version:X.Y.Z"
# Usage: scripts/make-update-package.sh PREFIX OUT
set -eu

if [ "$#" -ne 2 ]; then
  echo "usage: $0 PREFIX OUT" >&2
  exit 2
fi
prefix=$1
out=$2

for required in bin/voxtane bin/voxtane-cli share/voxtane/install-layout; do
  if [ ! -f "$prefix/$required" ] || [ -L "$prefix/$required" ]; then
    echo "$0: $prefix/$required is missing or not a regular file" >&2
    exit 1
  fi
done
# The updater takes regular files and folders only.
odd=$(find "$prefix/bin" "$prefix/share" ! -type f ! -type d -print | head -n 1)
if [ -n "$odd" ]; then
  echo "$0: $odd is neither a regular file nor a folder" >&2
  exit 1
fi

tmp="$out.tmp.$$"
trap 'rm -f "$tmp"' EXIT
tar -C "$prefix" --owner=0 --group=0 --numeric-owner --sort=name -czf "$tmp" bin share
mv "$tmp" "$out"
trap - EXIT
