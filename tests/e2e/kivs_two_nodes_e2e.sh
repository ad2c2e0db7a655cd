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

source "$src/tests/e2e/kivs_nodes_support.sh"
pid_a= pid_b=
export A_PORT=$(free_port) A_SERVER=$(free_port) A_NODE=$(free_port)
export B_PORT=$(free_port) B_SERVER=$(free_port) B_NODE=$(free_port)

block two-nodes-setup >"$work/setup.sh"
block two-nodes-walk >"$work/walk.sh"
[ -s "$work/setup.sh" ] && [ -s "$work/walk.sh" ] || fail "the README has no \"Two nodes\" setup and walk"

(cd "$walk" && timeout 120 bash -euo pipefail "$work/setup.sh") >"$work/setup.log" 2>&1 \
  || { cat "$work/setup.log" >&2; fail "the README's two-node setup failed"; }
grep -q '^node-a subject=CN=node-a fingerprint=[0-9a-f]\{64\}$' "$work/setup.log" \
  || fail "node-pki.sh did not print node-a's subject and fingerprint: $(cat "$work/setup.log")"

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
