#!/usr/bin/env bash
# Builds the server program and the end-to-end test program with AddressSanitizer into their own
# build directory (tests/asan/build_asan.sh) and runs the end-to-end tests against that program.
# Usage: run_asan_e2e.sh <source dir> <build dir> [gtest options]
set -euo pipefail
root=$1
build=$2
shift 2
bash "$root/tests/asan/build_asan.sh" "$root" "$build"
# Qt keeps process-lifetime allocations: only memory errors count. The started server inherits
# these options, so an error in it ends it with a failing status the tests see.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:exitcode=86}
# The tests start a server each on free ports, so they run as parallel shards of one list: one a
# core, and at least four, since much of each test waits for the server it started.
shards=${KIVS_ASAN_SHARDS:-$(($(nproc) > 4 ? $(nproc) : 4))}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$build/tests/kivs_tests_e2e" "$@" >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
status=0
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then
    status=1
    echo "=== shard $i of $shards failed:"
    cat "$logs/$i.log"
  else
    tail -n 3 "$logs/$i.log"
  fi
done
exit $status
