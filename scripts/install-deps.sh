#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Idempotent and quiet: when everything is present it only asks dpkg and exits.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config lld
  librestinio-dev libasio-dev libhttp-parser-dev libfmt-dev
  libcurl4-openssl-dev nlohmann-json3-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libre2-dev libgumbo-dev libutf8proc-dev
  libspdlog-dev libcli11-dev
  libssl-dev libcrypt-dev libhowardhinnant-date-dev tzdata
  libigraph-dev libsecret-1-dev gnome-keyring libsecret-tools dbus-daemon
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  python3 python3-numpy python3-igraph wrk hyperfine strace
  clang
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# The machine image may carry Node.js from another source; only add it when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
