#!/usr/bin/env bash
# Installs what is needed, builds the server, writes a local configuration under run/ (data root
# and database inside it) on first use, creates the database when it is missing and starts the
# server on 127.0.0.1:18080.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" --target j5kivs-drogon
build=${KIVS_BUILD_DIR:-$root/build}
run=$root/run
mkdir -p "$run/data" "$run/log"
config=$run/kivs.json
if [ ! -f "$config" ]; then
  sed -e "s#@RUN@#$run#g" "$root/deploy/kivs.local.json.in" > "$config"
  chmod 600 "$config"
fi
export J5KIV_LOG_DIR=${J5KIV_LOG_DIR:-$run/log}
program=$build/bin/j5kivs-drogon
if [ ! -s "$run/kivs.db" ]; then
  "$program" --config "$config" --init-db
fi
exec "$program" --config "$config" --host 127.0.0.1 --port "${KIVS_PORT:-18080}"
