#!/usr/bin/env bash
# The local node exactly as scripts/run.sh runs it: scripts/run-node.sh writes its configuration
# from deploy/kivs.local.json.in and starts clamd, the server and nginx, here in a temporary run
# directory (KIVS_RUN_DIR) on free ports (KIVS_PORT, KIVS_SERVER_PORT). Then:
#   - a second start from the same run directory refuses with a message and leaves the running
#     node alone (its clamd socket and nginx configuration untouched, still serving);
#   - once it answers through nginx the console names the address clients use and how to stop;
#   - the node stops in order on SIGTERM, and says so;
#   - a restart keeps nginx's logs of the start before (rotated), and Ctrl-C (SIGINT to the
#     node's process group, as a terminal sends it) stops it with every process it started;
#   - a start whose front port is taken fails with nginx's reason and leaves nothing running, and
#     one in a run directory it made leaves no run directory;
#   - every file of secrets it writes (configuration, bootstrap password, database, keys) is
#     owner-only under a umask of 000 and 022, and the bootstrap password leaves the configuration
#     once the administrator exists;
#   - the server checks the configuration before anything is rendered from it, and a start stops
#     with the server's reason; a key the server does not read is named in its log;
#   - every start runs in a folder whose path holds a blank and an "&"; a data root holding a
#     placeholder's name is served from as it stands, a run directory holding "$" is refused
#     naming it, and a template placeholder left unfilled stops the start;
#   - clamd's and the preview worker's logs of the start before are kept;
#   - a start leaves no failed connection in nginx's error log and no 502 in its access log;
#   - a run directory restored into another folder uses its own database and data root, and an
#     older configuration naming another folder's paths is used with a warning naming each;
#   - where a run directory may be, one table of locations for the one rule of who can change a
#     folder: below a folder another account owns or can change (its group with another member,
#     others, an ACL entry) it is refused and not made, and a folder of a group of one, an ACL
#     that grants no other account write and the account's own folder in a shared sticky one are
#     taken, on every start; no refusal advises removing anything;
#   - a file of secrets another account owns or that has a second link is refused, and so are a
#     run.lock with a second name, a log folder or a secret's folder outside the run directory
#     that another account can change (nothing written through a link planted there), and a run
#     directory holding a database or a master key but no configuration, in every mode that would
#     write one;
#   - node-pki.sh's folder is 0700 and its keys 0600 with no right left to the account a default
#     ACL above names;
#   - run.sh holds the run directory before it installs or builds: a second run.sh refuses while
#     the first builds.
# Arguments: the source tree and the build directory. Exit 77 (skipped) without nginx or clamd.
set -euo pipefail
src=$1
build=$2

for tool in nginx clamd; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "SKIP: $tool is not installed"; exit 77; }
done
nginx_program=$(command -v nginx || echo /usr/sbin/nginx)
for tool in curl jq python3 flock sqlite3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done

