#!/usr/bin/env bash
# Runs the tests of a ThreadSanitizer build whose names match a pattern, and fails when any
# process of the run reported a race: the test programs and the back ends the two-back-end tests
# start, whose own output goes to a log that their test removes, so every report is written to a
# file of the build folder instead and shown here.
# Usage: scripts/run-tsan.sh BUILD_DIR TEST_PATTERN JOBS
set -uo pipefail
build="$(cd "$1" && pwd)"
pattern="$2"
jobs="$3"
reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"

# Every report of a process is kept (a race does not stop the run), and the process then exits
# with the sanitizer's failure status.
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=$reports/report"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 -R "$pattern")
status=$?

if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "ThreadSanitizer reported races in $(ls "$reports" | wc -l) process(es); the reports are in $reports" >&2
  exit 1
fi
exit "$status"
