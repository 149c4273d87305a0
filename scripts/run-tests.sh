#!/usr/bin/env bash
# Runs every test of a built tree in parallel.
set -euo pipefail
build=${1:-build}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