# A blank and an "&" in the paths show they reach the rendered configurations as they are: every
# start here runs under them.
work=$(mktemp -d "/tmp/kivs run-node R&D.XXXXXX")
node_pid=
holder_pid=
fail() {
  echo "FAIL: $*" >&2
  for log in "$work/node.log" "$work/run/log/j5kivs-drogon.log" "$work/run/nginx/runtime/error.log"; do
    [ -f "$log" ] && { echo "---- $log (last lines)" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}
stop_node() {
  if [ -n "$node_pid" ] && kill -0 "$node_pid" 2>/dev/null; then
    kill -TERM "$node_pid" 2>/dev/null || true
    local status=0
    wait "$node_pid" || status=$?
    node_pid=
    return "$status"
  fi
  node_pid=
}
trap 'stop_node || true; [ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 "$src/tests/e2e/kivs_free_port.py" "$$"; }
export KIVS_BUILD_DIR=$build
export KIVS_RUN_DIR=$work/run
export KIVS_PORT=$(free_port)
export KIVS_SERVER_PORT=$(free_port)
export J5KIV_LOG_STDERR=0
unset KIVS_BOOTSTRAP_PASSWORD J5KIV_LOG_DIR

# Waits until the node started as $node_pid answers through nginx and has said it is ready;
# `what` names the start, and the second argument its run directory when it is not $KIVS_RUN_DIR.
wait_for_node() {
  local what=$1 dir=${2:-$KIVS_RUN_DIR}
  for _ in $(seq 1 600); do
    # Asked through nginx only once the start says it is ready: a question before the server
    # listens would put a failed connection in nginx's logs that no start of the node made.
    if grep -q "^j5kivs is ready" "$work/node.log" && curl -fsS -o /dev/null "http://127.0.0.1:$KIVS_PORT/health" 2>/dev/null
    then
      # The start asks the server itself before nginx: nothing of it reaches nginx's logs as a
      # failure.
      if grep "connect() failed" "$dir/nginx/runtime/error.log"; then
        fail "the start's probe reached nginx before the server listened, $what"
      fi
      if grep -E '" 502 ' "$dir/nginx/runtime/access.log"; then fail "nginx answered 502 during the start, $what"; fi
      return 0
    fi
    kill -0 "$node_pid" 2>/dev/null || fail "the node ended while starting $what"
    sleep 0.1
  done
  fail "the node did not answer through nginx on port $KIVS_PORT, or did not say so, $what"
}

# Every file of secrets is owner-only, whatever the umask it was made under.
expect_owner_only() {
  local f mode
  for f in "$@"; do
    [ -e "$f" ] || fail "$f is missing"
    mode=$(stat -c %a "$f")
    if [ -d "$f" ]; then [ "$mode" = 700 ] || fail "$f has mode $mode, not 700"
    else [ "$mode" = 600 ] || fail "$f has mode $mode, not 600"; fi
  done
}
secret_files() {
  local f
  printf '%s\n' "$KIVS_RUN_DIR" "$KIVS_RUN_DIR/kivs.json" "$KIVS_RUN_DIR/bootstrap-password" "$KIVS_RUN_DIR/kivs.db"
  for f in "$KIVS_RUN_DIR"/kivs.db-wal "$KIVS_RUN_DIR"/kivs.db-shm "$KIVS_RUN_DIR"/kivs.db.lock \
    "$KIVS_RUN_DIR"/master.key; do
    [ ! -e "$f" ] || printf '%s\n' "$f"
  done
}

(umask 000 && exec bash "$src/scripts/run-node.sh") >"$work/node.log" 2>&1 &
node_pid=$!
wait_for_node "the first time"
mapfile -t secrets < <(secret_files)
expect_owner_only "${secrets[@]}"
# The configuration written from the template holds no key the server does not read.
if grep -q "unknown configuration key" "$KIVS_RUN_DIR/log/j5kivs-drogon.log"; then
  fail "the local configuration holds keys the server does not read: $(grep "unknown configuration key" "$KIVS_RUN_DIR/log/j5kivs-drogon.log")"
fi
# A first start has no earlier process's work to take over, and says so.
grep -q "no earlier process left work to take over" "$KIVS_RUN_DIR/log/j5kivs-drogon.log" \
  || fail "no honest takeover line at the first start: $(grep -a ' boot ' "$KIVS_RUN_DIR/log/j5kivs-drogon.log")"
if grep -q "took over" "$KIVS_RUN_DIR/log/j5kivs-drogon.log"; then fail "a first start claims to have taken over work"; fi

# A second start from the same run directory refuses and touches nothing of the running node.
socket_before=$(stat -c '%i %Y' "$KIVS_RUN_DIR/clamav/clamd.sock")
nginx_before=$(stat -c '%i %Y' "$KIVS_RUN_DIR/nginx/conf/nginx.conf")
second_status=0
KIVS_PORT=$(free_port) KIVS_SERVER_PORT=$(free_port) bash "$src/scripts/run-node.sh" >"$work/second.log" 2>&1 \
  || second_status=$?
[ "$second_status" -ne 0 ] || fail "a second node started from the same run directory"
grep -q "already running from $KIVS_RUN_DIR" "$work/second.log" || fail "no refusal message: $(cat "$work/second.log")"
bash "$src/scripts/run-node.sh" --check >"$work/check.log" 2>&1 && fail "--check passed while a node runs"
[ "$(stat -c '%i %Y' "$KIVS_RUN_DIR/clamav/clamd.sock")" = "$socket_before" ] || fail "the clamd socket was replaced"
[ "$(stat -c '%i %Y' "$KIVS_RUN_DIR/nginx/conf/nginx.conf")" = "$nginx_before" ] || fail "nginx's configuration was rewritten"
curl -fsS -o /dev/null "http://127.0.0.1:$KIVS_PORT/health" || fail "the running node stopped answering"

# Once clients may connect, the console names the address they use (nginx's) and how to stop.
grep -q "^j5kivs is ready: clients use http://127.0.0.1:$KIVS_PORT " "$work/node.log" \
  || fail "no ready line naming port $KIVS_PORT: $(cat "$work/node.log")"
grep -q "^Ctrl-C here, or SIGTERM to process $node_pid, stops" "$work/node.log" \
  || fail "the console does not say how to stop: $(cat "$work/node.log")"
curl -fsS -o /dev/null "http://127.0.0.1:$KIVS_PORT/health?first-start" || fail "no answer through nginx"

stop_node || fail "the node did not stop cleanly"
grep -q "^j5kivs stopped: " "$work/node.log" || fail "no line said the node stopped: $(tail -5 "$work/node.log")"
bash "$src/scripts/run-node.sh" --check || fail "the run directory stayed locked after the node stopped"

# The bootstrap administrator was made with the database; the switch is off from then on, so a
# start does not depend on that account staying as it was.
[ "$(jq -r '.bootstrap.enabled' "$KIVS_RUN_DIR/kivs.json")" = false ] || fail "bootstrap is still on after the first start"
# Its password is in run/bootstrap-password only; the next start runs without it.
[ "$(jq '.bootstrap | has("password")' "$KIVS_RUN_DIR/kivs.json")" = false ] \
  || fail "the bootstrap password stayed in the configuration"
sqlite3 "$KIVS_RUN_DIR/kivs.db" "UPDATE app_user SET status=1 WHERE username='admin'"

# An operator who moves the data root moves where nginx serves chunks and downloads from as well,
# and one who raises the chunk size above 64 MiB raises nginx's body limit with it. Started from
# the work folder with a relative run directory and a relative data root, which the server
# resolves against its working directory, the run directory; one outside it is used and named in
# a warning.
# The configuration also holds a misspelt key now, which the server names, and was left open to
# others by an editor, which the start mends. The logs of clamd and the preview worker so far are
# kept beside the new ones.
moved=$work/moved\&data
jq '.dataRoot = "../moved&data" | .transfer.chunkSize = 100663296 | .transfer.chunkSzie = 4096' \
  "$KIVS_RUN_DIR/kivs.json" >"$work/kivs.json"
cat "$work/kivs.json" >"$KIVS_RUN_DIR/kivs.json"
chmod 644 "$KIVS_RUN_DIR/kivs.json"
for log in clamd office-preview-worker; do echo "the first start's $log line" >>"$KIVS_RUN_DIR/log/$log.log"; done
# Started as a terminal runs a command, in a process group of its own, so that Ctrl-C can be
# pressed: SIGINT to the whole group.
(cd "$work" && umask 022 && KIVS_RUN_DIR=run exec setsid bash "$src/scripts/run-node.sh") >"$work/node.log" 2>&1 &
node_pid=$!
wait_for_node "with a moved data root"
grep -qF "run.sh: warning: dataRoot $moved lies outside the run directory $KIVS_RUN_DIR" "$work/node.log" \
  || fail "no warning for the data root outside the run directory: $(cat "$work/node.log")"
grep -q "kivs.json was open to others; it is owner-only now" "$work/node.log" \
  || fail "the start did not say it closed the configuration: $(cat "$work/node.log")"
mapfile -t secrets < <(secret_files)
expect_owner_only "${secrets[@]}"
grep -q "unknown configuration key transfer.chunkSzie in $KIVS_RUN_DIR/kivs.json" "$KIVS_RUN_DIR/log/j5kivs-drogon.log" \
  || fail "the server did not name the misspelt key"
for log in clamd office-preview-worker; do
  grep -q "the first start's $log line" "$KIVS_RUN_DIR/log/$log.log.1" \
    || fail "$log.log of the first start is gone: $(ls "$KIVS_RUN_DIR/log")"
done
# nginx's logs of the first start are kept beside the new ones.
grep -q "GET /health?first-start " "$KIVS_RUN_DIR/nginx/runtime/access.log.1" \
  || fail "nginx's access log of the first start is gone: $(ls "$KIVS_RUN_DIR/nginx/runtime")"
if grep -q "first-start" "$KIVS_RUN_DIR/nginx/runtime/access.log"; then fail "the new access log holds the old lines"; fi
[ -d "$moved" ] || fail "the server did not make the moved data root $moved"
grep -qF "alias \"$moved\$" "$KIVS_RUN_DIR/nginx/conf/nginx.conf" || fail "nginx does not serve from the moved data root"
grep -qF "alias \"$KIVS_RUN_DIR/data" "$KIVS_RUN_DIR/nginx/conf/nginx.conf" && fail "nginx still serves from run/data"
grep -q "client_max_body_size 100663296;" "$KIVS_RUN_DIR/nginx/conf/nginx.conf" \
  || fail "nginx's body limit does not take a whole chunk"
# Ctrl-C stops the server in order and everything the node started.
kill -INT -- "-$node_pid"
status=0
wait "$node_pid" || status=$?
[ "$status" -eq 0 ] || fail "the node ended with status $status on Ctrl-C: $(tail -5 "$work/node.log")"
for _ in $(seq 1 100); do pgrep -g "$node_pid" >/dev/null || break; sleep 0.1; done
left=$(pgrep -a -g "$node_pid" || true)
node_pid=
[ -z "$left" ] || fail "processes of the node outlived Ctrl-C: $left"
grep -q "^j5kivs stopped: " "$work/node.log" || fail "no line said the node stopped on Ctrl-C"

# A mistake inside nodeAuth is refused by the server under its own name before nginx's node-facing
# server is rendered from the section (which nginx would refuse for another reason).
jq '.nodeAuth = {mode: "mtls", trustedCAPath: "ca.pem"}' "$KIVS_RUN_DIR/kivs.json" >"$work/kivs.json"
cp "$KIVS_RUN_DIR/kivs.json" "$work/kivs.good.json"
cat "$work/kivs.json" >"$KIVS_RUN_DIR/kivs.json"
refused_status=0
(cd "$work" && exec timeout 90 bash "$src/scripts/run-node.sh") >"$work/refused.log" 2>&1 || refused_status=$?
[ "$refused_status" -ne 0 ] && [ "$refused_status" -ne 124 ] \
  || fail "a configuration the server refuses started with status $refused_status: $(cat "$work/refused.log")"
grep -q "the server refuses the configuration $KIVS_RUN_DIR/kivs.json: unsupported_node_auth_field:trustedCAPath" \
  "$work/refused.log" || fail "the server's reason is not shown: $(cat "$work/refused.log")"
if grep -q nginx "$work/refused.log"; then fail "nginx was asked first: $(cat "$work/refused.log")"; fi
bash "$src/scripts/run-node.sh" --check || fail "the refused start left the run directory held"
cat "$work/kivs.good.json" >"$KIVS_RUN_DIR/kivs.json"

# A data root nginx would read differently ("$1" is an empty capture there, and nginx -t accepts
# it) is refused by the server under its key before anything is rendered or started.
jq '.dataRoot = "moved$1data"' "$KIVS_RUN_DIR/kivs.json" >"$work/kivs.json"
cp "$KIVS_RUN_DIR/kivs.json" "$work/kivs.good.json"
cat "$work/kivs.json" >"$KIVS_RUN_DIR/kivs.json"
dollar_status=0
(cd "$work" && KIVS_RUN_DIR=run exec timeout 90 bash "$src/scripts/run-node.sh") >"$work/dollar.log" 2>&1 \
  || dollar_status=$?
[ "$dollar_status" -ne 0 ] && [ "$dollar_status" -ne 124 ] \
  || fail "a data root holding \$ started with status $dollar_status: $(cat "$work/dollar.log")"
grep -q "the server refuses the configuration $work/run/kivs.json: bad_data_root" "$work/dollar.log" \
  || fail "no message for the data root: $(cat "$work/dollar.log")"
if grep -q nginx "$work/dollar.log"; then fail "nginx was asked first: $(cat "$work/dollar.log")"; fi
curl -fsS -o /dev/null "http://127.0.0.1:$KIVS_SERVER_PORT/health" 2>/dev/null \
  && fail "the server answers after the refused start"
bash "$src/scripts/run-node.sh" --check || fail "the refused start left the run directory held"
cat "$work/kivs.good.json" >"$KIVS_RUN_DIR/kivs.json"

# A data root holding a placeholder's name is taken as it stands: nginx serves from exactly the
# server's folder, its body limit filled where the template has it.
jq '.dataRoot = "data@MAX_BODY@"' "$KIVS_RUN_DIR/kivs.json" >"$work/kivs.json"
cat "$work/kivs.json" >"$KIVS_RUN_DIR/kivs.json"
bash "$src/scripts/run-node.sh" >"$work/node.log" 2>&1 &
node_pid=$!
wait_for_node "with a placeholder's name in the data root"
grep -qF "alias \"$KIVS_RUN_DIR/data@MAX_BODY@\$kiv_upload_rel\";" "$KIVS_RUN_DIR/nginx/conf/nginx.conf" \
  || fail "nginx does not serve from the server's data root: $(grep alias "$KIVS_RUN_DIR/nginx/conf/nginx.conf")"
[ -d "$KIVS_RUN_DIR/data@MAX_BODY@" ] || fail "the server did not make its data root"
stop_node || fail "the node with a placeholder's name in its data root did not stop cleanly"
cat "$work/kivs.good.json" >"$KIVS_RUN_DIR/kivs.json"

# A run directory whose path holds "$" cannot be rendered into nginx: the start names the run
# directory as the cause before it makes anything.
dollar_run=$work/run\$dir
dollar_status=0
KIVS_RUN_DIR=$dollar_run timeout 90 bash "$src/scripts/run-node.sh" >"$work/dollar.log" 2>&1 || dollar_status=$?
[ "$dollar_status" -ne 0 ] && [ "$dollar_status" -ne 124 ] \
  || fail "a run directory holding \$ started with status $dollar_status: $(cat "$work/dollar.log")"
grep -qF "run.sh: the path of the run directory $dollar_run holds a character nginx cannot take" "$work/dollar.log" \
  || fail "the run directory is not named as the cause: $(cat "$work/dollar.log")"
[ ! -e "$dollar_run" ] || fail "the refused start made the run directory"

# nginx reads an include's name as a file pattern: run directories whose paths hold "[", "*", "?"
# and "&" start from their own configuration, which includes nothing, beside a folder of another
# account's (where root runs this) that such a path matches as a pattern, holding fragments nginx
# would refuse; through nginx, a download is answered by the server's refusal as the fragments
# render it.
decoy=$work/kiv1
mkdir -p "$decoy/nginx/conf"
for f in "$src"/deploy/nginx/kivs_*.conf; do echo "kivs_decoy_included;" >"$decoy/nginx/conf/$(basename "$f")"; done
[ "$(id -u)" != 0 ] || chown -R 65534:65534 "$decoy"
for pattern_run in "$work/kiv[1]" "$work/a&b*?[c]"; do
  KIVS_RUN_DIR=$pattern_run bash "$src/scripts/run-node.sh" >"$work/node.log" 2>&1 &
  node_pid=$!
  wait_for_node "in $pattern_run" "$pattern_run"
  loaded=$("$nginx_program" -T -p "$pattern_run/nginx" -c "$pattern_run/nginx/conf/nginx.conf" \
    -e "$pattern_run/nginx/runtime/error.log" 2>&1 | grep '^# configuration file ' || true)
  [ "$loaded" = "# configuration file $pattern_run/nginx/conf/nginx.conf:" ] || fail "nginx loads more than this node's configuration: $loaded"
  refused=$(curl -sS -H 'Accept: application/json' -w ' %{http_code}' \
    "http://127.0.0.1:$KIVS_PORT/file-channel/v1/task-download/T1/F1")
  [ "$refused" = '{"err":"missing_bearer"} 401' ] || fail "a download without a session through nginx in $pattern_run: $refused"
  stop_node || fail "the node in $pattern_run did not stop cleanly"
  rm -rf "$pattern_run"
done
rm -rf "$decoy"

# A placeholder of a template that the script does not fill stops the start, naming it, before
# any configuration of nginx is written (here in a copy of the scripts and templates).
tree=$work/placeholder-tree
mkdir -p "$tree/scripts"
cp "$src/scripts/run-node.sh" "$src/scripts/secret-files.sh" "$src/scripts/clamav-db.sh" "$tree/scripts/"
cp -r "$src/deploy" "$tree/"
sed -i 's/^worker_processes 2;/worker_processes @WORKERS@;/' "$tree/deploy/nginx/nginx.conf.in"
placeholder_status=0
timeout 90 bash "$tree/scripts/run-node.sh" >"$work/placeholder.log" 2>&1 || placeholder_status=$?
[ "$placeholder_status" -ne 0 ] && [ "$placeholder_status" -ne 124 ] \
  || fail "a template with a placeholder left unfilled started with status $placeholder_status"
grep -qF "run.sh: deploy/nginx/nginx.conf.in has the placeholder @WORKERS@, which this script does not fill" \
  "$work/placeholder.log" || fail "the unfilled placeholder is not named: $(cat "$work/placeholder.log")"
[ ! -e "$KIVS_RUN_DIR/nginx/conf/nginx.conf" ] || fail "nginx's configuration was written with a placeholder left"
rm -rf "$tree"

# nginx cannot bind a front port another program listens on. The start fails with a message and
# nginx's own words instead of leaving the server running behind no front door, and takes down
# what it started: the run directory is free again.
taken=$(free_port)
python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
print("listening", flush=True)
time.sleep(600)' "$taken" >"$work/holder.log" 2>&1 &
holder_pid=$!
for _ in $(seq 1 100); do grep -q listening "$work/holder.log" && break; sleep 0.1; done
grep -q listening "$work/holder.log" || fail "could not hold port $taken: $(cat "$work/holder.log")"
taken_status=0
(cd "$work" && KIVS_PORT=$taken exec timeout 90 bash "$src/scripts/run-node.sh") >"$work/taken.log" 2>&1 \
  || taken_status=$?
[ "$taken_status" -ne 0 ] && [ "$taken_status" -ne 124 ] \
  || fail "a start on a taken front port ended with status $taken_status: $(cat "$work/taken.log")"
grep -q "nginx could not start" "$work/taken.log" || fail "no message for the taken port: $(cat "$work/taken.log")"
grep -q "Address already in use" "$work/taken.log" || fail "nginx's reason is not shown: $(cat "$work/taken.log")"
bash "$src/scripts/run-node.sh" --check || fail "a process of the failed start still holds the run directory"
curl -fsS -o /dev/null "http://127.0.0.1:$KIVS_SERVER_PORT/health" 2>/dev/null \
  && fail "the server still answers after the failed start"
# The same in a run directory the start made: nothing of it is left, and the start says so.
fresh=$work/fresh-run
fresh_status=0
(cd "$work" && KIVS_PORT=$taken KIVS_RUN_DIR=$fresh exec timeout 90 bash "$src/scripts/run-node.sh") \
  >"$work/fresh.log" 2>&1 || fresh_status=$?
[ "$fresh_status" -ne 0 ] && [ "$fresh_status" -ne 124 ] \
  || fail "a fresh start on a taken front port ended with status $fresh_status: $(cat "$work/fresh.log")"
[ ! -e "$fresh" ] || fail "the failed start left its run directory: $(ls -A "$fresh")"
grep -q "removed $fresh, which it had made" "$work/fresh.log" || fail "no word of the removal: $(cat "$work/fresh.log")"
kill "$holder_pid" 2>/dev/null || true
holder_pid=

# A certificate folder whose path holds what openssl reads as its configuration's syntax ("#",
# "$", quotes, a backslash): the CA and its CRL are made there, and a second run reuses them.
odd_pki=$work/pki\ \#\$x\'\"\\
for run_pki in first second; do
  bash "$src/scripts/node-pki.sh" "$odd_pki" "node-$run_pki=127.0.0.1" >"$work/pki.log" 2>&1 \
    || fail "node-pki.sh in $odd_pki failed on the $run_pki run: $(cat "$work/pki.log")"
done
openssl verify -CAfile "$odd_pki/ca.pem" -CRLfile "$odd_pki/crl.pem" -crl_check "$odd_pki/node-first.pem" "$odd_pki/node-second.pem" \
  >/dev/null || fail "the certificates made in $odd_pki do not verify against its CA and CRL"
rm -rf "$odd_pki"

# Node keys are owner-only whatever the umask; the certificates stay readable.
(umask 000 && exec bash "$src/scripts/node-pki.sh" "$work/pki" node-x=127.0.0.1) >"$work/pki.log" 2>&1 \
  || fail "node-pki.sh failed: $(cat "$work/pki.log")"
expect_owner_only "$work/pki/ca.key" "$work/pki/node-x.key"
[ "$(stat -c %a "$work/pki/node-x.pem")" = 644 ] || fail "the node certificate is not readable"

# node-pki.sh keeps its keys owner-only and never writes through a link: a CA key left open is
# made owner-only with a message, and a link planted at a node's key, or a folder others may write
# to, is refused with a message naming it, the link's target left as it was.
victim_default="another account's file"
victim() {  # victim FILE [CONTENT]: a file of another account's, which nothing here may change
  printf '%s\n' "${2:-$victim_default}" >"$1"
  chmod 644 "$1"
}
expect_victim() {  # expect_victim FILE WHAT [CONTENT]
  [ "$(cat "$1")" = "${3:-$victim_default}" ] || fail "$2 wrote into $1: $(head -c 200 "$1")"
  [ "$(stat -c %a "$1")" = 644 ] || fail "$2 changed the mode of $1 to $(stat -c %a "$1")"
}
chmod 644 "$work/pki/ca.key"
bash "$src/scripts/node-pki.sh" "$work/pki" node-x=127.0.0.1 >"$work/pki.log" 2>&1 || fail "node-pki.sh failed: $(cat "$work/pki.log")"
grep -qF "node-pki.sh: $work/pki/ca.key was open to others; it is owner-only now" "$work/pki.log" \
  || fail "node-pki.sh did not say it closed the CA key: $(cat "$work/pki.log")"
expect_owner_only "$work/pki/ca.key"
victim "$work/victim.key"
ln -s "$work/victim.key" "$work/pki/node-z.key"
pki_status=0
bash "$src/scripts/node-pki.sh" "$work/pki" node-z=127.0.0.1 >"$work/pki.log" 2>&1 || pki_status=$?
[ "$pki_status" -ne 0 ] || fail "node-pki.sh wrote a key at a link: $(cat "$work/pki.log")"
grep -qF "$work/pki/node-z.key is a symbolic link" "$work/pki.log" || fail "no message for the linked key: $(cat "$work/pki.log")"
expect_victim "$work/victim.key" "node-pki.sh"
rm -f "$work/pki/node-z.key"
chmod 777 "$work/pki"
pki_status=0
bash "$src/scripts/node-pki.sh" "$work/pki" node-z=127.0.0.1 >"$work/pki.log" 2>&1 || pki_status=$?
chmod 700 "$work/pki"
[ "$pki_status" -ne 0 ] || fail "node-pki.sh wrote keys into a folder others may write to"
grep -qF "the certificate folder $work/pki is writable by others (mode 777)" "$work/pki.log" \
  || fail "no message for the open certificate folder: $(cat "$work/pki.log")"
[ ! -e "$work/pki/node-z.key" ] || fail "node-pki.sh made a key in a folder others may write to"
# So is one inside a folder others may write to, which they could swap for a folder of their own.
mkdir -m 777 "$work/open-folder"
pki_status=0
bash "$src/scripts/node-pki.sh" "$work/open-folder/pki" node-z=127.0.0.1 >"$work/pki.log" 2>&1 || pki_status=$?
[ "$pki_status" -ne 0 ] || fail "node-pki.sh wrote keys below a folder others may write to"
grep -qF "the certificate folder $work/open-folder/pki lies in $work/open-folder, which others may write to (mode 777)" \
  "$work/pki.log" || fail "no message for the open folder above the certificates: $(cat "$work/pki.log")"
[ ! -e "$work/open-folder/pki/node-z.key" ] || fail "node-pki.sh made a key below a folder others may write to"
rmdir "$work/open-folder"

# Below a folder whose default ACL names another account (with write, and with read only), the
# certificate folder node-pki.sh makes is 0700 and every key 0600, and that account's effective
# rights on them are none, whatever the umask: the ACL's entries stay, masked off.
acl_rights() {  # acl_rights PATH UID: what the ACL grants UID through the mask, as "rwx"
  getfacl -n -p -E --omit-header -- "$1" | awk -F: -v uid="$2" '
    $1 == "user" && $2 == uid { perms = $3 } $1 == "mask" { mask = $3 }
    END { if (perms == "") { print "---"; exit }
          if (mask == "") mask = "rwx"
          out = ""; for (i = 1; i <= 3; i++) out = out ((substr(perms, i, 1) != "-" && substr(mask, i, 1) != "-") ? substr(perms, i, 1) : "-")
          print out }'
}
if command -v setfacl >/dev/null && mkdir -m 700 "$work/acl-parent" && setfacl -d -m u:nobody:r-x "$work/acl-parent" 2>/dev/null
then
  for granted in rwx r-x; do
    rm -rf "$work/acl-parent"
    mkdir -m 700 "$work/acl-parent"
    setfacl -d -m "u:nobody:$granted" "$work/acl-parent"
    (umask 022 && exec bash "$src/scripts/node-pki.sh" "$work/acl-parent/pki" node-q=127.0.0.1) >"$work/pki.log" 2>&1 \
      || fail "node-pki.sh below a default ACL granting nobody $granted failed: $(cat "$work/pki.log")"
    expect_owner_only "$work/acl-parent/pki" "$work/acl-parent/pki/ca.key" "$work/acl-parent/pki/node-q.key"
    for f in "$work/acl-parent/pki" "$work/acl-parent/pki/ca.key" "$work/acl-parent/pki/node-q.key"; do
      [ "$(acl_rights "$f" 65534)" = --- ] \
        || fail "nobody keeps $(acl_rights "$f" 65534) on $f below a default ACL granting $granted: $(getfacl -p "$f")"
    done
  done
  rm -rf "$work/acl-parent"
else
  rm -rf "$work/acl-parent"
  echo "no ACLs here: node-pki.sh below a default ACL is not tried"
fi

# A run directory as an operator restores it: the database copied with cp under umask 022 (0644),
# the run directory 0755, and the node's private key, which the configuration names outside the
# run directory (relative to the configuration's folder), left 0644. The start makes each
# owner-only and says so, and the -wal and -shm the server makes then are owner-only too.
bash "$src/scripts/node-pki.sh" "$work/pki" node-local=127.0.0.1 >"$work/pki.log" 2>&1 \
  || fail "node-pki.sh failed: $(cat "$work/pki.log")"
cp "$KIVS_RUN_DIR/kivs.json" "$work/kivs.good.json"
jq --arg pki "$work/pki" --argjson port "$(free_port)" '.nodeAuth = {mode: "mtls", trustedCaPath: "\($pki)/ca.pem",
    clientCrlPath: "\($pki)/crl.pem", clientCertificatePath: "\($pki)/node-local.pem",
    clientPrivateKeyPath: "../pki/node-local.key", nodeListenerHost: "127.0.0.1", nodeListenerPort: $port,
    trustedProxyIps: ["127.0.0.1"], allowedPeers: ["node-y"], peerCertificateSubjects: {"node-y": "CN=node-y"}}' \
  "$work/kivs.good.json" >"$KIVS_RUN_DIR/kivs.json"
