#!/usr/bin/env bash
# Runs every benchmark under bench/ from a Release build and prints one table of their bars:
# bench, case, figure, bar, held or missed. Bars come from the BAR lines of bench_bars.hpp; a
# benchmark that still prints its bar in its own words gives that line, with the verdict found
# in it (both, where a benchmark has both kinds). Each benchmark's whole output stays in the log folder for the figures behind a bar.
# Usage: scripts/bench-report.sh BUILD_DIR [NAME_PATTERN]   (the pattern picks benchmarks by name)
set -uo pipefail
build="$1"
pattern="${2:-.}"
root="$(cd "$(dirname "$0")/.." && pwd)"
logs="$build/bench-report"
limit="${BENCH_TIME_LIMIT:-600}"  # seconds per benchmark
mkdir -p "$logs"

rows="$logs/rows.tsv"
: >"$rows"

# The table rows of one benchmark's output.
collect() {
  local name="$1" log="$2" status="$3"
  grep '^BAR | ' "$log" | sed 's/^BAR | //' >>"$rows"
  grep -v '^BAR | ' "$log" | grep -Ei '\b(met|missed)\b' | while IFS= read -r line; do
    verdict=held
    grep -qi 'missed' <<<"$line" && verdict=missed
    printf '%s | %s | %s | %s | %s\n' "$name" "${line:0:110}" "(in the line)" "(in the line)" "$verdict" >>"$rows"
  done
  grep -q '^BAR | ' "$log" || grep -Eqi '\b(met|missed)\b' "$log" ||
    printf '%s | %s | %s | %s | %s\n' "$name" "(no bar)" "-" "-" "-" >>"$rows"
  [ "$status" -eq 0 ] || printf '%s | %s | %s | %s | %s\n' "$name" "run" "exit status $status" "0" "missed" >>"$rows"
}

run_one() {
  local name="$1"; shift
  [[ "$name" =~ $pattern ]] || return 0
  echo "== $name" >&2
  local log="$logs/$name.log"
  timeout "$limit" "$@" >"$log" 2>&1
  collect "$name" "$log" $?
}

# A program with a script of its own name is driven by that script, with the arguments it needs.
for program in "$build"/bench/*_bench; do
  [ -f "$root/bench/$(basename "$program").sh" ] && continue
  run_one "$(basename "$program")" "$program"
done
for script in "$root"/bench/*_bench.sh; do
  run_one "$(basename "$script" .sh)" bash "$script"
done

printf '\n%-22s | %-58s | %-16s | %-14s | %s\n' bench case figure bar verdict
printf '%s\n' "$(printf '%.0s-' $(seq 1 130))"
while IFS='|' read -r bench name figure bar verdict; do
  printf '%-22s |%-59s |%-17s |%-15s |%s\n' "$bench" "$name" "$figure" "$bar" "$verdict"
done <"$rows"
