#!/usr/bin/env bash
# GET /api/health under wrk at 1, 16 and 50 connections, next to the bare server library's hello
# route in alternating rounds of the same run, with their bars; then start-up time to the first
# 200 on an already-migrated database, and idle resident memory.
# Usage: bench/health_bench.sh [BUILD_DIR]   (after `make bench`)
source "$(dirname "$0")/common.sh"
seconds="${HEALTH_SECONDS:-5}"

# "requests/s p99_ms" of one wrk run at $2 connections.
measure() {
  wrk -t"$(( $2 < 2 ? 1 : 2 ))" -c"$2" -d"${seconds}s" --latency "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; ms = v + 0; if (v ~ /us$/) ms /= 1000; else if (v ~ /[0-9]s$/ && v !~ /ms$/) ms *= 1000; p99 = ms }
    END { printf "%.0f %.3f\n", rps, p99 }'
}

hello_port=$(free_port)
hello="http://127.0.0.1:$hello_port"
"$bin/bench/hello_server" "$hello_port" & hello_pid=$!
wait_for "$hello/"
port=$(free_port)
health="http://127.0.0.1:$port/api/health"
"$bin/zoral-backend" --port "$port" 2>/dev/null & backend_pid=$!
wait_for "$health"

# Rounds of paired runs, the order swapped every round, so both servers meet the same load of
# the shared machine; each bar takes the median of its rounds. ratios[c] and p99s[c] gather
# one figure a round.
rounds="${HEALTH_ROUNDS:-3}"
declare -A ratios p99s
for round in $(seq 1 "$rounds"); do
  for c in 1 16 50; do
    if (( round % 2 )); then
      h="$(measure "$hello/" "$c")"; b="$(measure "$health" "$c")"
    else
      b="$(measure "$health" "$c")"; h="$(measure "$hello/" "$c")"
    fi
    echo "== round $round, $c connections: bare route $h, /api/health $b (requests/s, p99 ms)"
    read -r h_rps _ <<<"$h"
    read -r b_rps b_p99 <<<"$b"
    ratios[$c]+="$(awk -v b="$b_rps" -v h="$h_rps" 'BEGIN { printf "%.4f", b / h }') "
    p99s[$c]+="$b_p99 "
  done
done
kill $hello_pid; wait $hello_pid 2>/dev/null || true

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
bar() { # bench case figure bar held
  printf 'BAR | %s | %s | %s | %s | %s\n' "$1" "$2" "$3" "$4" "$([ "$5" = 1 ] && echo held || echo missed)"
}
for c in 16 50; do
  ratio=$(printf '%.2f' "$(median "${ratios[$c]}")")
  p99=$(printf '%.3f' "$(median "${p99s[$c]}")")
  bar health "GET /api/health at $c connections vs bare route (median of $rounds rounds)" "${ratio}x" ">= 0.70x" "$(awk -v r="$ratio" 'BEGIN { print (r >= 0.7) }')"
  bar health "GET /api/health p99 at $c connections (median of $rounds rounds)" "${p99} ms" "< 5 ms" "$(awk -v p="$p99" 'BEGIN { print (p < 5) }')"
done
slower=$(awk -v r="$(median "${ratios[1]}")" 'BEGIN { printf "%+.1f", (1 / r - 1) * 100 }')
bar health "one-connection round trip vs bare route (median of $rounds rounds)" "${slower} %" "<= +10 %" "$(awk -v s="$slower" 'BEGIN { print (s <= 10) }')"
kill -TERM $backend_pid; wait $backend_pid 2>/dev/null || true

echo "== start-up to first 200 (database already migrated), 3 runs"
for _ in 1 2 3; do
  start=$(date +%s%N)
  "$bin/zoral-backend" --port "$port" 2>/dev/null & backend_pid=$!
  wait_for "$health"
  end=$(date +%s%N)
  echo "start-up: $(( (end - start) / 1000000 )) ms"
  sleep 1
  echo "idle RSS: $(awk '/VmRSS/ {print $2 / 1024 " MB"}' /proc/$backend_pid/status)"
  kill -TERM $backend_pid; wait $backend_pid 2>/dev/null || true
done
