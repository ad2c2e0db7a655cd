#!/usr/bin/env bash
# Configures and builds the server, its tests and benchmarks into build/ (or $KIVS_BUILD_DIR), with
# as many compile jobs as the machine's cores and memory allow (scripts/jobs.sh; KIVS_JOBS sets
# them). Further arguments go to `cmake --build` (a later -j wins).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIVS_BUILD_DIR:-$root/build}
source "$root/scripts/ccache-env.sh"
source "$root/scripts/jobs.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${KIVS_BUILD_TYPE:-RelWithDebInfo}
fi
cmake --build "$build" -j "$(kivsJobs)" "$@"
