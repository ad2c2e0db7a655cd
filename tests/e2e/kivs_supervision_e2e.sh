#!/usr/bin/env bash
# Three nodes of a supervision hierarchy, started as an operator starts them (certificates from
# scripts/node-pki.sh, configurations from scripts/run-node.sh --configure, each node behind its
# nginx with node mTLS): a regulator "reg", a park "park" and an enterprise "ent" that names the
# park as its only parent. One set of started nodes serves every case: a readdressing of a peer
# refused with nothing changed, the park's sync of a busy enterprise recorded as partial and
# caught up pass by pass, the regulator's automatic sync of the park (enterprise rows two hops
# down), a pull by a node that is no parent refused by the enterprise and by the park (each names
# its parent at start-up), the diagnostics' readiness flags, and the regulator's search.
# The enterprise's transfer tasks and the supervisors' role grants are written into the nodes'
# databases; everything else goes through the HTTP API, nginx and node mTLS.
# Arguments: the source tree and the build directory. Exit 77 (skipped) without nginx or clamd.
set -euo pipefail
src=$1
build=$2
command -v sqlite3 >/dev/null 2>&1 || { echo "SKIP: sqlite3 is not installed"; exit 77; }
source "$src/tests/e2e/kivs_nodes_support.sh"

pid_reg= pid_park= pid_ent=
for n in REG PARK ENT; do
  printf -v "${n}_PORT" '%s' "$(free_port)"
  printf -v "${n}_SERVER" '%s' "$(free_port)"
  printf -v "${n}_NODE" '%s' "$(free_port)"
done
cd "$walk"

PKI=$(bash scripts/node-pki.sh pki reg=127.0.0.1 park=127.0.0.1 ent=127.0.0.1)
pki_value() {  # pki_value NODE subject|fingerprint
  echo "$PKI" | awk -v node="$1" -v key="$2=" '$1 == node {
    for (i = 2; i <= NF; i++) if (index($i, key) == 1) print substr($i, length(key) + 1) }'
}
node_port() { case $1 in reg) echo "$REG_NODE" ;; park) echo "$PARK_NODE" ;; ent) echo "$ENT_NODE" ;; esac; }
# configure SELF SUPERVISION_JSON: node mTLS with the two other nodes as trusted, pinned peers.
configure() {
  local self=$1 peers=() p
  for p in reg park ent; do [ "$p" = "$self" ] || peers+=("$p"); done
  local server_var=${self^^}_SERVER
  KIVS_RUN_DIR=$walk/run-$self KIVS_NODE_ID=$self KIVS_SERVER_PORT=${!server_var} bash scripts/run-node.sh --configure >/dev/null
  local peer_json='[]' subjects='{}'
  for p in "${peers[@]}"; do
    peer_json=$(jq --arg id "$p" --argjson port "$(node_port "$p")" --arg fp "$(pki_value "$p" fingerprint)" \
      '. + [{nodeId: $id, apiBase: "https://127.0.0.1:\($port)", fileBase: "https://127.0.0.1:\($port)",
             tlsPeerName: "127.0.0.1", certFingerprint: $fp, enabled: true}]' <<<"$peer_json")
    subjects=$(jq --arg id "$p" --arg s "$(pki_value "$p" subject)" '. + {($id): $s}' <<<"$subjects")
  done
  jq --arg self "$self" --argjson port "$(node_port "$self")" --argjson peers "$peer_json" \
    --argjson subjects "$subjects" --argjson supervision "$2" '
    .nodeAuth = {mode: "mtls", trustedCaPath: "../pki/ca.pem", clientCrlPath: "../pki/crl.pem",
      clientCertificatePath: "../pki/\($self).pem", clientPrivateKeyPath: "../pki/\($self).key",
      nodeListenerHost: "127.0.0.1", nodeListenerPort: $port, trustedProxyIps: ["127.0.0.1"],
      allowedPeers: ($subjects | keys), peerCertificateSubjects: $subjects}
    | .peers = $peers | .supervision = $supervision' "run-$self/kivs.json" >"run-$self/kivs.json.new"
  mv "run-$self/kivs.json.new" "run-$self/kivs.json"
}
configure reg '{"role": "regulator", "sync": {"enabled": true, "intervalSeconds": 1}}'
configure park '{"role": "park", "sync": {"enabled": false, "pageRow": 2, "maxPages": 1}, "parentNodeIds": ["reg"]}'
configure ent '{"role": "enterprise", "parentNodeIds": ["park"]}'

