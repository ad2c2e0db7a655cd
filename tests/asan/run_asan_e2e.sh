#!/usr/bin/env bash
# Builds the server program and the end-to-end test program with AddressSanitizer into their own
# build directory and runs the end-to-end tests against that program.
# Usage: run_asan_e2e.sh <source dir> <build dir> [gtest options]
set -euo pipefail
root=$1
build=$2
shift 2
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR=$root
# The normal and the sanitizer build together outgrow the default 5 GB cache.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DKIVS_SANITIZE=address -DKIVS_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target j5kivs-drogon kivs_tests_e2e -- -j "${KIVS_ASAN_JOBS:-4}"
# Qt keeps process-lifetime allocations: only memory errors count. The started server inherits
# these options, so an error in it ends it with a failing status the tests see.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:exitcode=86}
"$build/tests/kivs_tests_e2e" "$@"