(umask 022 && sqlite3 "$KIVS_RUN_DIR/kivs.db" ".backup '$work/backup.db'")
rm -f "$KIVS_RUN_DIR/kivs.db" "$KIVS_RUN_DIR/kivs.db-wal" "$KIVS_RUN_DIR/kivs.db-shm"
(umask 022 && cp "$work/backup.db" "$KIVS_RUN_DIR/kivs.db")
chmod 755 "$KIVS_RUN_DIR"
chmod 644 "$work/pki/node-local.key"
[ "$(stat -c %a "$KIVS_RUN_DIR/kivs.db")" = 644 ] || fail "the restored database is not 0644 as cp leaves it"
(cd "$work" && umask 022 && exec bash "$src/scripts/run-node.sh") >"$work/node.log" 2>&1 &
node_pid=$!
wait_for_node "from a restored run directory"
for f in "$KIVS_RUN_DIR" "$KIVS_RUN_DIR/kivs.db" "$work/pki/node-local.key"; do
  grep -qF "run.sh: $f was open to others; it is owner-only now" "$work/node.log" \
    || fail "the start did not say it closed $f: $(cat "$work/node.log")"
done
# The key, named beside the configuration as "../pki/node-local.key", is named by its plain path, once.
[ "$(grep -c "node-local.key" "$work/node.log")" -eq 1 ] || fail "the node key is not named once: $(cat "$work/node.log")"
mapfile -t secrets < <(secret_files)
expect_owner_only "${secrets[@]}" "$work/pki/node-local.key"
[ -e "$KIVS_RUN_DIR/kivs.db-wal" ] || fail "the server keeps no -wal beside the database"
stop_node || fail "the node did not stop cleanly"

