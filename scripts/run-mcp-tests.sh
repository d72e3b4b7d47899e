#!/usr/bin/env bash
# Runs the MCP program's tests with Node's test runner. Before the MCP program exists there is
# nothing to test; once it exists, a missing test folder fails the run instead of passing silently.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -f "$root/src/mcp/main.cpp" ]; then
  echo "MCP tests: no MCP program in this tree yet, nothing to run"
  exit 0
fi
if [ ! -f "$root/tests/mcp/package.json" ]; then
  echo "MCP tests: src/mcp/ exists but tests/mcp/package.json is missing" >&2
  exit 1
fi
cd "$root/tests/mcp"
npm ci --silent --no-audit --no-fund
node --test
