#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root, or with sudo on PATH).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libwolfssl-dev nlohmann-json3-dev
  clang libclang-rt-14-dev clang-format
  openssl socat mosquitto mosquitto-clients
  libmodbus-dev
  systemd
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from another packaging that bundles npm: ask for the commands.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# Interop peers (node-opcua) are pinned in tests/package-lock.json.
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/tests/package-lock.json" ]; then
  stamp="$here/tests/node_modules/.morvane-stamp"
  if [ ! -f "$stamp" ] || [ "$here/tests/package-lock.json" -nt "$stamp" ]; then
    (cd "$here/tests" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
