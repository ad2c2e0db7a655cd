# shellcheck shell=bash
# The steps by which the scripts keep files of secrets owner-only, sourced by run-node.sh and
# node-pki.sh. Each message starts with "$secret_script: " (the sourcing script's name).
secret_script=${secret_script:-$(basename "$0")}
# A script that works inside its folder by relative names sets secret_shown_dir to that folder, so
# that its messages still name each file by its full path.
secret_shown_dir=${secret_shown_dir:-}
#
# A folder of secrets is the caller's alone: one another account owns or may write to is refused
# before anything is written in it, since whoever can write there can put a link where a secret is
# about to be written or chmodded, and so is a folder above it that another account could swap.
# A secret's own path that is a link, that belongs to another account or that has a second name is
# refused too, and nothing is ever written or chmodded through one: a secret is written through
# the descriptor its fresh name was made with (exclusively, in its folder) and renamed over its
# path, and a mode is changed only on a path checked not to be a link, in a folder no one else can
# change.

# shown_path PATH: PATH as messages name it.
shown_path() {
  if [ -n "$secret_shown_dir" ] && [ "$1" = . ]; then
    printf '%s' "$secret_shown_dir"
  elif [ -n "$secret_shown_dir" ] && [ "${1#/}" = "$1" ]; then
    printf '%s/%s' "$secret_shown_dir" "$1"
  else
    printf '%s' "$1"
  fi
}

