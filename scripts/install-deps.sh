#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing the server need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config lld
  qt6-base-dev libqt6sql6-sqlite
  libboost1.81-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 libsqlite3-dev curl jq
  # getfacl, by which the scripts read a folder's ACL (scripts/secret-files.sh)
  acl
  universal-ctags
  clang libclang-rt-14-dev
  wrk
  nginx
  libeasyloggingpp-dev
  clamav-daemon clamav
  xfsprogs
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
  bubblewrap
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
# The server runs its own clamd from deploy/clamav/ with a small local signature database
# (scripts/clamav-db.sh); the packaged clamd and freshclam services are never used. On a machine
# run by systemd they are masked before the packages arrive, so installing starts neither of them
# and nothing downloads signatures. The same holds for nginx: the server starts its own nginx from
# deploy/nginx/ (scripts/run.sh, the tests), never the packaged service.
if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
  $SUDO systemctl mask clamav-daemon.service clamav-daemon.socket clamav-freshclam.service nginx.service >/dev/null
fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${need[@]}"
