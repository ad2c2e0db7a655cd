#!/usr/bin/env bash
# Configures and builds the AddressSanitizer tree: the server program and the end-to-end test
# program, with as many jobs as the machine's cores and memory allow (scripts/jobs.sh;
# KIVS_ASAN_JOBS or KIVS_JOBS set them). One build at a time per tree: a second caller (the asan
# test while scripts/test.sh still builds the tree beside the other tests) waits for the first and
# then finds the tree up to date.
# Usage: build_asan.sh <source dir> <build dir>
set -euo pipefail
root=$1
build=$2
source "$root/scripts/ccache-env.sh"
source "$root/scripts/jobs.sh"
mkdir -p "$build"
exec 9>"$build/.kivs-build.lock"
flock 9
# Line tables only (-g1): the sanitizer's reports still name each frame's function, file and line,
# and the tree compiles in about two thirds of the time full debug information takes. A tree
# configured before with full debug information is configured again.
if [ ! -f "$build/build.ninja" ] || ! grep -qx 'CMAKE_CXX_FLAGS_DEBUG:STRING=-g1' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DKIVS_SANITIZE=address -DKIVS_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target j5kivs-drogon kivs_tests_e2e -- -j "${KIVS_ASAN_JOBS:-$(kivsJobs)}"
