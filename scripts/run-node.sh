#!/usr/bin/env bash
# Runs one local node from a built tree: writes the local configuration under the run directory on
# first use, has the server check it, creates the database when it is missing, starts clamd for the
# antivirus scans, the server on 127.0.0.1:18081 (KIVS_SERVER_PORT) and nginx in front of it on
# 127.0.0.1:18080 (KIVS_PORT) from deploy/nginx/: clients use nginx, which serves chunk uploads and
# downloads from the data root after the server's authorisation, and the isolated office preview
# worker when LibreOffice is installed. Once the server answers on its own port, and then through
# nginx (asked only then, so that nginx logs no failure of the start's own), it prints the address
# clients use and how to stop the node: Ctrl-C in its terminal or SIGTERM to this script stops the
# server in order, and clamd, nginx and the worker with it; a start that fails once the server runs
# (nginx cannot bind its port) stops the server too, and a start that fails removes every folder it
# made (the run directory, the log folder, a data or archive root, those above them). Logs: the
# server's, clamd's and the worker's in log/ of the run directory, nginx's in nginx/runtime/; each
# is kept across starts, the earlier ones as *.1 to *.5, an empty one left in place (the server's
# own log grows in place and rotates by size); a name there that is not a regular file (a folder,
# a FIFO), or at a live log's name anything but a regular file of this account's with one link, is
# moved aside under a fresh name, said so, and the start goes on.
#
# The run directory is run/ in the checkout, or $KIVS_RUN_DIR. One node at a time runs from it:
# the first holds run.lock (flock) for as long as any of its processes lives, and a second start
# refuses with a message before it changes anything. `run-node.sh --check` only asks whether the
# run directory is free; `run-node.sh --configure` only writes the configuration (when it is
# missing) and stops, so that it can be completed (nodeAuth, peers) before the first start;
# `run-node.sh --build` (what scripts/run.sh runs) takes the run directory's lock first, then
# installs what is missing and builds, then starts the node, so that two starts at once cannot
# build in the same tree. The configuration is written with the node id $KIVS_NODE_ID (default
# "node-local") and listen.port = KIVS_SERVER_PORT, with storage admission on (a peer refuses
# transfers from a node without it). Before anything is rendered from it, the server checks it
# (`--check-config`): a refused configuration stops the start with the server's own reason, and an
# accepted one gives the values the server uses (paths resolved), from which nginx is rendered and
# the secrets are checked. The configuration names the paths this script manages (the database,
# the data and archive roots, the master key, clamd's socket) relative to the run directory, the
# server's working directory in every mode, so a run directory works wherever it is put; a
# database, data root or archive root outside it is used there, and named in a warning. nginx's
# configuration is one file: the fragments of deploy/nginx/ are rendered into it, never included,
# since nginx reads an include's name as a file pattern.
#
# The local configuration's secrets are made here, never taken from the source tree: the two
# peppers are fresh random values, and the bootstrap administrator's password comes from
# KIVS_BOOTSTRAP_PASSWORD or, when that is unset, is generated and left in run/bootstrap-password
# for the first sign-in as "admin"; once the database holds that administrator the password leaves
# the configuration. Every file here that holds a secret is owner-only whatever the caller's umask
# (a start makes one it finds readable by others owner-only again, and says so): the configuration,
# the bootstrap password, the node master key, the database with its -wal and -shm, and the node's
# private key that nodeAuth names; the run directory itself is made 0700, and so are its data/,
# archive/ and log/. The node master key (run/master.key) is created owner-only by the server
# itself when it first encrypts a file.
# Secrets are written through the descriptor of a fresh name made exclusively beside their file
# (made owner-only on it, whatever the umask or an ACL) and renamed over it, never through a link.
# Before it makes or writes anything (but the run directory's lock), a start refuses, with a message
# naming it and saying how to make it safe, a folder it writes into or names a secret in that an
# account other than this one (and root) can change: the run directory, the folders above it,
# J5KIV_LOG_DIR and those above it, the data and archive roots the configuration names outside the
# run directory with those above them, and the folders of the database, the master key and the
# node's private key it names there (scripts/secret-files.sh, judge_place). A folder not there yet
# is judged by those above it, made, and judged again once there, whoever made it. Each must
# belong to this account (root may own those above and those of secrets), and no other account
# may write to it: group write is this account's own only where the group is its own primary group
# and no other account belongs to it (a group of its own, as umask 002 is used with), an ACL is
# judged by what its entries grant through the mask, and a sticky folder anyone may write to
# (/tmp) is taken above a real folder of this account's, on every start, but not above another
# account's nor above a link. So are refused a file of secrets that is a symbolic link, that
# belongs to another account or that has a second link; a run directory that holds a database
# (kivs.db, its -wal) or a master key but no kivs.json, since the configuration the database was
# made with holds the peppers its password and session hashes need, and must be restored with it;
# and a configuration whose node TLS files are not there, each named with the folder to restore.
# The logs this script opens (clamd's, the preview worker's) are made afresh and renamed into
# place, never opened through a link. Once checked, the run directory is the working directory and
# its files are named relative to it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secret_script="run.sh"
# shellcheck source=scripts/secret-files.sh
source "$root/scripts/secret-files.sh"
# Absolute, since the start works inside the run directory from the moment it has checked it.
build=$(realpath -m "${KIVS_BUILD_DIR:-$root/build}")
# A log folder given from outside is judged as the run directory is, by the name given and by the
# folder it leads to.
given_log=
if [ -n "${J5KIV_LOG_DIR:-}" ]; then
  given_log=$(realpath -m -s "$J5KIV_LOG_DIR")
  J5KIV_LOG_DIR=$(realpath -m "$J5KIV_LOG_DIR")
