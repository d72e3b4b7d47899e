#!/usr/bin/env bash
# GET /api/health under wrk, next to the bare server library's hello route in the same run;
# then start-up time to the first 200 on an already-migrated database, and idle resident memory.
# Usage: bench/health_bench.sh   (after `make bench`)
source "$(dirname "$0")/common.sh"

run_wrk() { wrk -t2 -c50 -d10s --latency "$1" | grep -E 'Requests/sec|99%'; }

"$bin/bench/hello_server" 18081 & hello=$!
wait_for http://127.0.0.1:18081/
echo "== bare server library, trivial route"
run_wrk http://127.0.0.1:18081/
kill $hello; wait $hello 2>/dev/null || true

"$bin/zoral-backend" --port 18080 2>/dev/null & backend=$!
wait_for http://127.0.0.1:18080/api/health
echo "== zoral-backend GET /api/health"
run_wrk http://127.0.0.1:18080/api/health
kill -TERM $backend; wait $backend 2>/dev/null || true

echo "== start-up to first 200 (database already migrated), 5 runs"
for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  "$bin/zoral-backend" --port 18080 2>/dev/null & backend=$!
  wait_for http://127.0.0.1:18080/api/health
  end=$(date +%s%N)
  echo "start-up: $(( (end - start) / 1000000 )) ms"
  sleep 1
  echo "idle RSS: $(awk '/VmRSS/ {print $2 / 1024 " MB"}' /proc/$backend/status)"
  kill -TERM $backend; wait $backend 2>/dev/null || true
done
