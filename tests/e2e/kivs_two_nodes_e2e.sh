#!/usr/bin/env bash
# Two nodes as an operator sets them up from the README's "Two nodes" section, its code blocks run
# as they stand: certificates from scripts/node-pki.sh, configurations written by
# scripts/run-node.sh --configure and completed with the section's nodeAuth and peers, both nodes
# started by scripts/run-node.sh as scripts/run.sh starts them (clamd, server, nginx with the
# node-facing TLS server) in temporary run directories on free ports. Then the section's walk: a
# cross-node send created, uploaded and acknowledged on node A, approved on two levels, carried to
# node B by the transfer workers and downloaded there by its recipient, digest equal. Every step
# goes through the HTTP API and nginx; nothing is written into a database by this test.
# Arguments: the source tree and the build directory. Exit 77 (skipped) without nginx or clamd.
set -euo pipefail
src=$1
build=$2

for tool in nginx clamd; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "SKIP: $tool is not installed"; exit 77; }
done
for tool in curl jq python3 flock openssl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/kivs-two-nodes.XXXXXX)
walk=$work/walk
pid_a= pid_b=
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/node-*.log "$walk"/run-*/log/j5kivs-drogon.log "$walk"/run-*/nginx/runtime/error.log; do
    [ -f "$log" ] && { echo "---- $log (last lines)" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}
stop_node() {  # stop_node PID_VARIABLE
  local pid=${!1}
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    local status=0
    wait "$pid" || status=$?
    printf -v "$1" '%s' ""
    return "$status"
  fi
  printf -v "$1" '%s' ""
}
trap 'stop_node pid_b || true; stop_node pid_a || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
export KIVS_BUILD_DIR=$build
export A_PORT=$(free_port) A_SERVER=$(free_port) A_NODE=$(free_port)
export B_PORT=$(free_port) B_SERVER=$(free_port) B_NODE=$(free_port)
export J5KIV_LOG_STDERR=0
unset KIVS_BOOTSTRAP_PASSWORD J5KIV_LOG_DIR KIVS_RUN_DIR KIVS_PORT KIVS_SERVER_PORT KIVS_NODE_ID

# The walk runs in a folder that looks like the checkout: its scripts and deploy files.
mkdir -p "$walk"
ln -s "$src/scripts" "$walk/scripts"
ln -s "$src/deploy" "$walk/deploy"
block() {  # block NAME: the indented code lines between the README's NAME markers
  awk -v begin="<!-- $1:begin -->" -v end="<!-- $1:end -->" '$0 == begin { inside = 1; next } $0 == end { inside = 0 } inside' \
    "$src/README.md" | sed -n 's/^    //p'
}
block two-nodes-setup >"$work/setup.sh"
block two-nodes-walk >"$work/walk.sh"
[ -s "$work/setup.sh" ] && [ -s "$work/walk.sh" ] || fail "the README has no \"Two nodes\" setup and walk"

(cd "$walk" && timeout 120 bash -euo pipefail "$work/setup.sh") >"$work/setup.log" 2>&1 \
  || { cat "$work/setup.log" >&2; fail "the README's two-node setup failed"; }
grep -q '^node-a subject=CN=node-a fingerprint=[0-9a-f]\{64\}$' "$work/setup.log" \
  || fail "node-pki.sh did not print node-a's subject and fingerprint: $(cat "$work/setup.log")"

start_node() {  # start_node a|b PID_VARIABLE PORT SERVER_PORT
  KIVS_RUN_DIR=$walk/run-$1 KIVS_PORT=$3 KIVS_SERVER_PORT=$4 bash "$src/scripts/run-node.sh" >>"$work/node-$1.log" 2>&1 &
  printf -v "$2" '%s' "$!"
}
wait_ready() {  # wait_ready PID PORT
  for _ in $(seq 1 600); do
    curl -fsS -o /dev/null "http://127.0.0.1:$2/health" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || fail "a node ended while starting"
    sleep 0.1
  done
  fail "no node answered through nginx on port $2"
}
start_node a pid_a "$A_PORT" "$A_SERVER"
start_node b pid_b "$B_PORT" "$B_SERVER"
wait_ready "$pid_a" "$A_PORT"
wait_ready "$pid_b" "$B_PORT"

(cd "$walk" && timeout 240 bash -euo pipefail "$work/walk.sh") >"$work/walk.log" 2>&1 \
  || { cat "$work/walk.log" >&2; fail "the README's two-node walk failed"; }
grep -q "node B received plan.bin intact" "$work/walk.log" || fail "no intact file on node B: $(tail -5 "$work/walk.log")"
cmp -s "$walk/plan.bin" "$walk/plan-received.bin" || fail "the file downloaded on node B differs from the one sent"

stop_node pid_b || fail "node B did not stop cleanly"
stop_node pid_a || fail "node A did not stop cleanly"