fi
# Absolute and without links: nginx resolves its configuration's paths against its own prefix,
# and the folders above the run directory are checked as they are. The folders above the name as
# given are checked too: a link there leads wherever whoever may change its folder wants.
given_run=$(realpath -m -s "${KIVS_RUN_DIR:-$root/run}")
run=$(realpath -m "$given_run")
# Named so in messages; inside the run directory the script uses the plain names.
config=$run/kivs.json
secret_shown_dir=$run
caller_umask=$(umask)
umask 077

mode=${1:-}
case $mode in
  ""|--check|--configure|--build) ;;
  *) echo "usage: $0 [--check | --configure | --build]" >&2; exit 64 ;;
esac

# Whether TEXT holds what nginx cannot take in a path even quoted: "$", which the directives the
# paths go into read as a variable, or a control character (the server refuses the same in the
# values it reads, as bad_data_root or bad_node_auth_field:<key>).
nginx_unfit() {
  case $1 in *[\$[:cntrl:]]*) return 0 ;; esac
  return 1
}
run_dir_unfit() {
  echo "run.sh: the path of the run directory $run holds a character nginx cannot take in a path (\$ or a control character); move the run directory to a path without one" >&2
}
# The run directory goes into every configuration rendered below (clamd's runtime folder, nginx's
# runtime folder and logs, the data root the configuration names in it), and each renders its
# paths so that blanks, ";", braces, "#", quotes, backslashes and "*?[" are plain characters; what
# no rendering can take is refused before anything is made.
if [ "$mode" != --check ] && nginx_unfit "$run"; then
  run_dir_unfit
  exit 1
fi

# Holds the run directory's lock on descriptor 9, or explains who holds it and fails. The
# descriptor is inherited by clamd, the server and nginx, so the lock outlives this shell if it is
# killed while they still run. run.lock is made exclusively when missing and opened without
# following a link otherwise, and what was opened must be a file of this account's with no other
# name: the pid written into it reaches no one else's file.
take_run_lock() {
  local opened holder
  refuse_link run.lock
  if [ -e run.lock ]; then
    if [ ! -f run.lock ]; then
      echo "run.sh: $run/run.lock is not a regular file; remove it" >&2
      exit 1
    fi
    exec 9<>run.lock
  else
    set -C
    # One that another start made meanwhile is opened as it is, and checked below.
    { exec 9>run.lock; } 2>/dev/null || exec 9<>run.lock
    set +C
  fi
  opened=$(stat -L -c '%F:%u:%h' /dev/fd/9)
  case $opened in
    "regular file:$(id -u):1" | "regular empty file:$(id -u):1") ;;
    *)
      echo "run.sh: $run/run.lock is not a file of $(id -un)'s own with one link ($opened); remove it" >&2
      exit 1 ;;
  esac
  if ! flock -n 9; then
    holder=
    read -r holder <&9 || true
    echo "run.sh: a node is already running from $run${holder:+ (pid $holder)}; stop it first" >&2
    exit 1
  fi
}