start_node reg pid_reg "$REG_PORT" "$REG_SERVER"
start_node park pid_park "$PARK_PORT" "$PARK_SERVER"
start_node ent pid_ent "$ENT_PORT" "$ENT_SERVER"
wait_ready "$pid_reg" "$REG_PORT"
wait_ready "$pid_park" "$PARK_PORT"
wait_ready "$pid_ent" "$ENT_PORT"

REG=http://127.0.0.1:$REG_PORT PARK=http://127.0.0.1:$PARK_PORT ENT=http://127.0.0.1:$ENT_PORT
db() { sqlite3 -cmd ".timeout 10000" "run-$1/kivs.db" "$2"; }
post() {  # post NODE_URL PATH TOKEN JSON: the answer, then its HTTP status on a line of its own
  curl -s -w '\n%{http_code}' "$1$2" -H "Authorization: Bearer $3" -H 'Content-Type: application/json' -d "$4"
}
answer() { post "$@" | sed '$d'; }
login() {  # login NODE_URL USER PASSWORD
  curl -s "$1/api/public/v2/identity-session/sessions/login" -H 'Content-Type: application/json' \
    -d "{\"username\":\"$2\",\"passwd\":\"$3\"}" | jq -r .data.token
}
expect() {  # expect WHAT ACTUAL WANTED
  [ "$2" = "$3" ] || fail "$1: got '$2', wanted '$3'"
}

# A supervisor on the regulator and on the park: a user of the node's tenant whose tenant role
# holds the two supervision permissions (platform-scoped keys, granted by the operator).
supervisor() {  # supervisor NODE NODE_URL: prints the supervisor's token
  local admin
  admin=$(login "$2" admin "$(cat "run-$1/bootstrap-password")")
  answer "$2" /api/v2/organization-access/users/create "$admin" '{"username":"sup","passwd":"Sup-Pass-2024!"}' >/dev/null
  db "$1" "INSERT INTO role(role_key, name, scope, corp_id, tenant_id, builtin, status, created_at, updated_at)
           SELECT 'supervisor', 'Supervisor', 'tenant', corp_id, id, 0, 0, 1, 1 FROM tenant_corp WHERE corp_id='local';
         INSERT INTO role_permission(role_id, permission_key)
           SELECT r.id, k.key FROM role r, (SELECT 'supervision:read' AS key UNION SELECT 'supervision:manage') k
           WHERE r.role_key='supervisor';
         INSERT INTO user_role(user_id, role_id) SELECT u.id, r.id FROM app_user u, role r
           WHERE u.username='sup' AND r.role_key='supervisor';"
  login "$2" sup 'Sup-Pass-2024!'
}
SUP_REG=$(supervisor reg "$REG")
SUP_PARK=$(supervisor park "$PARK")
[ -n "$SUP_REG" ] && [ "$SUP_REG" != null ] && [ -n "$SUP_PARK" ] && [ "$SUP_PARK" != null ] \
  || fail "no supervisor session"

# Three transfer tasks on the enterprise, 100 seconds apart, each with one file.
now=$(date +%s)
for i in 1 2 3; do
  db ent "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, subject, src_user,
            dst_user, stage, status, file_cnt, total_size, created_at, updated_at)
          SELECT 'ent', 'ent', 'ent', 'local', id, 'T$i', '00000$i', 'Plan $i', 'alice', 'bob', 'U', 'W', 1, 10,
            $((now - 400 + i * 100)), $((now - 400 + i * 100)) FROM tenant_corp WHERE corp_id='local';
          INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, chunk_size, chunk_cnt, chunk_bitmap, stage,
            status, created_at, updated_at)
          SELECT id, 'F00000$i', 'plan-$i.bin', 10, '$(printf 'plan %s' $i | sha256sum | cut -d' ' -f1)', 10, 1, X'00',
            'U', 'W', created_at, created_at FROM task WHERE task_id='T$i';"
