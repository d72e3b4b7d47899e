#!/usr/bin/env bash
# The content and search tools' bars (Release build) on a copy of the search bench's store of
# 10,000 notes (MCP_BENCH_NOTES): the search bench generates (or reuses) its cached store, the
# copy is readied by mcp_tools_bench, then bench/mcp/tools_bench.mjs times the calls through the
# official client, with the back end running and stopped. Prints the figures.
# Usage: bench/mcp_tools_bench.sh [BUILD_DIR]   (after `make bench`)
source "$(dirname "$0")/common.sh"
sdk="$(mcp_sdk)"

notes="${MCP_BENCH_NOTES:-10000}"  # the bar's store
(unset HOME XDG_DATA_HOME; "$bin/bench/search_bench" --notes "$notes" --iterations 1 --cache "$cache" >/dev/null)
store=$(ls -d "$cache"/zoral-search-bench-v2-"$notes"-*/data/zoral/zoral.db | head -1)
db="$XDG_DATA_HOME/zoral/zoral.db"
mkdir -p "$(dirname "$db")"
sqlite3 "$store" ".backup '$db'"
words=$("$bin/bench/mcp_tools_bench" --db "$db" --prepare)

run_tools() {
  MCP_SDK_ROOT="$sdk" MCP_SERVER="$bin/zoral-mcp-server" IN_PROCESS_BENCH="$bin/bench/mcp_tools_bench" DB_PATH="$db" \
    WORDS="$words" "$@" node "$root/bench/mcp/tools_bench.mjs"
}

# With the back end running on the same store (its search route timed in the same rounds), then
# with it stopped, against the route's figures of the first run.
port=$(free_port)
"$bin/zoral-backend" --port "$port" >/dev/null 2>&1 & backend=$!
wait_for "http://127.0.0.1:$port/api/health"
running="$(run_tools env BACKEND_URL="http://127.0.0.1:$port")"
echo "$running"
kill -TERM $backend; wait $backend 2>/dev/null || true
run_tools env HTTP_P50="$(sed -n 's/^HTTP_P50 //p' <<<"$running")" BACKEND_STATE=stopped | grep '^BAR |'
