#!/usr/bin/env bash
# The lookup tools' memory bar (Release build): the resident size's growth over 10,000 calls of
# the whole tool mix in process, on a copy of the large store of bench/mcp_lookup_bench.sh (a
# benchmark of its own, for the time those calls take). Usage: bench/mcp_lookup_memory_bench.sh [BUILD_DIR]
source "$(dirname "$0")/common.sh"
db="$work/lookup.db"
lookup_store "$db"
"$bin/bench/mcp_lookup_bench" --db "$db" --memory