# Links planted at the names an earlier run.sh wrote its secrets under on their way into place
# (kivs.json.tmp, bootstrap-password.tmp) are neither written through nor chmodded: a new database
# has the bootstrap password and the configuration written again, under fresh names of their own.
# A link at clamd's log is replaced by a fresh log, and what it leads to is not made.
victim "$work/victim.config"
victim "$work/victim.password"
ln -s "$work/victim.config" "$KIVS_RUN_DIR/kivs.json.tmp"
ln -s "$work/victim.password" "$KIVS_RUN_DIR/bootstrap-password.tmp"
mv "$KIVS_RUN_DIR/log/clamd.log" "$work/clamd.log.aside"
ln -s "$work/made-through-log-link" "$KIVS_RUN_DIR/log/clamd.log"
# Names of the logs that are not regular files (a folder at a kept name, FIFOs at a kept and at a
# live name) are set aside by the rotation, and the start goes on.
rm -rf "$KIVS_RUN_DIR/log/clamd.log.5"
mkdir "$KIVS_RUN_DIR/log/clamd.log.5"
touch "$KIVS_RUN_DIR/log/clamd.log.5/kept"
rm -f "$KIVS_RUN_DIR/log/office-preview-worker.log.2" "$KIVS_RUN_DIR/nginx/runtime/access.log"
mkfifo "$KIVS_RUN_DIR/log/office-preview-worker.log.2" "$KIVS_RUN_DIR/nginx/runtime/access.log"
# The server's own log, which it writes in place: a FIFO there is moved aside by the server, and
# the start goes on.
rm -f "$KIVS_RUN_DIR/log/j5kivs-drogon.log"
mkfifo "$KIVS_RUN_DIR/log/j5kivs-drogon.log"
rm -f "$KIVS_RUN_DIR/kivs.db" "$KIVS_RUN_DIR/kivs.db-wal" "$KIVS_RUN_DIR/kivs.db-shm"
password_before=$(cat "$KIVS_RUN_DIR/bootstrap-password")
(cd "$work" && exec bash "$src/scripts/run-node.sh") >"$work/node.log" 2>&1 &
node_pid=$!
wait_for_node "with links planted at the old temporary names"
expect_victim "$work/victim.config" "the start"
expect_victim "$work/victim.password" "the start"
for planted in "kivs.json.tmp $work/victim.config" "bootstrap-password.tmp $work/victim.password"; do
  f=${planted%% *}
  [ -f "$KIVS_RUN_DIR/${f%.tmp}" ] && [ ! -L "$KIVS_RUN_DIR/${f%.tmp}" ] \
    || fail "${f%.tmp} is not a file of its own: $(ls -l "$KIVS_RUN_DIR/${f%.tmp}")"
  [ "$(readlink "$KIVS_RUN_DIR/$f")" = "${planted#* }" ] || fail "the link planted at $f was moved or replaced"
