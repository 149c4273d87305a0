#!/usr/bin/env bash
# The sanitizer part of the tests: an AddressSanitizer and UBSan build in a folder of its own, then
# the suites that hold the decoders and the process, socket and window code (CTest labels desktop,
# audio, cli, processes and decoders; on fewer than 4 cores decoders and cli only, and only their test
# files are built). Reports of the test process and of every program it starts land in one folder;
# any report there fails the run.
set -euo pipefail
build=${1:-build-asan}
shift || true
cores=$(nproc)
jobs=${JOBS:-$cores}

if ((cores < 4)); then
  suites='decoders;cli'
  echo "Only $cores cores: the sanitizer part builds and runs the decoder and CLI suites alone (labels decoders and cli)."
else
  suites='desktop;audio;cli;processes;decoders'
fi
labels="^(${suites//;/|})\$"

# The tree compiles only the test files of these suites.
cmake -S . -B "$build" -G Ninja -DVOXTANE_SANITIZE=ON "-DVOXTANE_SANITIZE_LABELS=$suites" "$@"
cmake --build "$build" --target voxtane_tests -j "$jobs"

reports=$(cd "$build" && pwd)/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# Leaks are checked in every instrumented process that exits by itself; the toolkit's own
# allocations kept until exit are not ours to mend.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="print_suppressions=0:suppressions=$(pwd)/tests/support/lsan_suppressions.txt"

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 -L "$labels" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "==== $report"
    cat "$report"
  done
  echo "The sanitizers reported the faults above." >&2
  exit 1
fi
exit "$status"
