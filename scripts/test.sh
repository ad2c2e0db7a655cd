#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test through CTest, as many at once as
# the machine has cores. Arguments go to ctest, so `scripts/test.sh -R XferTwoNodes` runs a part and
# `scripts/test.sh -LE asan` all but the sanitizer test. The sanitizer test's own tree
# (tests/asan/build_asan.sh) builds beside the other tests at the lowest CPU priority, on the cores
# they leave idle while they wait for the servers they started; that test waits for it. It is not
# built when the arguments leave that test out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${KIVS_BUILD_DIR:-$root/build}
cd "$build"
asanBuild=""
if ctest -N -L asan "$@" | grep -q 'kivs_asan_e2e$'; then
  nice -n 19 bash "$root/tests/asan/build_asan.sh" "$root" "$build/asan" >"$build/asan-build.log" 2>&1 &
  asanBuild=$!
fi
status=0
ctest --output-on-failure -j "$(nproc)" "$@" || status=$?
if [ -n "$asanBuild" ]; then
  wait "$asanBuild" || true
fi
exit $status
