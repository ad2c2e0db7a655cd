#!/usr/bin/env bash
# Installs what is needed, builds the server and runs a local node from run/ with
# scripts/run-node.sh (configuration written on first use, clamd, the server on 127.0.0.1:18081
# and nginx in front of it on 127.0.0.1:18080; see that script), which says when clients may
# connect; Ctrl-C stops it. The run directory's lock is taken before anything is installed or
# built: while a node runs or starts from run/, a second run.sh refuses with a message before it
# installs, builds or changes anything, and two run directories' starts build one after the other.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/scripts/run-node.sh" --build
