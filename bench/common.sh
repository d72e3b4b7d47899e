# Shared set-up of the shell benchmarks: release binaries, a throw-away home for the backend's
# data (removed with any servers still running on exit), and waiting for a server to answer.
# Sourced by bench/*.sh; sets root, bin and work.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/release"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME="$work" XDG_DATA_HOME="$work/data"

wait_for() { for _ in $(seq 1 500); do curl -sf "$1" >/dev/null && return 0; sleep 0.01; done; return 1; }
