#!/usr/bin/env bash
# Builds the fuzz targets with clang++ into their own build directory and runs each briefly
# on a copy of its seed corpus. Usage: run_fuzz.sh <clang++> <build dir> [libFuzzer options]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cxx=$1
build=$2
shift 2
runs=${KIVS_FUZZ_RUNS:-20000}
export CCACHE_BASEDIR=$(cd "$here/../.." && pwd)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build"
# Qt keeps some process-lifetime allocations; only memory errors and crashes fail the run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
for name in json_body auth_original_request http_request; do
  corpus="$build/corpus-$name"
  mkdir -p "$corpus"
  cp -n "$here/corpus/$name/"* "$corpus/" 2>/dev/null || true
  # Raw requests need room for a head at the header limit (64 KiB) and a long trailer.
  max_len=4096
  [ "$name" = http_request ] && max_len=70000
  "$build/kivs_fuzz_$name" -runs="$runs" -max_total_time=20 -max_len=$max_len "$@" "$corpus"
done
