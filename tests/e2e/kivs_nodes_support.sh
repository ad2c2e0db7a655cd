# Shared by the tests that start several local nodes as an operator does: certificates from
# scripts/node-pki.sh, configurations from scripts/run-node.sh --configure, each node started by
# scripts/run-node.sh (clamd, server, nginx with the node-facing TLS server) in its own run
# directory on free ports. Source it after setting `src` (the source tree) and `build`; it makes
# `work` (removed on exit) with `walk`, a folder that looks like the checkout, and stops every node
# started through start_node on exit. Exits 77 (skipped) without the tools.
for tool in nginx clamd; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "SKIP: $tool is not installed"; exit 77; }
done
for tool in curl jq python3 flock openssl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/kivs-nodes.XXXXXX)
walk=$work/walk
node_pids=()
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/node-*.log "$walk"/run-*/log/j5kivs-drogon.log "$walk"/run-*/nginx/runtime/error.log; do
    [ -f "$log" ] && { echo "---- $log (last lines)" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}
stop_node() {  # stop_node PID_VARIABLE: stops the node and clears the variable; its exit status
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
stop_all_nodes() {
  local pid
  for pid in "${node_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
}
trap 'stop_all_nodes; rm -rf "$work"' EXIT

free_port() { python3 "$src/tests/e2e/kivs_free_port.py" "$$"; }
export KIVS_BUILD_DIR=$build
export J5KIV_LOG_STDERR=0
unset KIVS_BOOTSTRAP_PASSWORD J5KIV_LOG_DIR KIVS_RUN_DIR KIVS_PORT KIVS_SERVER_PORT KIVS_NODE_ID

mkdir -p "$walk"
ln -s "$src/scripts" "$walk/scripts"
ln -s "$src/deploy" "$walk/deploy"
start_node() {  # start_node NAME PID_VARIABLE PORT SERVER_PORT: run directory $walk/run-NAME
  KIVS_RUN_DIR=$walk/run-$1 KIVS_PORT=$3 KIVS_SERVER_PORT=$4 bash "$src/scripts/run-node.sh" >>"$work/node-$1.log" 2>&1 &
  printf -v "$2" '%s' "$!"
  node_pids+=("$!")
}
wait_ready() {  # wait_ready PID PORT
  for _ in $(seq 1 600); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$2/health" 2>/dev/null; then
      # The configurations the test wrote hold no key the server does not read.
      if grep -hs "unknown configuration key" "$walk"/run-*/log/j5kivs-drogon.log; then
        fail "a node's configuration holds a key the server does not read"
      fi
      return 0
    fi
    kill -0 "$1" 2>/dev/null || fail "a node ended while starting"
    sleep 0.1
  done
  fail "no node answered through nginx on port $2"
}
