#!/usr/bin/env bash
# Installs the npm packages of the Node tests (tests/mcp) exactly as the committed
# package-lock.json pins them, when they are missing or older than the lock file. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/../tests/mcp"
[ -d node_modules/@modelcontextprotocol/sdk ] && [ -d node_modules/@apidevtools/swagger-parser ] &&
  [ node_modules/.package-lock.json -nt package-lock.json ] ||
  npm ci --silent --no-audit --no-fund