done

# The park registers the enterprise at its configured address; a second address is refused
# (addresses change through the peer-node administration) and nothing changes with it.
ENT_ADDR=https://127.0.0.1:$ENT_NODE
created=$(post "$PARK" /api/v2/supervision/supervision-nodes/create "$SUP_PARK" \
  "{\"nodeId\":\"ent\",\"corpId\":\"local\",\"displayName\":\"Enterprise\",\"addr\":\"$ENT_ADDR\"}")
expect "park registers ent" "$(tail -1 <<<"$created")" 200
moved=$(post "$PARK" /api/v2/supervision/supervision-nodes/update "$SUP_PARK" \
  '{"nodeId":"ent","corpId":"local","displayName":"Moved","addr":"https://127.0.0.1:1"}')
expect "readdressing status" "$(tail -1 <<<"$moved")" 409
expect "readdressing code" "$(sed '$d' <<<"$moved" | jq -r .err)" supervision_peer_address_conflict
again=$(post "$PARK" /api/v2/supervision/supervision-nodes/create "$SUP_PARK" \
  '{"nodeId":"ent","corpId":"local","addr":"https://127.0.0.1:2"}')
expect "second registration" "$(sed '$d' <<<"$again" | jq -r .err)" supervision_node_exists
expect "peer address kept" "$(db park "SELECT api_base FROM node_peer WHERE node_id='ent'")" "$ENT_ADDR"
expect "child unchanged" "$(db park "SELECT display_name FROM supervision_node WHERE node_id='ent'")" Enterprise

# Two rows per pass: the first pass stores the two newest tasks and is partial; every other pass
# after it asks for what is older than the oldest stored, until one ends below the limit.
sync_park() { answer "$PARK" /api/v2/supervision/supervision-logs/supervision-log-sync "$SUP_PARK" '{}'; }
first=$(sync_park)
expect "first pass partial" "$(jq -c '.data.success[0] | [.rows, .partial]' <<<"$first")" '[2,true]'
# A catch-up under way is stale, not failed.
expect "partial is no failure" "$(jq -c '.data.syncStatus | [.hasFailure, (.failed | length), (.stale | length)]' <<<"$first")" \
  '[false,0,1]'
expect "partial status" "$(db park "SELECT stale || ' ' || last_error FROM supervision_sync_status WHERE child_node_id='ent'")" \
  "1 supervision_sync_partial"
expect "watermark" "$(db park "SELECT last_watermark FROM supervision_sync_status WHERE child_node_id='ent'")" \
  "$((now - 200))"
# A manual pass over a window of its own (only the newest task) syncs that window and leaves the
# catch-up point where it was.
named=$(answer "$PARK" /api/v2/supervision/supervision-logs/supervision-log-sync "$SUP_PARK" \
  "{\"begin\":\"$(date -d @$((now - 150)) '+%Y-%m-%dT%H:%M:%S')\",\"end\":\"$(date -d @$((now - 50)) '+%Y-%m-%dT%H:%M:%S')\"}")
expect "named window" "$(jq -c '.data.success[0].rows' <<<"$named")" 1
expect "catch-up kept" "$(db park "SELECT stale || ' ' || last_error || ' ' || last_watermark FROM supervision_sync_status WHERE child_node_id='ent'")" \
  "1 supervision_sync_partial $((now - 200))"
for pass in $(seq 1 8); do
  [ "$(sync_park | jq '.data.success[0].partial // false')" = false ] && break
done
expect "caught up" "$(db park "SELECT stale || ' [' || last_error || '] ' || COUNT(*) FROM supervision_sync_status WHERE child_node_id='ent'")" \
  "0 [] 1"
expect "park cache" "$(db park "SELECT COUNT(*) || ' ' || COUNT(DISTINCT source_task_id) FROM supervision_log_cache")" "3 3"
expect "park search" "$(answer "$PARK" /api/v2/supervision/supervision-logs/search "$SUP_PARK" '{"hash":"'"$(printf 'plan 2' | sha256sum | cut -d' ' -f1)"'"}' | jq -c '[.data.total, .data.rows[0].taskId]')" '[1,"T2"]'

