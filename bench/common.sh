# Shared set-up of the shell benchmarks: the Release build named by the script's first argument
# (build/release of the checkout when none is given), a throw-away home under TMPDIR for the
# backend's data (removed with any servers still running on exit), free ports, waiting for a
# server to answer, and the official MCP client. Sourced by bench/*.sh; sets root, bin, work and
# cache (ZORAL_BENCH_CACHE: what a run of several benchmarks shares, else the throw-away home).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$(realpath "${1:-$root/build/release}")"
work="$(mktemp -d -t zoral-bench-XXXXXX)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cache="${ZORAL_BENCH_CACHE:-$work}"
export HOME="$work" XDG_DATA_HOME="$work/data"

wait_for() { for _ in $(seq 1 500); do curl -sf "$1" >/dev/null && return 0; sleep 0.01; done; return 1; }

# A loopback port that nothing listens on (the kernel's pick).
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The folder of the official MCP client package: the one installed for tests/mcp when there is
# one, else installed once from its lock file into the cache, never into the checkout.
mcp_sdk() {
  local installed="$root/tests/mcp/node_modules/@modelcontextprotocol/sdk" copy="$cache/mcp-client"
  if [ -d "$installed" ]; then echo "$installed"; return; fi
  if [ ! -d "$copy/node_modules/@modelcontextprotocol/sdk" ]; then
    mkdir -p "$copy"
    cp "$root/tests/mcp/package.json" "$root/tests/mcp/package-lock.json" "$copy/"
    (cd "$copy" && npm ci --silent --no-audit --no-fund) >&2
  fi
  echo "$copy/node_modules/@modelcontextprotocol/sdk"
}

# A copy at $1 of the lookup tools' large store (bench/mcp_lookup_bench.cpp), generated once into
# the cache.
lookup_store() {
  local cached="$cache/mcp-lookup-store.db"
  if [ ! -f "$cached" ]; then
    "$bin/bench/mcp_lookup_bench" --db "$cached.part" --generate
    mv "$cached.part" "$cached"
  fi
  mkdir -p "$(dirname "$1")"
  sqlite3 "$cached" ".backup '$1'"
}
