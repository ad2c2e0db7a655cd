#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing the server need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  qt6-base-dev libqt6sql6-sqlite
  libboost1.81-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 libsqlite3-dev curl
  clang libclang-rt-14-dev
  wrk
  libeasyloggingpp-dev
)

need=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${need[@]}"
