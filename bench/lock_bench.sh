#!/usr/bin/env bash
# The app lock under attack: time per wrong unlock attempt (bcrypt cost 12) and the limiter
# under 20 parallel attempts, which must admit exactly 5 per 60 s window.
# Usage: bench/lock_bench.sh [BUILD_DIR]   (after `make bench`)
source "$(dirname "$0")/common.sh"
port=$(free_port)
api="http://127.0.0.1:$port/api/auth"

attempt() { curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H 'Content-Type: application/json' -d "$1" "$api/unlock"; }
start_backend() {
  rm -rf "$work/data"
  "$bin/zoral-backend" --port $port 2>/dev/null & backend=$!
  wait_for "http://127.0.0.1:$port/api/health"
  curl -sf -o /dev/null -H 'Content-Type: application/json' -d '{"password": "right pw"}' "$api/set-password"
}
stop_backend() { kill -TERM $backend; wait $backend 2>/dev/null || true; }

echo "== wrong unlock attempts, one after another (the limiter admits 5)"
start_backend
for _ in 1 2 3 4 5; do attempt '{"password": "wrong pw"}'; done |
  awk '{ printf "status %s in %.1f ms\n", $1, $2 * 1000; sum += $2 } END { printf "mean %.1f ms per wrong attempt\n", sum / NR * 1000 }'
attempt '{"password": "wrong pw"}' | awk '{ printf "6th attempt: status %s in %.1f ms (refused before any hashing)\n", $1, $2 * 1000 }'
stop_backend

echo "== 20 parallel wrong attempts"
start_backend
for _ in $(seq 1 20); do attempt '{"password": "wrong pw"}' & done | awk '{ print $1 }' | sort | uniq -c |
  awk '{ printf "%s answered %s\n", $1, $2 }'
stop_backend
