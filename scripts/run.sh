#!/usr/bin/env bash
# Installs what is needed, builds the server, writes a local configuration under run/ (data root
# and database inside it) on first use, creates the database when it is missing and starts the
# server on 127.0.0.1:18080.
#
# The local configuration's secrets are made here, never taken from the source tree: the two
# peppers are fresh random values, and the bootstrap administrator's password comes from
# KIVS_BOOTSTRAP_PASSWORD or, when that is unset, is generated and left in run/bootstrap-password
# (owner-only) for the first sign-in as "admin".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" --target j5kivs-drogon
build=${KIVS_BUILD_DIR:-$root/build}
run=$root/run
umask 077
mkdir -p "$run/data" "$run/archive" "$run/log"
config=$run/kivs.json

json_escape() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  printf '%s' "$s"
}

if [ ! -f "$config" ]; then
  password=${KIVS_BOOTSTRAP_PASSWORD:-}
  if [ -z "$password" ]; then
    password=$(openssl rand -base64 18)
    printf '%s\n' "$password" > "$run/bootstrap-password"
    echo "bootstrap administrator \"admin\": password written to $run/bootstrap-password"
  fi
  text=$(cat "$root/deploy/kivs.local.json.in")
  text=${text//@RUN@/"$(json_escape "$run")"}
  text=${text//@SESSION_PEPPER@/"$(openssl rand -hex 32)"}
  text=${text//@PASSWORD_PEPPER@/"$(openssl rand -hex 32)"}
  text=${text//@BOOTSTRAP_PASSWORD@/"$(json_escape "$password")"}
  printf '%s\n' "$text" > "$config.tmp"
  chmod 600 "$config.tmp"
  mv "$config.tmp" "$config"
fi

export J5KIV_LOG_DIR=${J5KIV_LOG_DIR:-$run/log}
program=$build/bin/j5kivs-drogon
if [ ! -s "$run/kivs.db" ]; then
  "$program" --config "$config" --init-db
fi
exec "$program" --config "$config" --host 127.0.0.1 --port "${KIVS_PORT:-18080}"
