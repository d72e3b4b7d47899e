#!/usr/bin/env bash
# Runs the MCP program's tests with Node's test runner and the official MCP client, installed
# from the committed package-lock.json. Usage: run-mcp-tests.sh BACKEND MCP_SERVER (program paths).
set -euo pipefail
backend=$(realpath "$1")
mcp_server=$(realpath "$2")
bash "$(dirname "$0")/npm-test-deps.sh"
cd "$(dirname "$0")/../tests/mcp"
ZORAL_BACKEND="$backend" ZORAL_MCP_SERVER="$mcp_server" node --test ./*.test.mjs
