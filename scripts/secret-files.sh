# shellcheck shell=bash
# The steps by which the scripts keep files of secrets owner-only, sourced by run-node.sh and
# node-pki.sh. Each message starts with "$secret_script: " (the sourcing script's name).
secret_script=${secret_script:-$(basename "$0")}
#
# A folder of secrets is the caller's alone: one another account owns or may write to is refused
# before anything is written in it, since whoever can write there can put a link where a secret is
# about to be written or chmodded. A secret's own path that is a link is refused too, and nothing
# is ever written or chmodded through one: a secret is written under a fresh name made exclusively
# in its folder (mktemp) and renamed over its path, and a mode is changed only on a path checked
# not to be a link, in a folder no one else can change.

# refuse_writable_folder DIR WHAT: stops with a message when DIR is writable by its group or
# others. WHAT names the folder in the message ("the run directory").
refuse_writable_folder() {
  local mode
  mode=$(stat -L -c %a -- "$1")
  if [ $((8#$mode & 8#022)) -ne 0 ]; then
    echo "$secret_script: $2 $1 is writable by others (mode $mode); make it owner-only (chmod 700) first" >&2
    exit 1
  fi
}
# refuse_open_folder DIR WHAT: the same, and also when DIR belongs to another account.
refuse_open_folder() {
  local owner
  owner=$(stat -L -c %u -- "$1")
  if [ "$owner" != "$(id -u)" ]; then
    echo "$secret_script: $2 $1 belongs to another account (uid $owner); it must be $(id -un)'s own, owner-only" >&2
    exit 1
  fi
  refuse_writable_folder "$1" "$2"
}

# refuse_link PATH...: stops with a message when a path is a symbolic link.
refuse_link() {
  local f
  for f in "$@"; do
    if [ -L "$f" ]; then
      echo "$secret_script: $f is a symbolic link, which a file of secrets must never be; remove it (the file it points to is left as it is)" >&2
      exit 1
    fi
  done
}

# owner_only PATH...: makes each existing path owner-only (a folder 0700, a file without any
# group or other bit) and says so when it was open to others; a link is refused first.
owner_only() {
  local f
  for f in "$@"; do
    refuse_link "$f"
    if [ -e "$f" ] && [ -n "$(find "$f" -maxdepth 0 -perm /077)" ]; then
      chmod go= -- "$f"
      echo "$secret_script: $f was open to others; it is owner-only now"
    fi
  done
}

# write_secret FILE COMMAND...: puts what COMMAND prints in place as FILE, owner-only whatever
# the umask: written to a fresh name made exclusively beside FILE (never following a link) and
# renamed over FILE, so the file is never seen half written or open to others, and a link at
# FILE is refused rather than written through.
write_secret() {
  local file=$1 fresh
  shift
  refuse_link "$file"
  fresh=$(mktemp -- "$(dirname -- "$file")/.$(basename -- "$file").XXXXXXXXXX")
  if ! "$@" >"$fresh"; then
    rm -f -- "$fresh"
    echo "$secret_script: could not write $file" >&2
    return 1
  fi
  chmod 600 -- "$fresh"
  mv -T -f -- "$fresh" "$file"
}