done
[ "$(cat "$KIVS_RUN_DIR/bootstrap-password")" != "$password_before" ] || fail "the new database's bootstrap password was not written"
for aside in "log/clamd.log.5 a directory" "log/office-preview-worker.log.2 a fifo" "nginx/runtime/access.log a fifo"; do
  name=$KIVS_RUN_DIR/${aside%% *}
  grep -qF "run.sh: $name was ${aside#* }, not a log of $(id -un)'s own; moved it aside to $name.aside." "$work/node.log" \
    || fail "${aside%% *} was not set aside: $(cat "$work/node.log")"
done
[ -f "$(echo "$KIVS_RUN_DIR"/log/clamd.log.5.aside.*/kept)" ] || fail "the folder set aside lost what it held"
[ -f "$KIVS_RUN_DIR/nginx/runtime/access.log" ] || fail "nginx's access log is not a file: $(ls -l "$KIVS_RUN_DIR/nginx/runtime")"
[ -p "$(echo "$KIVS_RUN_DIR"/log/j5kivs-drogon.log.moved-*)" ] && [ -f "$KIVS_RUN_DIR/log/j5kivs-drogon.log" ] \
  || fail "the server's log was not made afresh beside the FIFO moved aside: $(ls -l "$KIVS_RUN_DIR/log")"
