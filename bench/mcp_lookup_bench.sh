#!/usr/bin/env bash
# The lookup tools' bars (Release build): mcp_lookup_bench builds the large store (or the cache
# holds it), a copy goes to the throw-away home, then bench/mcp/lookup_bench.mjs times the calls
# through the official client and in process. Prints the figures.
# Usage: bench/mcp_lookup_bench.sh [BUILD_DIR]   (after `make bench`)
source "$(dirname "$0")/common.sh"
sdk="$(mcp_sdk)"

db="$XDG_DATA_HOME/zoral/zoral.db"
lookup_store "$db"

MCP_SDK_ROOT="$sdk" MCP_SERVER="$bin/zoral-mcp-server" IN_PROCESS_BENCH="$bin/bench/mcp_lookup_bench" DB_PATH="$db" \
  node "$root/bench/mcp/lookup_bench.mjs"
