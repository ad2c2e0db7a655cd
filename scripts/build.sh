#!/usr/bin/env bash
# Configures and builds the server, its tests and benchmarks into build/ (or $KIVS_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIVS_BUILD_DIR:-$root/build}
# Precompiled headers need these for ccache to cache them.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR=$root
# The normal and the sanitizer build together outgrow the default 5 GB cache.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${KIVS_BUILD_TYPE:-RelWithDebInfo}
fi
cmake --build "$build" "$@"
