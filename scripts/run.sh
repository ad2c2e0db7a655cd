#!/usr/bin/env bash
# Installs what is needed, builds the server and runs a local node from run/ with
# scripts/run-node.sh (configuration written on first use, clamd, the server on 127.0.0.1:18081
# and nginx in front of it on 127.0.0.1:18080; see that script), which says when clients may
# connect; Ctrl-C stops it. While a node runs from run/, a second run.sh refuses with a message
# before it installs, builds or changes anything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/run-node.sh" --check
"$root/scripts/install-deps.sh"
# The program, and the tokenizer extension the sqlite3 shell loads to read and change audit records.
"$root/scripts/build.sh" --target j5kivs-drogon kivs_bigram
exec "$root/scripts/run-node.sh"