# The folders this start made, each by a mkdir of its own (so that one another start made
# meanwhile is never counted): those it was given (the run directory, the log folder, a data or
# archive root outside the run directory) in made_given, those it made above them on the way in
# made_above. A start that fails before the node is ready removes them again (on_exit), once it
# holds the run directory: before that, another start may have found them and be using them.
made_given=()
made_above=()
# make_folder PATH: makes PATH owner-only, whatever the umask or a default ACL, and the folders
# missing above it; true when PATH itself was made here (false when it was there, or appeared
# meanwhile).
make_folder() {
  local missing=() dir=$1
  while [ ! -e "$dir" ] && [ ! -L "$dir" ]; do
    missing=("$dir" ${missing[@]+"${missing[@]}"})
    dir=$(dirname -- "$dir")
  done
  for dir in ${missing[@]+"${missing[@]}"}; do
    mkdir -m 700 -- "$dir" 2>/dev/null || continue
    if [ "$dir" = "$1" ]; then made_given+=("$dir"); return 0; fi
    made_above+=("$dir")
  done
  return 1
}
# judge_given PATH GIVEN LABEL: judges a folder the start was given and writes into (PATH, and
# GIVEN, the name it was given by, when that differs) and every folder above it, as
# judge_place does.
judge_given() {
  [ "$2" = "$1" ] || judge_place "$2" "$3" folder
  judge_place "$1" "$3" folder
}
# prepare_folder PATH GIVEN LABEL: makes a folder judged before (judge_given) when it is missing,
# and judges it again once it is there, whoever made it: in a sticky folder another account may
# have taken the name meanwhile.
prepare_folder() {
  if [ ! -e "$1" ] && [ ! -L "$1" ]; then make_folder "$1" || true; fi
  judge_given "$@"
}

