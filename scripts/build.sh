#!/usr/bin/env bash
# Configures and builds the server, its tests and benchmarks into build/ (or $KIVS_BUILD_DIR), with
# as many compile jobs as the machine's cores and memory allow (scripts/jobs.sh; KIVS_JOBS sets
# them). Further arguments go to `cmake --build` (a later -j wins).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIVS_BUILD_DIR:-$root/build}
# What CMake and the tools it drives cannot take in the checkout's or the build's path, whatever
# the quoting: ";" (a list separator to CMake), '"', "\", "|", "<", ">" and "#" (CMake's own
# syntax; "#" drops the tests' definitions holding the path), "$" (ccache expands it) and control
# characters (ninja's files are line-based). Named before CMake runs, which would fail obscurely.
for path in "$root" "$build"; do
  if [[ $path == *[\;\"\\\|\<\>\#\$[:cntrl:]]* ]]; then
    echo "build.sh: the path $path holds $(printf '%s' "$path" | tr -d -c ';"\\|<>#$[:cntrl:]' | fold -w1 | sort -u | cat -v | paste -sd ' '), which CMake, ninja or ccache cannot take in a checkout's path; clone into a folder whose path holds none of ; \" \\ | < > # \$ or a control character" >&2
    exit 1
  fi
done
source "$root/scripts/ccache-env.sh"
source "$root/scripts/jobs.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${KIVS_BUILD_TYPE:-RelWithDebInfo}
fi
cmake --build "$build" -j "$(kivsJobs)" "$@"