# The regulator registers the park; its automatic pass brings the enterprise rows two hops up.
expect "regulator registers park" "$(post "$REG" /api/v2/supervision/supervision-nodes/create "$SUP_REG" \
  "{\"nodeId\":\"park\",\"addr\":\"https://127.0.0.1:$PARK_NODE\"}" | tail -1)" 200
for _ in $(seq 1 300); do
  [ "$(db reg "SELECT COUNT(*) FROM supervision_log_cache WHERE source_park_node_id='park' AND source_enterprise_node_id='ent'")" = 3 ] && break
  sleep 0.1
done
expect "regulator cache" "$(db reg "SELECT COUNT(*) FROM supervision_log_cache WHERE source_park_node_id='park' AND source_enterprise_node_id='ent'")" 3

# The regulator's supervisor finds the enterprise's tasks, two hops down, through the search.
expect "regulator search" "$(answer "$REG" /api/v2/supervision/supervision-logs/search "$SUP_REG" '{"kw": "Plan", "pageRow": 10}' |
  jq -c '[.data.total, (.data.rows | map(.enterpriseNodeId) | unique)]')" '[3,["ent"]]'

# A pull from a node that is no parent: the enterprise refuses the regulator, the park the
# enterprise; each answers its parent and named it at start-up.
pull_as() {  # pull_as CALLER TARGET_NODE_PORT: the HTTP status
  curl -s -o /dev/null -w '%{http_code}' -k --cert "pki/$1.pem" --key "pki/$1.key" -H 'Content-Type: application/json' \
    -d '{"corpId":"local"}' "https://127.0.0.1:$2/api/v2/supervision/supervision-logs/supervision-log-pull"
}
expect "regulator pulls the enterprise" "$(pull_as reg "$ENT_NODE")" 403
expect "park pulls the enterprise" "$(pull_as park "$ENT_NODE")" 200
expect "enterprise pulls the park" "$(pull_as ent "$PARK_NODE")" 403
expect "regulator pulls the park" "$(pull_as reg "$PARK_NODE")" 200
grep -q "only the parent nodes reg (supervision.parentNodeIds)" run-park/log/j5kivs-drogon.log \
  || fail "the park did not name its parent at start-up"
grep -q "only the parent nodes park (supervision.parentNodeIds)" run-ent/log/j5kivs-drogon.log \
  || fail "the enterprise did not name its parent at start-up"

# While a long history is caught up, the newest tasks still reach the park: a task that is new,
# then finished, is stored by the next pass and its change by one of the two after it.
db ent "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, subject, src_user,
          dst_user, stage, status, file_cnt, total_size, created_at, updated_at)
        SELECT 'ent', 'ent', 'ent', 'local', id, 'T4', '000004', 'Plan 4', 'alice', 'bob', 'U', 'W', 1, 10,
          $((now - 50)), $((now - 50)) FROM tenant_corp WHERE corp_id='local'"
sync_park >/dev/null
expect "new task stored" "$(db park "SELECT status FROM supervision_log_cache WHERE source_task_id='T4'")" W
db ent "UPDATE task SET status='F' WHERE task_id='T4'"
sync_park >/dev/null
sync_park >/dev/null
expect "its change stored" "$(db park "SELECT status FROM supervision_log_cache WHERE source_task_id='T4'")" F

# The diagnostics of a node administrator show the server's readiness flags.
ADMIN_REG=$(login "$REG" admin "$(cat run-reg/bootstrap-password)")
diag=$(answer "$REG" /api/v2/admin/system/diagnostics/read "$ADMIN_REG" '{}')
expect "diagnostics" "$(jq -c '.data | [.scope, .workers.databaseReady, .workers.workersReady, .workers.supervisionSync.workerManaged, .identity.supervisionRole]' <<<"$diag")" \
  '["node",true,true,true,"regulator"]'

for n in ent park reg; do
  var=pid_$n
  stop_node "$var" || fail "node $n did not stop cleanly"
done
echo "supervision e2e passed"