clamd_pid=
nginx_pid=
server_pid=
worker_pid=
ready=
held=
check_dir=
stop_pid() {  # stop_pid PID SIGNAL: signals a process of this start that still runs and waits for it
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill -"$2" "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
stop_helpers() {
  local started=$server_pid
  # The server is still running only when the start failed after it was launched.
  stop_pid "$server_pid" TERM
  stop_pid "$worker_pid" TERM
  stop_pid "$nginx_pid" QUIT
  stop_pid "$clamd_pid" TERM
  [ -z "$started" ] || echo "j5kivs stopped: server, nginx, clamd and preview worker of $run have ended"
}
# A start that fails before the node is ready leaves no folder it made itself: neither the
# configuration nor a database an operator never saw working, nor an empty folder.
on_exit() {
  local status=$? i
  stop_helpers
  [ -z "$check_dir" ] || rm -rf -- "$check_dir"
  if [ "$status" -ne 0 ] && [ -z "$ready" ] && [ -n "$held" ]; then
    cd /
    for ((i = ${#made_given[@]} - 1; i >= 0; i--)); do
      rm -rf -- "${made_given[i]}"
      echo "run.sh: the start failed; removed ${made_given[i]}, which it had made" >&2
    done
    # Those above only when empty: another start may have made its own folder in one meanwhile.
    for ((i = ${#made_above[@]} - 1; i >= 0; i--)); do rmdir -- "${made_above[i]}" 2>/dev/null || true; done
  fi
}
trap on_exit EXIT
trap 'if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; else exit 130; fi' INT TERM

# Whoever else may change the run directory, or a folder above it, could put links where its
# secrets are written or swap in a folder of their own: such a run directory is refused, and so is
# a link, another account's file or a file with a second name at a secret's name or the lock's,
# all before anything is written there (judge_place in scripts/secret-files.sh: a folder the
# account's own primary group of one may write to is the account's, and so is its own folder in
# a sticky one such as /tmp, on every start). The log folder J5KIV_LOG_DIR names is judged with
# it, before either is made. A run directory not there yet is made once the folders above it are
# judged, owner-only whatever the umask or a default ACL, and judged again as made.
if [ "$mode" = --check ]; then
  # Nothing is created: without a run directory no node can be running from it.
  [ -e "$run" ] || exit 0
  judge_given "$run" "$given_run" "the run directory"
else
  judge_given "$run" "$given_run" "the run directory"
  if [ "$mode" != --configure ] && [ -n "$given_log" ]; then
    judge_given "$J5KIV_LOG_DIR" "$given_log" "the log folder"
  fi
  [ -e "$run" ] || [ -L "$run" ] || prepare_folder "$run" "$given_run" "the run directory"
fi
cd -- "$run"
# The folder as opened, whatever its name now leads to.
judge_folder . own "the run directory"
refuse_link run.lock kivs.json bootstrap-password master.key kivs.db kivs.db-wal kivs.db-shm
refuse_foreign kivs.json bootstrap-password master.key kivs.db kivs.db-wal kivs.db-shm
# A configuration that is there but is no regular file (a FIFO, a device, a folder) is the
# operator's mistake to see, not one to write a fresh configuration over.
if [ -e kivs.json ] && [ ! -f kivs.json ]; then
  echo "run.sh: $config is not a regular file; move it aside (mv) and put the node's configuration in its place" >&2
  exit 1
fi
# A run directory restored without its configuration: the database's password and session hashes
# need the peppers of the configuration it was made with, and a master key belongs with the
# configuration and database of the node it encrypted for, so a fresh configuration would start a
# node nobody can sign in to, or one around another node's key. Refused in every mode that would
# write one, before anything is written.
if [ "$mode" != --check ] && [ ! -e kivs.json ]; then
  for found in kivs.db kivs.db-wal master.key; do
    [ -s "$found" ] || continue
    if [ "$found" = master.key ]; then
      echo "run.sh: $run holds master.key but no configuration (kivs.json); a master key is restored with the configuration (and the database) of the node it belongs to: restore that node's kivs.json into $run with it (a fresh one would start another node around this key)" >&2
    else
      echo "run.sh: $run holds $found but no configuration (kivs.json); the configuration the database was made with holds its peppers, which its password and session hashes need: restore that kivs.json into $run with it (a fresh one would let no one sign in)" >&2
    fi
    exit 1
  done
fi

if [ "$mode" = --check ]; then
  take_run_lock
  exit 0
fi

take_run_lock
held=1
truncate -s 0 /dev/fd/9
printf '%s\n' "$$" >&9

if [ "$mode" = --build ]; then
  # With the caller's umask, as a build of its own would be, and one build of the tree at a time:
  # a start from another run directory waits for it. Neither lock reaches the build's processes.
  (
    umask "$caller_umask"
    mkdir -p "$build"
    exec 8>>"$build/.run-build.lock"
    if ! flock -n 8; then
      echo "run.sh: waiting for the build another start is making in $build"
      flock 8
    fi
    "$root/scripts/install-deps.sh" 8>&- 9>&-
    # The program, and the tokenizer extension the sqlite3 shell loads to read and change audit
    # records.
    KIVS_BUILD_DIR=$build "$root/scripts/build.sh" --target j5kivs-drogon kivs_bigram 8>&- 9>&-
  )
fi

# The bootstrap administrator's password: $KIVS_BOOTSTRAP_PASSWORD, or a fresh one left in
# run/bootstrap-password.
bootstrap_password() {
  password=${KIVS_BOOTSTRAP_PASSWORD:-}
  if [ -z "$password" ]; then
    password=$(openssl rand -base64 18)
    write_secret bootstrap-password printf '%s\n' "$password"
    echo "bootstrap administrator \"admin\": password written to $run/bootstrap-password"
  fi
}
json_escape() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  printf '%s' "$s"
}
server_port=${KIVS_SERVER_PORT:-18081}

# The configuration names the paths this script manages relative to the run directory, which is
# the server's working directory in every mode: a run directory copied or restored elsewhere keeps
# using its own database, data, archive, master key and clamd socket.
if [ ! -f kivs.json ]; then
  bootstrap_password
  text=$(cat "$root/deploy/kivs.local.json.in")
  text=${text//@NODE_ID@/"$(json_escape "${KIVS_NODE_ID:-node-local}")"}
  text=${text//@SERVER_PORT@/"$server_port"}
  text=${text//@SESSION_PEPPER@/"$(openssl rand -hex 32)"}
  text=${text//@PASSWORD_PEPPER@/"$(openssl rand -hex 32)"}
  text=${text//@BOOTSTRAP_PASSWORD@/"$(json_escape "$password")"}
  write_secret kivs.json printf '%s\n' "$text"
fi
# --configure writes what a start needs before its configuration is completed: it does not ask the
# server, which may not be built yet.
if [ "$mode" = --configure ]; then
  owner_only . kivs.json bootstrap-password master.key kivs.db kivs.db-wal kivs.db-shm
  mkdir -p -m 700 data archive log
  echo "configuration: $config"
  exit 0
fi
program=$build/bin/j5kivs-drogon
[ -x "$program" ] || { echo "run.sh: $program is not built; scripts/run.sh builds it" >&2; exit 1; }

# A restored run directory needs the node's TLS files its configuration names (nodeAuth with mode
# "mtls"), which an operator keeps beside it (pki/ in the walk) and may not have restored: each one
# missing is named, with the folder to restore, before anything is made or changed here. The
# server names only the first it misses, once it reads the configuration.
if [ -f kivs.json ] && [ "$(jq -r '.nodeAuth.mode // empty' kivs.json 2>/dev/null)" = mtls ]; then
  missing=
  folders=()
  for key in trustedCaPath clientCrlPath clientCertificatePath clientPrivateKeyPath; do
    named=$(jq -r --arg key "$key" '.nodeAuth[$key] // empty | strings' kivs.json)
    [ -n "$named" ] || continue
    # As the server resolves them: a relative path against the configuration's folder.
    [ "${named#/}" != "$named" ] || named=$run/$named
    named=$(realpath -m -s -- "$named")
    [ ! -e "$named" ] || continue
    missing+="${missing:+, }$key $named"
    folder=$(dirname -- "$named")
    for seen in ${folders[@]+"${folders[@]}"}; do [ "$seen" != "$folder" ] || continue 2; done
    folders+=("$folder")
  done
  if [ -n "$missing" ]; then
    where=
    for folder in "${folders[@]}"; do
      case $folder/ in
        "$run"/*) where+="${where:+, }$folder (in the run directory)" ;;
        "$(dirname -- "$run")"/*) where+="${where:+, }$folder (beside the run directory)" ;;
        *) where+="${where:+, }$folder" ;;
      esac
    done
    echo "run.sh: $config names node TLS files that are not there: $missing; restore the folder that held them with the run directory: $where" >&2
    exit 1
  fi
fi


# The server reads the configuration first: nginx's configuration, the node's TLS files and the
# secrets checked below are taken from what it read, and a mistake in it would otherwise surface
# as some other program's complaint. Its unknown keys are named by the server when it starts. It
# logs into a folder of its own for this check, so that a refused start has made no log folder.
check_dir=$(mktemp -d)
if ! checked=$(J5KIV_LOG_DIR=$check_dir J5KIV_LOG_STDERR=1 "$program" --config kivs.json --check-config 2>"$check_dir/said"); then
  said=$(sed 's/\x1b\[[0-9;]*m//g' "$check_dir/said")
  rm -rf -- "$check_dir"
  reason=$(printf '%s\n' "$said" | sed -n 's/.*config err //p' | tail -n 1)
  echo "run.sh: the server refuses the configuration $config: ${reason:-it said: $(printf '%s\n' "$said" | tail -n 5)}" >&2
  printf '%s\n' "$said" | sed -n -e 's/.*\(unknown configuration key .*\)/run.sh: \1/p' \
    -e 's/.*\(configuration key .* has a value its reader cannot take.*\)/run.sh: \1/p' >&2
  exit 1
fi
rm -rf -- "$check_dir"
read_config=$(printf '%s\n' "$checked" | grep '^{' | tail -n 1 || true)
# served VALUE: one value of the configuration as the server read it (jq's path into its line).
served() { jq -r "$1 // empty" <<<"$read_config"; }
if [ -z "$read_config" ]; then
  echo "run.sh: $program --check-config accepted $config but printed none of its values; is it built from this tree?" >&2
  exit 1
fi

# The database, the data and archive roots belong in the run directory this start was given; one
# the configuration puts elsewhere (an older configuration with absolute paths, restored into
# another folder, or an operator's choice) is used where it is, and the start says so. A data or
# archive root there is a folder nginx and the server write into: it is judged as the run
# directory is, and made as it is when missing.
data_root=$(served .dataRoot)
# Those outside the run directory that the start writes into, each as its label and its path.
outside_roots=()
for key in "dataRoot the data root" "archiveRoot the archive root" dbPath; do
  where=$(served ".${key%% *}")
  case $where in
    ""|"$run"/*) ;;
    *)
      echo "run.sh: warning: ${key%% *} $where lies outside the run directory $run; this node uses it there" >&2
      [ "$key" = dbPath ] || outside_roots+=("${key#* }" "$where") ;;
  esac
done

# The secrets the configuration names, as the server resolved them, checked before the node runs
# on them: the database (with the -wal and -shm SQLite keeps beside it), the master key and the
# node's private key.
db_path=$(served .dbPath)
master_key=$(served .masterKeyPath)
node_key=$(served .nodeAuth.clientPrivateKeyPath)
named_secrets=()
[ -z "$db_path" ] || named_secrets+=("$db_path" "$db_path-wal" "$db_path-shm")
for secret in "$master_key" "$node_key"; do
  [ -z "$secret" ] || named_secrets+=("$secret")
done
# Every folder the start writes into or names a secret in is judged before anything is made:
# outside the run directory as well, a folder another account can change would let it put a link
# where a secret is chmodded or written, a secret of its own in place of one, or choose where
# nginx writes a sender's chunk.
for ((i = 0; i < ${#outside_roots[@]}; i += 2)); do
  judge_given "${outside_roots[i + 1]}" "${outside_roots[i + 1]}" "${outside_roots[i]}"
done
[ -z "$db_path" ] || judge_place "$db_path" "the database" file
[ -z "$master_key" ] || judge_place "$master_key" "the master key" file
[ -z "$node_key" ] || judge_place "$node_key" "the node's private key" file
if [ ${#named_secrets[@]} -gt 0 ]; then
  refuse_link "${named_secrets[@]}"
  refuse_foreign "${named_secrets[@]}"
fi

# Everything judged: now the start makes and changes what it needs. The run directory holds the
# secrets below and the database: the owner's alone, as it is when this script makes it. A file
# of secrets that an editor, a restore or a shell with another umask left readable by others is
# made owner-only again before any is written: the configuration and the bootstrap password here,
# the master key and the database by the server, and those the configuration names.
owner_only .
owner_only kivs.json bootstrap-password master.key kivs.db kivs.db-wal kivs.db-shm
[ ${#named_secrets[@]} -eq 0 ] || owner_only "${named_secrets[@]}"
# Owner-only whatever a default ACL of the run directory would give them.
mkdir -p -m 700 data archive log

export J5KIV_LOG_DIR=${J5KIV_LOG_DIR:-$run/log}
# A log folder given from outside, judged above with the folders above it, and the data and
# archive roots outside the run directory are made as the run directory is and judged again once
# there, whoever made them.
if [ -n "$given_log" ]; then
  prepare_folder "$J5KIV_LOG_DIR" "$given_log" "the log folder"
fi
for ((i = 0; i < ${#outside_roots[@]}; i += 2)); do
  prepare_folder "${outside_roots[i + 1]}" "${outside_roots[i + 1]}" "${outside_roots[i]}"
done

# Writes the configuration through jq (arguments: jq's), owner-only, by a rename.
rewrite_config() {
  write_secret kivs.json jq "$@" kivs.json
}
# The bootstrap administrator is made when the database is created, and only then: left on, the
# switch would refuse every later start once an administrator deleted or disabled that account.
# Its password then leaves the configuration (it stays in run/bootstrap-password when generated);
# a database made again later gets a new one.
if [ ! -s "$db_path" ]; then
  if [ -z "$(jq -r '.bootstrap.password // empty' kivs.json)" ]; then
    bootstrap_password
    rewrite_config --arg password "$password" '.bootstrap.password = $password'
  fi
  rewrite_config '.bootstrap.enabled = true'
  "$program" --config kivs.json --init-db
fi
if [ "$(jq '(.bootstrap | type) == "object" and (.bootstrap.enabled == true or (.bootstrap | has("password")))' \
  kivs.json)" = true ]; then
  rewrite_config '.bootstrap.enabled = false | del(.bootstrap.password)'
fi

# render TEMPLATE QUOTING [NAME VALUE]...: the template on standard input (TEMPLATE names it in
# messages) with each placeholder @NAME@ replaced by its VALUE in one pass, so that a value holding
# a placeholder's name ("@MAX_BODY@" in a data root) is taken as it is and never filled again.
# With QUOTING "nginx" each value has its backslashes and double quotes escaped, as nginx reads them
# inside the double quotes the templates put each path in; with "plain" it is taken as it is
# (clamd takes the rest of its line as the value). A placeholder of the template without a value
# fails the rendering, naming it.
render() {
  local template=$1 quoting=$2 text rendered='' placeholder name value
  local -A values=()
  shift 2
  while [ $# -gt 0 ]; do values[$1]=$2; shift 2; done
  text=$(cat)
  while [[ $text =~ @([A-Z][A-Z0-9_]*)@ ]]; do
    placeholder=${BASH_REMATCH[0]}
    name=${BASH_REMATCH[1]}
    if [ -z "${values[$name]+set}" ]; then
      echo "run.sh: $template has the placeholder $placeholder, which this script does not fill" >&2
      return 1
    fi
    value=${values[$name]}
    if [ "$quoting" = nginx ]; then
      value=${value//\\/\\\\}
      value=${value//\"/\\\"}
    fi
    # Every replacement is quoted: bash 5.2 reads an unquoted "&" in one as the text it replaces.
    rendered+=${text%%"$placeholder"*}$value
    text=${text#*"$placeholder"}
  done
  printf '%s\n' "$rendered$text"
}

# clamd from the project's configuration (deploy/clamav/clamd.conf) in a runtime directory made
# fresh on every start (socket, pid and temporary files), with the local signature database built
# by scripts/clamav-db.sh. The antivirus section of run/kivs.json points at its socket. No packaged
# clamd or freshclam service is used.
clamd_dir=$run/clamav
clamd_socket=$clamd_dir/clamd.sock
if [ ${#clamd_socket} -ge 100 ]; then
  echo "run.sh: $clamd_socket is too long for a local socket; move the checkout to a shorter path" >&2
  exit 1
fi
clamd_program=$(command -v clamd || echo /usr/sbin/clamd)
rm -rf "$clamd_dir"
mkdir -p "$clamd_dir/db"
"$root/scripts/clamav-db.sh" "$clamd_dir/db"
clamd_conf=$(render deploy/clamav/clamd.conf plain CLAMD_DIR "$clamd_dir" CLAMD_DB "$clamd_dir/db" \
  <"$root/deploy/clamav/clamd.conf")
printf '%s\n' "$clamd_conf" > "$clamd_dir/clamd.conf"

# nginx serves chunk uploads and downloads from the data root the server reads (data_root above),
# which an operator may have moved away from run/data; the server has already refused one nginx
# could not take (bad_data_root), as it does the node's TLS files.
# A chunk is one request body; a configured chunk size above nginx's usual 64 MiB raises the limit.
chunk_size=$(served .chunkSize)
chunk_size=${chunk_size:-0}
max_body=64m
[ "$chunk_size" -le 67108864 ] || max_body=$chunk_size

# fragment_text FILE [INDENT]: FILE of deploy/nginx/ with every line "include kivs_NAME.conf;" in
# it replaced by that fragment's own text (its includes likewise), each line indented as the
# include was. The rendered configuration includes nothing: nginx reads an include's name as a
# file pattern ("*", "?" and "[" in it match other files) and a relative one against the
# configuration's folder, inside the run directory, so that a fragment included by name would be
# whatever files that path matches, another account's among them. Nothing but this node's own
# fragments enters it, whatever the run directory's path holds.
fragment_text() {
  local file=$1 indent=${2:-} line
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ ^([[:space:]]*)include[[:space:]]+(kivs_[a-z_]+\.conf)\;[[:space:]]*$ ]]; then
      if [ ! -f "$root/deploy/nginx/${BASH_REMATCH[2]}" ]; then
        echo "run.sh: ${file#"$root/"} includes ${BASH_REMATCH[2]}, which deploy/nginx/ does not hold" >&2
        return 1
      fi
      fragment_text "$root/deploy/nginx/${BASH_REMATCH[2]}" "$indent${BASH_REMATCH[1]}" || return 1
    elif [[ $line =~ ^[[:space:]]*include[[:space:]] ]]; then
      echo "run.sh: ${file#"$root/"} includes what is not a fragment of deploy/nginx/: $line" >&2
      return 1
    elif [ -n "$line" ]; then
      printf '%s%s\n' "$indent" "$line"
    else
      echo
    fi
  done <"$file"
}

# nginx from deploy/nginx/ rendered into one configuration made fresh on every start. Its runtime
# directory starts without the pid and temporary files of an earlier run but keeps the logs: the
# previous start's error.log and access.log become *.1, older ones move up to *.5 (an empty one
# stays and is written on).
nginx_dir=$run/nginx
nginx_program=$(command -v nginx || echo /usr/sbin/nginx)
rm -rf "$nginx_dir/conf" "$nginx_dir/runtime/nginx.pid" "$nginx_dir"/runtime/{client_body,proxy,fastcgi,uwsgi,scgi}
mkdir -p "$nginx_dir/conf" "$nginx_dir/runtime"
rotate_log "$nginx_dir/runtime/error.log"
rotate_log "$nginx_dir/runtime/access.log"
nginx_template=$(fragment_text "$root/deploy/nginx/nginx.conf.in")
# nginx changes its workers' account only when started by root, and warns in its error log at
# every start that names one otherwise.
if [ "$(id -u)" -ne 0 ]; then
  nginx_template=${nginx_template//$'user @USER@;\n'/}
fi
nginx_conf=$(render deploy/nginx/nginx.conf.in nginx USER "$(id -un)" RUNTIME "$nginx_dir/runtime" \
  LISTEN "127.0.0.1:${KIVS_PORT:-18080}" UPSTREAM "127.0.0.1:$server_port" DATA_ROOT "$data_root" \
  MAX_BODY "$max_body" <<<"$nginx_template")

# With node mTLS (nodeAuth.mode "mtls") peers reach this node through the node-facing TLS server
# of deploy/nginx/node-server.conf.in, rendered from the nodeAuth section as the server read it
# (its TLS files resolved against the configuration's folder) and placed in the http context
# beside the front server, in the same file.
if [ "$(served .nodeAuth.mode)" = "mtls" ]; then
  # Each part has the server's own default; nginx wants an IPv6 address in brackets.
  node_host=$(served .nodeAuth.nodeListenerHost)
  node_host=${node_host:-0.0.0.0}
  case $node_host in *:*) node_host="[$node_host]" ;; esac
  node_port=$(served .nodeAuth.nodeListenerPort)
  node_template=$(fragment_text "$root/deploy/nginx/node-server.conf.in")
  node_conf=$(render deploy/nginx/node-server.conf.in nginx NODE_LISTEN "$node_host:${node_port:-18443}" \
    NODE_CERTIFICATE "$(served .nodeAuth.clientCertificatePath)" \
    NODE_PRIVATE_KEY "$(served .nodeAuth.clientPrivateKeyPath)" \
    NODE_TRUSTED_CA "$(served .nodeAuth.trustedCaPath)" NODE_CRL "$(served .nodeAuth.clientCrlPath)" \
    NODE_UPSTREAM "127.0.0.2:$server_port" DATA_ROOT "$data_root" <<<"$node_template")
  # Into the http context: before the closing brace of its block, the file's last one.
  nginx_conf="${nginx_conf%\}*}$node_conf
}"
fi
printf '%s\n' "$nginx_conf" > "$nginx_dir/conf/nginx.conf"
# A configuration nginx refuses would leave the node without its front door while the server runs.
if ! nginx_check=$("$nginx_program" -t -q -p "$nginx_dir" -c "$nginx_dir/conf/nginx.conf" \
  -e "$nginx_dir/runtime/error.log" 2>&1); then
  echo "run.sh: nginx refuses the rendered configuration: $nginx_check" >&2
  exit 1
fi


# Each log is opened afresh and renamed into place (open_log), never through a link at its name;
# the preview worker's is kept as *.1 even on a start without LibreOffice.
rotate_log "$J5KIV_LOG_DIR/office-preview-worker.log"
open_log "$J5KIV_LOG_DIR/clamd.log"
"$clamd_program" --config-file="$clamd_dir/clamd.conf" >&"$log_fd" 2>&1 {log_fd}>&- &
clamd_pid=$!
exec {log_fd}>&-
# clamd listens once its socket exists; a scan that comes earlier waits in the socket's backlog.
for _ in $(seq 1 300); do
  [ -S "$clamd_socket" ] && break
  if ! kill -0 "$clamd_pid" 2>/dev/null; then
    echo "run.sh: clamd did not start; see $J5KIV_LOG_DIR/clamd.log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -S "$clamd_socket" ] || { echo "run.sh: clamd did not open $clamd_socket" >&2; exit 1; }

# Office documents are previewed as PDF by the isolated worker, a second process of the same
# program that converts with LibreOffice through a spool it shares with the server. Without
# LibreOffice the node still runs and office previews stay "processing".
export J5KIV_OFFICE_PREVIEW_SPOOL_ROOT=$run/preview-spool
soffice=/usr/lib/libreoffice/program/soffice
if [ -x "$soffice" ]; then
  open_log "$J5KIV_LOG_DIR/office-preview-worker.log"
  "$program" --office-preview-worker --office-preview-spool "$J5KIV_OFFICE_PREVIEW_SPOOL_ROOT" \
    --office-preview-executable "$soffice" >&"$log_fd" 2>&1 {log_fd}>&- &
  worker_pid=$!
  exec {log_fd}>&-
fi

"$program" --config kivs.json --host 127.0.0.1 --port "$server_port" &
server_pid=$!
"$nginx_program" -p "$nginx_dir" -c "$nginx_dir/conf/nginx.conf" -e "$nginx_dir/runtime/error.log" \
  -g 'daemon off;' &
nginx_pid=$!
# nginx writes its pid file once every listener is bound; one it cannot bind (a port taken) makes
# it give up and exit, and the node is not left running behind no front door.
nginx_log=$nginx_dir/runtime/error.log
for _ in $(seq 1 300); do
  [ -s "$nginx_dir/runtime/nginx.pid" ] && break
  if ! kill -0 "$nginx_pid" 2>/dev/null; then
    echo "run.sh: nginx could not start (is a port it listens on taken?); the end of $nginx_log:" >&2
    tail -n 20 "$nginx_log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
[ -s "$nginx_dir/runtime/nginx.pid" ] || { echo "run.sh: nginx did not finish starting; see $nginx_log" >&2; exit 1; }
# Ready once the server answers through nginx, at the address clients use. The server is asked
# on its own port first: nginx, asked before the server listens, would log a failed connection
# and answer 502, neither of which happened to any client. Waits as long as the server runs (a
# large database may take a while to check); a server that ends is handled below.
front=http://127.0.0.1:${KIVS_PORT:-18080}
for probe in "http://127.0.0.1:$server_port" "$front"; do
  until curl -fsS -o /dev/null --max-time 5 "$probe/health" 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || break 2
    # Ctrl-C here ends the sleep: the trap has asked the server to stop, which the wait below sees.
    sleep 0.2 || true
  done
done
if kill -0 "$server_pid" 2>/dev/null; then
  ready=1
  echo "j5kivs is ready: clients use $front (node $(served .nodeId), run directory $run)"
  echo "Ctrl-C here, or SIGTERM to process $$, stops the server, nginx, clamd and the preview worker"
fi
status=0
wait "$server_pid" || status=$?
# A trapped signal ends the wait early: wait for the server's own ordered stop.
while kill -0 "$server_pid" 2>/dev/null; do
  status=0
  wait "$server_pid" || status=$?
done
exit "$status"