# refuse_writable_folder DIR WHAT: stops with a message when DIR is writable by its group or
# others. WHAT names the folder in the message ("the run directory").
refuse_writable_folder() {
  local mode
  mode=$(stat -L -c %a -- "$1")
  if [ $((8#$mode & 8#022)) -ne 0 ]; then
    echo "$secret_script: $2 $(shown_path "$1") is writable by others (mode $mode); make it owner-only (chmod 700) first" >&2
    exit 1
  fi
}
# refuse_open_folder DIR WHAT: the same, and also when DIR belongs to another account.
refuse_open_folder() {
  local owner
  owner=$(stat -L -c %u -- "$1")
  if [ "$owner" != "$(id -u)" ]; then
    echo "$secret_script: $2 $(shown_path "$1") belongs to another account (uid $owner); it must be $(id -un)'s own, owner-only" >&2
    exit 1
  fi
  refuse_writable_folder "$1" "$2"
}

# refuse_open_ancestors DIR WHAT MADE: stops with a message when a folder above DIR (an absolute
# path; a link above it is taken as the folder it leads to) belongs to an account other than the caller's or root's, or when others may
# write to it: whoever can change a folder above could swap the folder of secrets for one of their
# own after it was checked. A sticky folder others may write to (/tmp) lets no one move what
# another made in it, so it is taken above DIR's parent, and as DIR's parent only when this run
# made DIR there (MADE non-empty): an older DIR in it may have been put there by anyone.
refuse_open_ancestors() {
  local dir=$1 what=$2 made=$3 parent owner mode me
  me=$(id -u)
  parent=$(dirname -- "$dir")
  while :; do
    owner=$(stat -L -c %u -- "$parent")
    mode=$(stat -L -c %a -- "$parent")
    if [ "$owner" != "$me" ] && [ "$owner" != 0 ]; then
      echo "$secret_script: $what $dir lies in $parent, which belongs to another account (uid $owner); put it in a folder of $(id -un)'s own" >&2
      exit 1
    fi
    if [ $((8#$mode & 8#022)) -ne 0 ]; then
      if [ $((8#$mode & 8#1000)) -eq 0 ]; then
        echo "$secret_script: $what $dir lies in $parent, which others may write to (mode $mode); put it in a folder only $(id -un) can change" >&2
        exit 1
      fi
      if [ "$parent" = "$(dirname -- "$dir")" ] && [ -z "$made" ]; then
        echo "$secret_script: $what $dir lies in $parent, which others may write to (mode $mode), and this start did not make it; remove it to have it made afresh, or put it in a folder only $(id -un) can change" >&2
        exit 1
      fi
    fi
    [ "$parent" != / ] || break
    parent=$(dirname -- "$parent")
  done
}

# refuse_link PATH...: stops with a message when a path is a symbolic link.
refuse_link() {
  local f
  for f in "$@"; do
    if [ -L "$f" ]; then
      echo "$secret_script: $(shown_path "$f") is a symbolic link, which a file of secrets must never be; remove it (the file it points to is left as it is)" >&2
      exit 1
    fi
  done
}

# refuse_foreign PATH...: stops with a message when an existing path belongs to another account,
# whose secrets these are not to take or to chmod, or is a file with a second name, through which
# whoever made that name reads what is written here.
refuse_foreign() {
  local f owner links
  for f in "$@"; do
    if [ ! -e "$f" ] || [ -L "$f" ]; then continue; fi
    owner=$(stat -c %u -- "$f")
    if [ "$owner" != "$(id -u)" ]; then
      echo "$secret_script: $(shown_path "$f") belongs to another account (uid $owner); give it to $(id -un) (chown) or replace it with a copy of $(id -un)'s own" >&2
      exit 1
    fi
    links=$(stat -c %h -- "$f")
    if [ -f "$f" ] && [ "$links" -gt 1 ]; then
      echo "$secret_script: $(shown_path "$f") has $links links; copy it to a file of its own (cp, then mv the copy over it) so that no other name reaches it" >&2
      exit 1
    fi
  done
}

# owner_only PATH...: makes each existing path owner-only (a folder 0700, a file without any
# group or other bit) and says so when it was open to others; a link, another account's file and a
# file with a second name are refused first.
owner_only() {
  local f
  for f in "$@"; do
    refuse_link "$f"
    refuse_foreign "$f"
    if [ -e "$f" ] && [ -n "$(find "$f" -maxdepth 0 -perm /077)" ]; then
      chmod go= -- "$f"
      echo "$secret_script: $(shown_path "$f") was open to others; it is owner-only now"
    fi
  done
}

# write_secret FILE COMMAND...: puts what COMMAND prints in place as FILE, owner-only whatever
# the umask: written through the descriptor a fresh name beside FILE was created with
# (exclusively: never an existing file, never through a link) and renamed over FILE, so the file
# is never seen half written or open to others, and a link at FILE is refused rather than written
# through.
write_secret() {
  local file=$1 fresh fd="" caller_mask noclobber=""
  shift
  refuse_link "$file"
  caller_mask=$(umask)
  [[ $- != *C* ]] || noclobber=1
  umask 077
  for _ in 1 2 3 4 5 6 7 8; do
    fresh=$(mktemp -u -- "$(dirname -- "$file")/.$(basename -- "$file").XXXXXXXXXX")
    # With noclobber bash opens a name that does not exist with O_EXCL.
    set -C
    if { exec {fd}>"$fresh"; } 2>/dev/null; then break; fi
    fd=
  done
  [ -n "$noclobber" ] || set +C
  umask "$caller_mask"
  if [ -z "$fd" ]; then
    echo "$secret_script: could not make a fresh file beside $(shown_path "$file")" >&2
    return 1
  fi
  # What bash opened without O_EXCL (a name that appeared as something other than a file) is no
  # fresh file of ours: it is left alone.
  if [ "$(stat -L -c '%F:%u:%h' "/dev/fd/$fd")" != "regular empty file:$(id -u):1" ]; then
    exec {fd}>&-
    echo "$secret_script: $(shown_path "$fresh") appeared while it was being made; $(shown_path "$file") is not written" >&2
    return 1
  fi
  if ! "$@" >&"$fd"; then
    exec {fd}>&-
    rm -f -- "$fresh"
    echo "$secret_script: could not write $(shown_path "$file")" >&2
    return 1
  fi
  exec {fd}>&-
  mv -T -f -- "$fresh" "$file"
}
