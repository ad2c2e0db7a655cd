#!/usr/bin/env bash
# Builds the signature database of the project's clamd (deploy/clamav/clamd.conf) into DIR: the
# signatures of deploy/clamav/signatures.hdb (the EICAR test file and a test marker) packed into an
# unsigned container, DIR/daily.cud. A container carries a version and a build date, which clamd
# reports in its VERSION answer ("ClamAV 1.4.6/1/Mon Dec 14 00:42:27 2026"); the server accepts a
# verdict only with that evidence. Nothing is downloaded.
#
# Usage: scripts/clamav-db.sh DIR    (KIVS_CLAMAV_DB_VERSION sets the version, default 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 64
fi
out=$1
version=${KIVS_CLAMAV_DB_VERSION:-1}
command -v sigtool >/dev/null || { echo "sigtool not found: run scripts/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/deploy/clamav/signatures.hdb" "$work/daily.hdb"
# sigtool packs the COPYING file of its working directory into the container.
printf 'j5kivs local test signatures: the EICAR test file and a test marker.\n' > "$work/COPYING"
mkdir "$work/none"
# sigtool asks for the builder's name on standard input; --datadir points at an empty directory so
# it does not look for an installed database to take the next version from.
if ! (cd "$work" && printf 'j5kivs\n' | sigtool --build=daily.cud --unsigned --cvd-version="$version" \
      --datadir="$work/none" >"$work/sigtool.log" 2>&1) || [ ! -s "$work/daily.cud" ]; then
  cat "$work/sigtool.log" >&2
  echo "sigtool could not build daily.cud" >&2
  exit 1
fi
mkdir -p "$out"
cp "$work/daily.cud" "$out/.daily.cud.tmp"
mv "$out/.daily.cud.tmp" "$out/daily.cud"
