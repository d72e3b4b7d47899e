#!/usr/bin/env bash
# Runs the MCP program's tests with Node's test runner and the official MCP client, installed
# from the committed package-lock.json. Usage: run-mcp-tests.sh BACKEND MCP_SERVER (program paths).
set -euo pipefail
backend=$(realpath "$1")
mcp_server=$(realpath "$2")
cd "$(dirname "$0")/../tests/mcp"
# The lock file pins every package; a fresh clone installs exactly those, nothing else.
[ -d node_modules/@modelcontextprotocol/sdk ] && [ node_modules/.package-lock.json -nt package-lock.json ] ||
  npm ci --silent --no-audit --no-fund
ZORAL_BACKEND="$backend" ZORAL_MCP_SERVER="$mcp_server" node --test ./*.test.mjs
