#!/usr/bin/env bash
# Runs the MCP program's tests with Node's test runner once they exist.
set -euo pipefail
cd "$(dirname "$0")/../tests/mcp" 2>/dev/null || exit 0
[ -f package.json ] || exit 0
npm ci --silent --no-audit --no-fund
node --test