rm -rf "$KIVS_RUN_DIR"/log/*.aside.* "$KIVS_RUN_DIR"/nginx/runtime/*.aside.* "$KIVS_RUN_DIR"/log/j5kivs-drogon.log.moved-*
[ ! -e "$work/made-through-log-link" ] || fail "clamd's log was opened through a link at its name"
[ -f "$KIVS_RUN_DIR/log/clamd.log" ] && [ ! -L "$KIVS_RUN_DIR/log/clamd.log" ] \
  || fail "clamd's log is not a file of its own: $(ls -l "$KIVS_RUN_DIR/log/clamd.log")"
rm -f "$work/clamd.log.aside"
[ "$(jq -r '.auth.sessionPepper' "$KIVS_RUN_DIR/kivs.json")" != null ] || fail "the configuration lost its peppers"
mapfile -t secrets < <(secret_files)
expect_owner_only "${secrets[@]}"
stop_node || fail "the node did not stop cleanly"
rm -f "$KIVS_RUN_DIR/kivs.json.tmp" "$KIVS_RUN_DIR/bootstrap-password.tmp"

# A start refuses, with a message naming it, a file of secrets that is a link (the link and its
# target left as they were), a configuration that is no regular file, and a run directory others
# may write to or another account owns, before it writes anything in it.
# A start that refuses what the configuration names has taken the run directory's lock first (and
# written its pid into it), and nothing else.
run_listing() {
  if [ -n "$locked" ]; then
    find "$KIVS_RUN_DIR" ! -name run.lock -printf '%p %i %s %T@ %m %l\n' | sort
  else
    find "$KIVS_RUN_DIR" -printf '%p %i %s %T@ %m %l\n' | sort
    cat "$KIVS_RUN_DIR/run.lock"
  fi
}
# A refusal says how to make the thing safe, never to remove what may hold a database, a key or a
# configuration.
expect_no_removal_advice() {  # expect_no_removal_advice LOG WHAT
  if grep -iE "remove it|delete|rm -" "$1"; then fail "$2: the message advises removing: $(cat "$1")"; fi
}
refusal_cases=(master-key bootstrap-password database node-key run-writable config-fifo config-linked lock-linked)
# Another account's files and folders, and a group with another member, need root to be made here.
[ "$(id -u)" != 0 ] || refusal_cases+=(run-foreign database-foreign run-group-shared log-folder-foreign
  master-key-folder-foreign database-folder-foreign data-root-foreign archive-root-foreign)
cp "$KIVS_RUN_DIR/kivs.json" "$work/kivs.loop.json"
untouched_state() {  # each untouched file as it is, and what the foreign folder holds
  [ ${#untouched[@]} -eq 0 ] || stat -c '%n %s %Y %a' "${untouched[@]}"
  [ ! -d "$work/foreign-folder" ] || ls -A "$work/foreign-folder"
}
for refusal in "${refusal_cases[@]}"; do
  # The server reads the node's key when it checks the configuration, before the start looks at
  # its modes: a link to another account's key, which it accepts, is what the start must refuse.
  victim_text=$victim_default
  [ "$refusal" != node-key ] || victim_text=$(cat "$work/pki/node-local.key")
  victim "$work/victim" "$victim_text"
  linked=
  start_env=()
  # What must stay untouched outside the run directory (a file's mode and content).
  locked=
  untouched=()
  case $refusal in
    master-key) linked=$KIVS_RUN_DIR/master.key ;;
    bootstrap-password) linked=$KIVS_RUN_DIR/bootstrap-password ;;
    database) linked=$KIVS_RUN_DIR/kivs.db ;;
    node-key) linked=$work/pki/node-local.key; locked=1 ;;
    run-writable) chmod 777 "$KIVS_RUN_DIR"; expected="the run directory $KIVS_RUN_DIR is writable by others (mode 777)" ;;
    # Group nogroup is not this account's primary group, and another account (nobody) holds it.
    run-group-shared)
      chgrp nogroup "$KIVS_RUN_DIR"; chmod 770 "$KIVS_RUN_DIR"
      expected="the run directory $KIVS_RUN_DIR is writable by its group nogroup (mode 770), which is not $(id -un)'s own group" ;;
    # A log folder another account made, with links it planted at the logs' names: the start
    # neither writes through them nor creates what they lead to.
    log-folder-foreign)
      mkdir -m 755 "$work/shared-logs"; mkdir -m 777 "$work/shared-logs/log"
      ln -s "$work/made-through-link" "$work/shared-logs/log/clamd.log"
      ln -s "$work/victim" "$work/shared-logs/log/office-preview-worker.log"
      chown -h -R 65534:65534 "$work/shared-logs"
      start_env=("J5KIV_LOG_DIR=$work/shared-logs/log")
      expected="the log folder $work/shared-logs/log belongs to another account, nobody" ;;
    # A secret the configuration names in a folder of another account's, the key as the database.
    master-key-folder-foreign | database-folder-foreign)
      mkdir -m 755 "$work/foreign-folder"
      locked=1
      if [ "$refusal" = master-key-folder-foreign ]; then
        head -c 32 /dev/urandom >"$work/foreign-folder/master.key"
        jq --arg key "$work/foreign-folder/master.key" '.crypto.masterKeyPath = $key' "$work/kivs.loop.json" >"$work/kivs.json"
        expected="the master key $work/foreign-folder/master.key lies in $work/foreign-folder, which belongs to another account, nobody"
        untouched=("$work/foreign-folder/master.key")
      else
        cp "$KIVS_RUN_DIR/kivs.db" "$work/foreign-folder/kivs.db"
        jq --arg db "$work/foreign-folder/kivs.db" '.dbPath = $db' "$work/kivs.loop.json" >"$work/kivs.json"
        expected="the database $work/foreign-folder/kivs.db lies in $work/foreign-folder, which belongs to another account, nobody"
        untouched=("$work/foreign-folder/kivs.db")
      fi
      chmod 644 "${untouched[@]}"
      chown -R 65534:65534 "$work/foreign-folder"
      cat "$work/kivs.json" >"$KIVS_RUN_DIR/kivs.json" ;;
    # A data root (not there yet) and an archive root outside the run directory, where another
    # account would choose where nginx and the server write.
    data-root-foreign | archive-root-foreign)
      mkdir -m 755 "$work/foreign-folder"
      locked=1
      if [ "$refusal" = data-root-foreign ]; then
        jq --arg root "$work/foreign-folder/data" '.dataRoot = $root' "$work/kivs.loop.json" >"$work/kivs.json"
        expected="the data root $work/foreign-folder/data lies in $work/foreign-folder, which belongs to another account, nobody"
      else
        jq --arg root "$work/foreign-folder" '.archive.rootDir = $root' "$work/kivs.loop.json" >"$work/kivs.json"
        expected="the archive root $work/foreign-folder belongs to another account, nobody"
      fi
      chown -R 65534:65534 "$work/foreign-folder"
      cat "$work/kivs.json" >"$KIVS_RUN_DIR/kivs.json" ;;
    run-foreign) chown 65534 "$KIVS_RUN_DIR"; expected="the run directory $KIVS_RUN_DIR belongs to another account, nobody" ;;
    database-foreign) chown 65534 "$KIVS_RUN_DIR/kivs.db"; expected="$KIVS_RUN_DIR/kivs.db belongs to another account, nobody" ;;
    # A second name made for the configuration reads every secret written into it.
    config-linked) ln "$KIVS_RUN_DIR/kivs.json" "$work/second-name"; expected="$KIVS_RUN_DIR/kivs.json has 2 links; copy it" ;;
    # The pid goes into the lock through the descriptor it was opened with: never into a file
    # another name leads to.
    lock-linked)
      mv "$KIVS_RUN_DIR/run.lock" "$work/lock-aside"
      ln "$work/victim" "$KIVS_RUN_DIR/run.lock"
      expected="$KIVS_RUN_DIR/run.lock is not a file of $(id -un)'s own with one link"
      ;;
    config-fifo)
      mv "$KIVS_RUN_DIR/kivs.json" "$work/config-aside"
      mkfifo -m 600 "$KIVS_RUN_DIR/kivs.json"
      expected="$KIVS_RUN_DIR/kivs.json is not a regular file"
      ;;
  esac
  if [ -n "$linked" ]; then
    [ ! -e "$linked" ] || mv "$linked" "$work/set-aside"
    ln -s "$work/victim" "$linked"
    expected="$linked is a symbolic link"
  fi
  # Refused before the start writes anything in the run directory.
  listing_before=$(run_listing)
  untouched_before=$(untouched_state)
  refusal_status=0
  (cd "$work" && exec env ${start_env[@]+"${start_env[@]}"} timeout 90 bash "$src/scripts/run-node.sh") \
    >"$work/refusal.log" 2>&1 || refusal_status=$?
  [ "$refusal_status" -ne 0 ] && [ "$refusal_status" -ne 124 ] \
    || fail "$refusal: the start went on (status $refusal_status): $(cat "$work/refusal.log")"
  grep -qF "run.sh: $expected" "$work/refusal.log" || fail "$refusal: no message naming it: $(cat "$work/refusal.log")"
  expect_victim "$work/victim" "$refusal: the refused start" "$victim_text"
  [ ! -e "$work/made-through-link" ] || fail "$refusal: the start created a file through a planted link"
  [ "$(untouched_state)" = "$untouched_before" ] || fail "$refusal: the refused start changed $work/foreign-folder: $(ls -la "$work/foreign-folder")"
  case $refusal in
    run-group-shared)
      grep -qF "chmod g-w $KIVS_RUN_DIR" "$work/refusal.log" \
        || fail "$refusal: the message does not name the remedy: $(cat "$work/refusal.log")" ;;
  esac
  # A link or a lock holds nothing of the node's: removing one may well be the remedy.
  [ -n "$linked" ] || [ "$refusal" = lock-linked ] || expect_no_removal_advice "$work/refusal.log" "$refusal"
  # Whatever is refused, and when: the run directory is as it was (the server checks the
  # configuration with a log of its own).
  [ "$(run_listing)" = "$listing_before" ] || fail "$refusal: the refused start changed the run directory:
$(diff <(printf '%s\n' "$listing_before") <(run_listing) || true)"
  if [ -n "$linked" ]; then
    [ "$(readlink "$linked")" = "$work/victim" ] || fail "$refusal: the link was replaced"
    rm -f "$linked"
    [ ! -e "$work/set-aside" ] || mv "$work/set-aside" "$linked"
  fi
  if [ "$refusal" = config-fifo ]; then
    [ -p "$KIVS_RUN_DIR/kivs.json" ] || fail "$refusal: the FIFO was replaced"
    rm -f "$KIVS_RUN_DIR/kivs.json"
    mv "$work/config-aside" "$KIVS_RUN_DIR/kivs.json"
  fi
  case $refusal in
    database-foreign) chown "$(id -u)" "$KIVS_RUN_DIR/kivs.db" ;;
    run-group-shared) chgrp "$(id -g)" "$KIVS_RUN_DIR" ;;
    log-folder-foreign) rm -rf "$work/shared-logs" ;;
    master-key-folder-foreign | database-folder-foreign | data-root-foreign | archive-root-foreign)
      rm -rf "$work/foreign-folder"
      cat "$work/kivs.loop.json" >"$KIVS_RUN_DIR/kivs.json" ;;
    config-linked) rm -f "$work/second-name" ;;
    lock-linked) rm -f "$KIVS_RUN_DIR/run.lock"; mv "$work/lock-aside" "$KIVS_RUN_DIR/run.lock" ;;
  esac
  chmod 700 "$KIVS_RUN_DIR"
  chown "$(id -u)" "$KIVS_RUN_DIR"
  bash "$src/scripts/run-node.sh" --check || fail "$refusal: the refused start left the run directory held"
done
cat "$work/kivs.good.json" >"$KIVS_RUN_DIR/kivs.json"

# A start given a log folder it refuses makes nothing, not even the run directory it was given (nor
# the folder above that).
mkdir -m 777 "$work/open-logs"
log_status=0
(KIVS_RUN_DIR=$work/never-made/run J5KIV_LOG_DIR=$work/open-logs/log exec timeout 90 bash "$src/scripts/run-node.sh") \
  >"$work/refusal.log" 2>&1 || log_status=$?
[ "$log_status" -ne 0 ] && [ "$log_status" -ne 124 ] || fail "a refused log folder was used: $(cat "$work/refusal.log")"
grep -qF "run.sh: the log folder $work/open-logs/log lies in $work/open-logs, which others may write to (mode 777)" \
  "$work/refusal.log" || fail "no message naming the log folder: $(cat "$work/refusal.log")"
[ ! -e "$work/never-made" ] || fail "the start refused for its log folder made $(find "$work/never-made")"
[ -z "$(ls -A "$work/open-logs")" ] || fail "the start made the refused log folder"
rmdir "$work/open-logs"

# A run directory restored without the node's TLS files its configuration names (kept beside it, in
# a folder not restored): every missing file is named, with the folder to restore, before anything
# is made or changed there (the lock aside).
lost=$work/pki-restore
mkdir -m 700 "$lost" "$lost/run"
cp "$KIVS_RUN_DIR/kivs.db" "$lost/run/kivs.db"
jq '.nodeAuth = {mode: "mtls", trustedCaPath: "../pki/ca.pem", clientCrlPath: "../pki/crl.pem",
    clientCertificatePath: "../pki/node-local.pem", clientPrivateKeyPath: "../pki/node-local.key",
    nodeListenerHost: "127.0.0.1", trustedProxyIps: ["127.0.0.1"]}' "$work/kivs.good.json" >"$lost/run/kivs.json"
chmod 600 "$lost/run/kivs.json" "$lost/run/kivs.db"
chmod 755 "$lost/run"
# Folders by their entries, whose times the new lock changes.
lost_listing() { find "$lost" \( -type d -printf '%p %i %m\n' \) -o \( ! -name run.lock -printf '%p %i %s %T@ %m\n' \) | sort; }
lost_before=$(lost_listing)
lost_status=0
(KIVS_RUN_DIR=$lost/run exec timeout 90 bash "$src/scripts/run-node.sh") >"$work/lost.log" 2>&1 || lost_status=$?
[ "$lost_status" -ne 0 ] && [ "$lost_status" -ne 124 ] || fail "a restore without its TLS files started: $(cat "$work/lost.log")"
grep -qF "run.sh: $lost/run/kivs.json names node TLS files that are not there: trustedCaPath $lost/pki/ca.pem, clientCrlPath $lost/pki/crl.pem, clientCertificatePath $lost/pki/node-local.pem, clientPrivateKeyPath $lost/pki/node-local.key; restore the folder that held them with the run directory: $lost/pki (beside the run directory)" \
  "$work/lost.log" || fail "the missing TLS files are not named with their folder: $(cat "$work/lost.log")"
lost_after=$(lost_listing)
[ "$lost_after" = "$lost_before" ] || fail "the refused restore changed $lost:
$(diff <(printf "%s\n" "$lost_before") <(printf "%s\n" "$lost_after") || true)"
rm -rf "$lost"

# A backup restored into another folder while the run directory it was taken from is still there,
# started from yet another working directory: the restored node uses its own database and data
# root. An older configuration naming the first run directory's absolute paths is used as it
# stands, and the start names each such path in a warning.
restored=$work/restored/run
for restore in relative absolute; do
  rm -rf "$work/restored"
  mkdir -m 700 "$work/restored"
  (umask 077 && tar -C "$work" -cf - --exclude run/run.lock --exclude run/kivs.db.lock \
    --exclude run/clamav --exclude run/nginx --exclude run/preview-spool run | tar -C "$work/restored" -xpf -)
  case $restore in
    relative) filter='.dataRoot = "data"'; uses=$restored; other=$KIVS_RUN_DIR ;;
    absolute) filter='.dataRoot = "\($old)/data" | .dbPath = "\($old)/kivs.db"'; uses=$KIVS_RUN_DIR; other=$restored ;;
  esac
  jq --arg old "$KIVS_RUN_DIR" "$filter | del(.transfer.chunkSzie)" "$work/kivs.good.json" >"$work/kivs.json"
  cat "$work/kivs.json" >"$restored/kivs.json"
  # The logs go to a folder outside the run directory, which the start makes as it makes one.
  (cd / && KIVS_RUN_DIR=$restored J5KIV_LOG_DIR=$work/restored/logs exec bash "$src/scripts/run-node.sh") >"$work/node.log" 2>&1 &
  node_pid=$!
  wait_for_node "restored into another folder ($restore paths)" "$restored"
  [ -f "$work/restored/logs/clamd.log" ] && [ -f "$work/restored/logs/j5kivs-drogon.log" ] \
    || fail "$restore: the logs are not in J5KIV_LOG_DIR: $(ls -la "$work/restored/logs")"
  expect_owner_only "$work/restored/logs"
  # The server holds its database's lock while it runs.
  flock -n "$uses/kivs.db.lock" true && fail "$restore: the restored node does not use the database in $uses"
  flock -n "$other/kivs.db.lock" true || fail "$restore: the restored node uses the database in $other"
  grep -qF "alias \"$uses/data" "$restored/nginx/conf/nginx.conf" || fail "$restore: nginx does not serve from $uses/data"
  warnings=$(grep -c "^run.sh: warning: " "$work/node.log" || true)
  case $restore in
    relative) [ "$warnings" -eq 0 ] || fail "$restore: warnings for paths inside the run directory: $(cat "$work/node.log")" ;;
    absolute)
      for key in "dataRoot $KIVS_RUN_DIR/data" "dbPath $KIVS_RUN_DIR/kivs.db"; do
        grep -qxF "run.sh: warning: $key lies outside the run directory $restored; this node uses it there" "$work/node.log" \
          || fail "$restore: no warning naming $key: $(cat "$work/node.log")"
      done ;;
  esac
  stop_node || fail "the restored node did not stop cleanly"
done
rm -rf "$work/restored"

# A backup restored without its configuration: a fresh configuration would have fresh peppers, and
# no password or session of the database would hold. A run directory holding a database (or its
# -wal) or a master key but no kivs.json is refused in every mode that would write a
# configuration, with a message saying why, before anything is written.
bare=$work/bare-restore
for restore in "kivs.db start" "kivs.db-wal --configure" "master.key --build"; do
  held=${restore%% *}
  restore_mode=${restore#* }
  [ "$restore_mode" != start ] || restore_mode=
  rm -rf "$bare"
  mkdir -m 700 "$bare"
  case $held in
    master.key) head -c 32 /dev/urandom >"$bare/master.key" ;;
    *) cp "$KIVS_RUN_DIR/kivs.db" "$bare/$held" ;;
  esac
  chmod 600 "$bare/$held"
  bare_before=$(find "$bare" -printf '%p %i %s %T@ %m\n' | sort)
  bare_status=0
  (cd "$work" && KIVS_RUN_DIR=$bare exec timeout 90 bash "$src/scripts/run-node.sh" $restore_mode) >"$work/bare.log" 2>&1 \
    || bare_status=$?
  [ "$bare_status" -ne 0 ] && [ "$bare_status" -ne 124 ] \
    || fail "$restore: a run directory without its configuration was started (status $bare_status): $(cat "$work/bare.log")"
  # The message names the file found and why the configuration must come with it.
  case $held in
    master.key) why="a master key is restored with the configuration (and the database) of the node it belongs to" ;;
    *) why="the configuration the database was made with holds its peppers" ;;
  esac
  grep -qF "run.sh: $bare holds $held but no configuration (kivs.json); $why" \
    "$work/bare.log" || fail "$restore: no message saying the configuration must be restored: $(cat "$work/bare.log")"
  expect_no_removal_advice "$work/bare.log" "$restore"
  [ "$(find "$bare" -printf '%p %i %s %T@ %m\n' | sort)" = "$bare_before" ] \
    || fail "$restore: the refused start wrote into $bare: $(ls -la "$bare")"
done
rm -rf "$bare"

# Where the run directory may be, one rule for every folder: it and every folder above it can be
# changed by no account but this one and root. Group write counts as this account's own when the
# group has no other member (a group of one, as umask 002 is used with: group root here, if it
# has no other member), an ACL by what its entries grant through the mask, and in a shared sticky
# folder (/tmp) this account's own folder is taken on every start, whoever's start made it, but
# not another account's nor a link. A refused one is not made, a link is not followed into a
# folder of this account's, and no refusal advises removing anything. `--configure` makes the run
# directory and its configuration, and stops; an accepted place is accepted again.
places=$work/places
private_group=$(id -g)
# The account's primary group is one of its own when no other account names it or has it first.
if [ -n "$(getent group "$private_group" | cut -d: -f4 | tr ',' '\n' | grep -vx "$(id -un)")" ] \
  || getent passwd | awk -F: -v g="$private_group" -v me="$(id -u)" '$4 == g && $3 != me' | grep -q .; then
  private_group=
fi
acl=1
mkdir -p "$places" && setfacl -m "u:$(id -un):rwx" "$places" 2>/dev/null || acl=
rm -rf "$places"
location_cases=(parent-open ancestor-open sticky-fresh sticky-existing)
[ -z "$private_group" ] || location_cases+=(private-group own-private-group)
[ -z "$acl" ] || location_cases+=(acl-write acl-own-write)
[ -z "$acl" ] || [ -z "$private_group" ] || location_cases+=(acl-read)
[ "$(id -u)" != 0 ] || location_cases+=(parent-foreign shared-group unnamed-group sticky-shared-group sticky-foreign sticky-planted-link)
# A group id the group file does not name.
unnamed_gid=4242
while getent group "$unnamed_gid" >/dev/null; do unnamed_gid=$((unnamed_gid + 1)); done
[ "$(id -u)" != 0 ] || [ -z "$acl" ] || location_cases+=(acl-group-write)
for place in "${location_cases[@]}"; do
  rm -rf "$places"
  mkdir -p "$places/target"
  at=$places/p/run
  expected=
  # made: the run directory is there before the start (it is then left there when refused).
  made=
  case $place in
    parent-open) mkdir -m 777 "$places/p"; expected="lies in $places/p, which others may write to (mode 777)" ;;
    ancestor-open)
      mkdir -m 777 "$places/p"; mkdir -m 700 "$places/p/sub"; at=$places/p/sub/run
      expected="lies in $places/p, which others may write to (mode 777)" ;;
    private-group) mkdir -m 775 "$places/p"; chgrp "$private_group" "$places/p" ;;
    # The run directory itself writable by a group of one: taken, and made owner-only.
    own-private-group) mkdir -m 755 "$places/p"; mkdir -m 770 "$at"; chgrp "$private_group" "$at"; made=1 ;;
    # Group nogroup is nobody's primary group.
    shared-group)
      mkdir -m 775 "$places/p"; chgrp nogroup "$places/p"
      expected="lies in $places/p, which its group nogroup may write to (mode 775), and that group is not $(id -un)'s own" ;;
    # A group with no entry at all, and so no member the group file names: still not this
    # account's primary group, which a process of another account may hold as a supplementary one.
    unnamed-group)
      mkdir -m 775 "$places/p"; chgrp "$unnamed_gid" "$places/p"
      expected="lies in $places/p, which its group $unnamed_gid may write to (mode 775), and that group is not $(id -un)'s own" ;;
    sticky-fresh) mkdir -m 1777 "$places/p" ;;
    sticky-existing) mkdir -m 1777 "$places/p"; mkdir -m 700 "$at"; made=1 ;;
    # In a sticky folder the group's write is no more than everyone's, as /tmp's is.
    sticky-shared-group) mkdir -m 1777 "$places/p"; chgrp nogroup "$places/p"; mkdir -m 700 "$at"; made=1 ;;
    sticky-foreign)
      mkdir -m 1777 "$places/p"; mkdir -m 700 "$at"; chown 65534:65534 "$at"; made=1
      expected="the run directory $at belongs to another account, nobody" ;;
    sticky-planted-link)
      mkdir -m 1777 "$places/p"
      ln -s "$places/target" "$at"; chown -h 65534:65534 "$at"; made=1
      expected="lies in $places/p, which others may write to (sticky, mode 1777), and $at is a symbolic link there" ;;
    parent-foreign)
      mkdir -m 755 "$places/p"; chown 65534 "$places/p"
      expected="lies in $places/p, which belongs to another account, nobody" ;;
    # The mode shows the mask as the group bits: 775 for each of these.
    acl-write)
      mkdir -m 755 "$places/p"; setfacl -m u:nobody:rwx "$places/p"
      expected="lies in $places/p, which nobody may write to through its ACL (user:nobody:rwx)" ;;
    acl-group-write)
      mkdir -m 755 "$places/p"; setfacl -m g:nogroup:rwx "$places/p"
      expected="lies in $places/p, which group nogroup may write to through its ACL (group:nogroup:rwx)" ;;
    acl-own-write) mkdir -m 755 "$places/p"; setfacl -m "u:$(id -un):rwx" "$places/p" ;;
    acl-read) mkdir -m 775 "$places/p"; chgrp "$private_group" "$places/p"; setfacl -m u:nobody:r-x "$places/p" ;;
  esac
  place_status=0
  KIVS_RUN_DIR=$at bash "$src/scripts/run-node.sh" --configure >"$work/place.log" 2>&1 || place_status=$?
  if [ -z "$expected" ]; then
    [ "$place_status" -eq 0 ] || fail "$place: refused: $(cat "$work/place.log")"
    expect_owner_only "$at" "$at/kivs.json"
    # And on the next start, which did not make it.
    KIVS_RUN_DIR=$at bash "$src/scripts/run-node.sh" --configure >"$work/place.log" 2>&1 \
      || fail "$place: refused on a later start: $(cat "$work/place.log")"
  else
    [ "$place_status" -ne 0 ] || fail "$place: a run directory was used at $at: $(cat "$work/place.log")"
    grep -qF "run.sh: the run directory " "$work/place.log" && grep -qF "$expected" "$work/place.log" \
      || fail "$place: no message naming the folder: $(cat "$work/place.log")"
    expect_no_removal_advice "$work/place.log" "$place"
    [ -z "$(ls -A "$places/target")" ] || fail "$place: the start wrote into the folder a link led to"
    [ -n "$made" ] || [ ! -e "$at" ] || fail "$place: the refused start made $at"
    [ -z "$made" ] || [ -L "$at" ] || [ -z "$(ls -A "$at")" ] || fail "$place: the refused start wrote into $at"
  fi
  case $place in
    shared-group | unnamed-group)
      grep -qF "chmod g-w $places/p" "$work/place.log" \
        || fail "$place: the message does not name the remedy: $(cat "$work/place.log")" ;;
  esac
done
rm -rf "$places"
# Directly in /tmp itself (mode 1777, group root, whose only member is root) for an account other
# than root, here nobody: taken on the start that makes the run directory and on the next.
if [ "$(id -u)" = 0 ] && (cd / && setpriv --reuid=65534 --regid=65534 --clear-groups test -r "$src/scripts/run-node.sh"); then
  tmp_run=$(mktemp -u /tmp/kivs-run-node-other.XXXXXX)
  for start in first next; do
    (cd / && KIVS_RUN_DIR=$tmp_run exec setpriv --reuid=65534 --regid=65534 --clear-groups \
      bash "$src/scripts/run-node.sh" --configure) >"$work/place.log" 2>&1 \
      || { rm -rf "$tmp_run"; fail "nobody's run directory in /tmp was refused on the $start start: $(cat "$work/place.log")"; }
  done
  [ "$(stat -c %U "$tmp_run/kivs.json")" = nobody ] || fail "the run directory in /tmp is not nobody's: $(ls -la "$tmp_run")"
  # /tmp itself as the run directory or the log folder: root's, shared by every account. The
  # refusal names its owner and advises a folder of nobody's own, never taking /tmp over.
  for given in "KIVS_RUN_DIR=/tmp the run directory" "J5KIV_LOG_DIR=/tmp the log folder"; do
    place_status=0
    (cd / && exec env KIVS_RUN_DIR="$tmp_run" "${given%% *}" setpriv --reuid=65534 --regid=65534 --clear-groups \
      bash "$src/scripts/run-node.sh") >"$work/place.log" 2>&1 || place_status=$?
    [ "$place_status" -ne 0 ] || { rm -rf "$tmp_run"; fail "${given%% *} was taken: $(cat "$work/place.log")"; }
    grep -qF "run.sh: ${given#* } /tmp belongs to another account, root; name a folder of nobody's own instead, for instance a new one inside it (/tmp/nobody)" \
      "$work/place.log" || { rm -rf "$tmp_run"; fail "${given%% *}: no advice of a folder of nobody's own: $(cat "$work/place.log")"; }
    if grep -q chown "$work/place.log"; then rm -rf "$tmp_run"; fail "${given%% *}: the refusal advises a chown: $(cat "$work/place.log")"; fi
  done
  rm -rf "$tmp_run"
fi

# run.sh takes the run directory before it installs or builds: a second run.sh started while the
# first builds refuses at once and builds nothing. Here in a copy of the scripts whose installer
# and build stand in for the real ones: the build says it began and waits to be let go, then fails,
# and the first start removes the run directory it made.
tree=$work/tree
mkdir -p "$tree/scripts"
cp "$src/scripts/run.sh" "$src/scripts/run-node.sh" "$src/scripts/secret-files.sh" "$tree/scripts/"
printf '#!/usr/bin/env bash\nexit 0\n' >"$tree/scripts/install-deps.sh"
cat >"$tree/scripts/build.sh" <<'STUB'
#!/usr/bin/env bash
echo begun >>"$KIVS_STUB_DIR/builds"
until [ -e "$KIVS_STUB_DIR/release" ]; do sleep 0.05; done
exit 1
STUB
chmod +x "$tree/scripts/"*.sh
export KIVS_STUB_DIR=$work/stub
mkdir -p "$KIVS_STUB_DIR"
(KIVS_RUN_DIR=$tree/run KIVS_BUILD_DIR=$tree/build exec bash "$tree/scripts/run.sh") >"$work/build-first.log" 2>&1 &
first_pid=$!
for _ in $(seq 1 600); do [ -s "$KIVS_STUB_DIR/builds" ] && break; sleep 0.1; done
[ -s "$KIVS_STUB_DIR/builds" ] || fail "the first run.sh did not begin its build: $(cat "$work/build-first.log")"
second_status=0
KIVS_RUN_DIR=$tree/run KIVS_BUILD_DIR=$tree/build bash "$tree/scripts/run.sh" >"$work/build-second.log" 2>&1 \
  || second_status=$?
[ "$second_status" -ne 0 ] || fail "a second run.sh went on while the first built"
grep -q "already running from $tree/run" "$work/build-second.log" \
  || fail "the second run.sh gave no refusal: $(cat "$work/build-second.log")"
[ "$(wc -l <"$KIVS_STUB_DIR/builds")" -eq 1 ] || fail "the second run.sh built too"
touch "$KIVS_STUB_DIR/release"
first_status=0
wait "$first_pid" || first_status=$?
[ "$first_status" -ne 0 ] || fail "a failed build did not fail the start"
[ ! -e "$tree/run" ] || fail "the start whose build failed left its run directory"
