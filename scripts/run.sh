#!/usr/bin/env bash
# Installs what is needed, builds the server and runs a local node from run/ with
# scripts/run-node.sh (configuration written on first use, clamd, the server on 127.0.0.1:18081
# and nginx in front of it on 127.0.0.1:18080; see that script). While a node runs from run/, a
# second run.sh refuses with a message before it installs, builds or changes anything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/run-node.sh" --check
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" --target j5kivs-drogon
exec "$root/scripts/run-node.sh"
