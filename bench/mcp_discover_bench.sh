#!/usr/bin/env bash
# The MCP program's bars (Release build): makes a database with the back end, then runs
# bench/mcp/bench.mjs with the official client, which calls mcp_discover_bench for the in-process
# figure. Prints the figures. Usage: bench/mcp_discover_bench.sh [BUILD_DIR]   (after `make bench`)
source "$(dirname "$0")/common.sh"
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
sdk="$(mcp_sdk)"

port=$(free_port)
"$bin/zoral-backend" --port "$port" >/dev/null 2>&1 &
wait_for "http://127.0.0.1:$port/api/health"
curl -sf -X POST -H 'Content-Type: application/json' -d '{"enabled": true}' "http://127.0.0.1:$port/api/mcp/enable" >/dev/null
db="$XDG_DATA_HOME/zoral/zoral.db"
# Through the back end: the schema's indexes call its own SQL functions, which the sqlite3 shell lacks.
for i in $(seq 1 2000); do
  printf '{"title": "Note %d", "text": "Some text %d"}' "$i" "$i" |
    curl -sf -X POST -H 'Content-Type: application/json' --data-binary @- "http://127.0.0.1:$port/api/notes" >/dev/null
done
kill %1 && wait %1 || true

MCP_SDK_ROOT="$sdk" MCP_SERVER="$bin/zoral-mcp-server" IN_PROCESS_BENCH="$bin/bench/mcp_discover_bench" DB_PATH="$db" \
  MINIMAL_SERVER="$root/bench/mcp/minimal_server.mjs" node "$root/bench/mcp/bench.mjs"
