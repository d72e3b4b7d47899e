#!/usr/bin/env bash
# Runs every fuzz harness built in the given folder for the given seconds each, starting from its
# seed corpus in fuzz/corpus/<harness>; prints each harness's run count and whether it found a
# fault. Inputs that crashed, leaked or timed out are kept in <folder>/findings/<harness>/.
set -uo pipefail

build="$1"
seconds="$2"
root="$(cd "$(dirname "$0")/.." && pwd)"
failed=0
for harness in "$build"/fuzz/*_fuzz; do
  name="$(basename "$harness")"
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  log="$build/$name.log"
  "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1
  status=$?
  runs="$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')"
  if [ "$status" -eq 0 ]; then
    echo "$name: ${runs:-?} runs, nothing found"
  else
    failed=1
    echo "$name: ${runs:-?} runs, FOUND A FAULT (see $log and $findings)"
  fi
done
exit "$failed"
