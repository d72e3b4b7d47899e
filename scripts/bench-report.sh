#!/usr/bin/env bash
# Runs every benchmark under bench/ from a Release build and prints one table of their bars:
# bench, case, figure, bar, held or missed. Bars come from the BAR lines of bench_bars.hpp; a
# benchmark that still prints its bar in its own words gives that line, with the verdict found
# in it (both, where a benchmark has both kinds). A benchmark that could not run (it said so in a
# "NOT RUN | reason" line, failed, or reached the time limit) gives a "not run" row with the reason.
# Every benchmark runs in a folder of its own inside one scratch folder under TMPDIR, which is
# also its TMPDIR and the cache it shares with the others (ZORAL_BENCH_CACHE); the scratch folder
# is removed at the end. Each benchmark's whole output stays in the log folder (BENCH_LOGS, else
# a new folder under TMPDIR, named at the end) for the figures behind a bar.
# Usage: scripts/bench-report.sh BUILD_DIR [NAME_PATTERN]   (the pattern picks benchmarks by name)
set -uo pipefail
build="$(realpath "$1")"
pattern="${2:-.}"
root="$(cd "$(dirname "$0")/.." && pwd)"
limit="${BENCH_TIME_LIMIT:-600}"  # seconds per benchmark
logs="${BENCH_LOGS:-$(mktemp -d -t zoral-bench-report-XXXXXX)}"
mkdir -p "$logs"
logs="$(realpath "$logs")"
scratch="$(mktemp -d -t zoral-bench-scratch-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

rows="$logs/rows.tsv"
: >"$rows"

row() { printf '%s | %s | %s | %s | %s\n' "$@" >>"$rows"; }

# Why a benchmark with this log and exit status did not run, or nothing when it ran.
not_run_reason() {
  local log="$1" status="$2" said
  said="$(sed -n 's/^NOT RUN | //p' "$log" | head -1)"
  if [ -n "$said" ]; then echo "$said"
  elif [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then echo "stopped at the time limit of $limit s"
  elif [ "$status" -ne 0 ]; then echo "exit status $status, see $log"
  fi
}

# The table rows of one benchmark's output.
collect() {
  local name="$1" log="$2" status="$3" reason
  grep '^BAR | ' "$log" | sed 's/^BAR | //' >>"$rows"
  grep -v '^BAR | ' "$log" | grep -Ei '\b(met|missed)\b' | while IFS= read -r line; do
    verdict=held
    grep -qi 'missed' <<<"$line" && verdict=missed
    row "$name" "${line:0:110}" "(in the line)" "(in the line)" "$verdict"
  done
  reason="$(not_run_reason "$log" "$status")"
  if [ -n "$reason" ]; then row "$name" "(the whole benchmark)" "-" "-" "not run: $reason"
  elif ! grep -q '^BAR | ' "$log" && ! grep -Eqi '\b(met|missed)\b' "$log"; then row "$name" "(no bar)" "-" "-" "-"
  fi
}

run_one() {
  local name="$1"; shift
  [[ "$name" =~ $pattern ]] || return 0
  echo "== $name" >&2
  local log="$logs/$name.log" folder="$scratch/$name"
  mkdir -p "$folder"
  (cd "$folder" && TMPDIR="$scratch" ZORAL_BENCH_CACHE="$scratch" timeout --kill-after=30 "$limit" "$@") >"$log" 2>&1
  collect "$name" "$log" $?
  rm -rf "$folder"
}

# A program with a script of its own name is driven by that script, with the arguments it needs.
for program in "$build"/bench/*_bench; do
  [ -f "$root/bench/$(basename "$program").sh" ] && continue
  run_one "$(basename "$program")" "$program"
done
for script in "$root"/bench/*_bench.sh; do
  run_one "$(basename "$script" .sh)" bash "$script" "$build"
done

printf '\n%-22s | %-58s | %-16s | %-14s | %s\n' bench case figure bar verdict
printf '%s\n' "$(printf '%.0s-' $(seq 1 130))"
while IFS='|' read -r bench name figure bar verdict; do
  printf '%-22s |%-59s |%-17s |%-15s |%s\n' "$bench" "$name" "$figure" "$bar" "$verdict"
done <"$rows"
echo "Logs: $logs"
