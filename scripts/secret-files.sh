# shellcheck shell=bash
# The steps by which the scripts keep files of secrets owner-only, sourced by run-node.sh and
# node-pki.sh. Each message starts with "$secret_script: " (the sourcing script's name).
secret_script=${secret_script:-$(basename "$0")}
# A script that works inside its folder by relative names sets secret_shown_dir to that folder, so
# that its messages still name each file by its full path.
secret_shown_dir=${secret_shown_dir:-}
#
# A folder of secrets is the caller's alone: one another account can change is refused before
# anything is written in it, since whoever can rename, remove or make entries there can put a link
# where a secret is about to be written or chmodded, and so is a folder above it that another
# account could swap (judge_place: one rule for every folder, by who can change it). A secret's
# own path that is a link, that belongs to another account or that has a second name is refused
# too, and nothing is ever written or chmodded through one: a secret is written through the
# descriptor its fresh name was made with (exclusively, in its folder, made owner-only on that
# descriptor) and renamed over its path, and a mode is changed only on a path checked not to be a
# link, in a folder no one else can change. No message here advises removing what may hold a
# database, a key or a configuration: each says how to make the thing safe.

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

# group_others GID: the accounts other than the caller's and root's (which can change anything
# anyway) that belong to group GID, comma-separated (nothing when there are none): those its
# member list names and those whose primary group it is. A member whose name resolves to no
# account counts as another.
group_others() {
  local gid=$1 me name uid members=() others=()
  me=$(id -u)
  IFS=, read -r -a members <<<"$(getent group "$gid" | cut -d: -f4)"
  for name in ${members[@]+"${members[@]}"}; do
    uid=$(getent passwd "$name" | cut -d: -f3)
    [ "$uid" = "$me" ] || [ "$uid" = 0 ] || others+=("$name")
  done
  while IFS=: read -r name _; do
    [[ " ${others[*]-} " == *" $name "* ]] || others+=("$name")
  done < <(getent passwd | awk -F: -v gid="$gid" -v me="$me" '$4 == gid && $3 != me && $3 != 0')
  (IFS=,; printf '%s' "${others[*]-}" | sed 's/,/, /g')
}

# group_name GID, user_name UID: the name for messages, or the number where there is none.
group_name() { getent group "$1" | cut -d: -f1 | grep . || printf '%s' "$1"; }
user_name() { getent passwd "$1" | cut -d: -f1 | grep . || printf '%s' "$1"; }

# judge_folder DIR ROLE LABEL [SUBJECT CHILD]: stops with a message, saying how to make it safe,
# when an account other than the caller's (and root) can change what is in DIR: whoever can
# rename, remove or create entries there can put a link where a secret is about to be written or
# swap a folder of secrets for one of their own after it was checked. ROLE is
#   own     DIR is a folder the caller writes into (the run directory, the certificates, the
#           logs), LABEL names it: it must be the caller's;
#   holder  DIR holds SUBJECT, a file of secrets LABEL names: it must be the caller's or root's;
#   above   DIR lies above SUBJECT, on the way to CHILD (the next name down): the caller's or
#           root's, and a sticky folder that others may write to (/tmp) is taken when CHILD is a
#           real folder of the caller's or root's (or not there yet), since in a sticky folder no
#           one else can rename or remove what is theirs, nor make anything that is the caller's.
# Group write is the caller's own only where the group is the caller's own primary group and no
# other account belongs to it (a group of its own, as umask 002 is used with; see group_others):
# any other group may be held by a process of another account as a supplementary group given
# outside the group file, whatever its member list says. A folder with an ACL is judged by its entries as
# the kernel applies them (each named entry and the owning group's through the mask, which is
# what stat shows as the group bits); one without is judged by its mode.
judge_folder() {
  local dir=$1 role=$2 label=$3 subject=${4:-} child=${5:-} me owner mode group shown others
  local tag qual perms mask=rwx acl="" unread=""
  me=$(id -u)
  shown=$(shown_path "$dir")
  owner=$(stat -L -c %u -- "$dir")
  mode=$(stat -L -c %a -- "$dir")
  group=$(stat -L -c %g -- "$dir")
  # judged_unsafe OWN-FORM ABOVE-FORM REMEDY [OWN-REMEDY]: DIR itself is named in the first form,
  # a folder something lies in in the second.
  judged_unsafe() {
    if [ "$role" = own ]; then
      echo "$secret_script: $label $shown $1; ${4:-$3}" >&2
    else
      echo "$secret_script: $label $(shown_path "$subject") lies in $shown, which $2; $3" >&2
    fi
    exit 1
  }
  local elsewhere= instead
  [ "$role" = own ] || elsewhere=", or put $label in a folder only $(id -un) can change"
  if [ "$owner" != "$me" ] && { [ "$role" = own ] || [ "$owner" != 0 ]; }; then
    # Never the advice to take the folder over: it may be a folder others share (/tmp).
    instead="name a folder of $(id -un)'s own instead"
    if [ $((8#$mode & 8#1002)) -eq $((8#1002)) ]; then
      instead+=", for instance a new one inside it ($shown/$(id -un))"
    fi
    judged_unsafe "belongs to another account, $(user_name "$owner")" \
      "belongs to another account, $(user_name "$owner")" "put $label in a folder of $(id -un)'s own" "$instead"
  fi
  # not_own_group GID: true, with `whose` saying why (after "which" or "that group"), when group
  # GID is not the caller's alone: not its primary group, or one another account belongs to.
  local whose
  not_own_group() {
    if [ "$1" != "$(id -g)" ]; then
      whose="is not $(id -un)'s own group"
      return 0
    fi
    others=$(group_others "$1")
    whose="has members other than $(id -un): $others"
    [ -n "$others" ]
  }
  # Who else may write to DIR, the first way found: in the two forms, with its remedy.
  local why_own="" why_above="" remedy=""
  writer() { [ -n "$why_own" ] || { why_own=$1; why_above=$2; remedy=$3; }; }
  if [ $((8#$mode & 8#002)) -ne 0 ]; then
    writer "is writable by others (mode $mode)" "others may write to (mode $mode)" \
      "make it writable by its owner only (chmod o-w $shown)$elsewhere"
  fi
  if command -v getfacl >/dev/null; then
    acl=$(getfacl -n -p -E --omit-header --skip-base -- "$dir" 2>/dev/null | grep -v '^default:' | grep -v '^#' || true)
  elif ls -ld -- "$dir" | cut -d' ' -f1 | grep -q '+$'; then
    # An ACL this machine has no tool to read: every entry of the group class is bounded by the
    # mask, the group bits.
    unread=1
    if [ $((8#$mode & 8#020)) -ne 0 ]; then
      writer "has an ACL that may let others write to it, which cannot be read here without getfacl (the acl package)" \
        "has an ACL that may let others write to it, which cannot be read here without getfacl (the acl package)" \
        "make it writable by its owner only (chmod g-w $shown)$elsewhere"
    fi
  fi
  if [ -n "$unread" ]; then :
  elif ! grep -q '^mask::' <<<"$acl"; then
    # No ACL beyond the mode: the group bits are the owning group's.
    acl="group::$( [ $((8#$mode & 8#020)) -ne 0 ] && echo -w- || echo --- )"
  else
    mask=$(grep '^mask::' <<<"$acl" | cut -d: -f3)
  fi
  while IFS=: read -r tag qual perms; do
    [ -n "$tag" ] || continue
    # The write bit as it takes effect: a named entry and the owning group's pass through the mask.
    if [ "${perms:1:1}" != w ] || [ "${mask:1:1}" != w ]; then continue; fi
    case $tag:$qual in
      user:?*)
        [ "$qual" != "$me" ] && [ "$qual" != 0 ] || continue
        writer "is writable by $(user_name "$qual") through its ACL (user:$(user_name "$qual"):$perms)" \
          "$(user_name "$qual") may write to through its ACL (user:$(user_name "$qual"):$perms)" \
          "take that away (setfacl -x u:$(user_name "$qual") $shown)$elsewhere" ;;
      group:?*)
        not_own_group "$qual" || continue
        writer "is writable by group $(group_name "$qual") through its ACL (group:$(group_name "$qual"):$perms), which $whose" \
          "group $(group_name "$qual") may write to through its ACL (group:$(group_name "$qual"):$perms), and that group $whose" \
          "take that away (setfacl -x g:$(group_name "$qual") $shown)$elsewhere" ;;
      group:)
        not_own_group "$group" || continue
        writer "is writable by its group $(group_name "$group") (mode $mode), which $whose" \
          "its group $(group_name "$group") may write to (mode $mode), and that group $whose" \
          "make it writable by its owner only (chmod g-w $shown)$elsewhere" ;;
    esac
  done <<<"$acl"
  [ -n "$why_own" ] || return 0
  if [ $((8#$mode & 8#1000)) -ne 0 ] && [ "$role" != own ]; then
    # Sticky: no one else can rename or remove what is the caller's or root's there, nor make
    # anything that is the caller's; but anyone who may write there may put names beside a secret.
    if [ "$role" = holder ]; then
      judged_unsafe "" "others may write to (sticky, mode $mode), so they may put names beside it" \
        "put $label in a folder of $(id -un)'s own"
    fi
    if [ -L "$child" ]; then
      judged_unsafe "" "others may write to (sticky, mode $mode), and $child is a symbolic link there, which whoever made it can point elsewhere at any time" \
        "name the folder it leads to instead (KIVS_RUN_DIR=$(realpath -m -- "$child") or the like), or use a name of $(id -un)'s own"
    fi
    if [ -e "$child" ]; then
      owner=$(stat -c %u -- "$child")
      if [ ! -d "$child" ] || { [ "$owner" != "$me" ] && [ "$owner" != 0 ]; }; then
        judged_unsafe "" "others may write to (sticky, mode $mode), and $child there is not a folder of $(id -un)'s own ($(user_name "$owner")'s)" \
          "use a name there that is free, or a folder of $(id -un)'s own"
      fi
    fi
    return 0
  fi
  judged_unsafe "$why_own" "$why_above" "$remedy"
}

# judge_place PATH LABEL KIND: judges PATH and every folder above it (PATH absolute; a link on
# the way is judged as the folder it leads to, and as a name in its folder). KIND "folder": PATH
# is a folder the caller writes into, its own (judge_folder's own), judged when it exists; KIND
# "file": PATH is a file of secrets, whose folder is judged as its holder. A folder not made yet is
# judged by the folders that are there above it, and judged itself on the start that finds it.
judge_place() {
  local path=$1 label=$2 kind=$3 role=holder child dir
  if [ "$kind" = folder ]; then
    role=above
    if [ -e "$path" ]; then judge_folder "$path" own "$label"; fi
  fi
  child=$path
  dir=$(dirname -- "$path")
  while :; do
    if [ -e "$dir" ]; then judge_folder "$dir" "$role" "$label" "$path" "$child"; fi
    role=above
    [ "$dir" != / ] || break
    child=$dir
    dir=$(dirname -- "$dir")
  done
}

# refuse_link PATH...: stops with a message when a path is a symbolic link.
refuse_link() {
  local f
  for f in "$@"; do
    if [ -L "$f" ]; then
      echo "$secret_script: $(shown_path "$f") is a symbolic link (to $(readlink -- "$f")), which a file of secrets must never be; put the file itself in its place (mv -T), or remove the link (what it leads to is left as it is)" >&2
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
      echo "$secret_script: $(shown_path "$f") belongs to another account, $(user_name "$owner"); give it to $(id -un) (chown $(id -un) $(shown_path "$f"), as root) or replace it with a copy of $(id -un)'s own" >&2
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

# open_fresh FILE: opens a fresh file beside FILE on the descriptor fresh_fd, named fresh_name:
# created exclusively (never an existing file, never through a link) and owner-only (0600) on that
# descriptor whatever the umask or a default ACL of the folder gave it, before anything is
# written. chmod through /dev/fd/N changes the open file itself, not whatever a name leads to.
open_fresh() {
  local file=$1 caller_mask noclobber=""
  fresh_fd=""
  caller_mask=$(umask)
  [[ $- != *C* ]] || noclobber=1
  umask 077
  for _ in 1 2 3 4 5 6 7 8; do
    fresh_name=$(mktemp -u -- "$(dirname -- "$file")/.$(basename -- "$file").XXXXXXXXXX")
    # With noclobber bash opens a name that does not exist with O_EXCL.
    set -C
    if { exec {fresh_fd}>"$fresh_name"; } 2>/dev/null; then break; fi
    fresh_fd=""
  done
  [ -n "$noclobber" ] || set +C
  umask "$caller_mask"
  if [ -z "$fresh_fd" ]; then
    echo "$secret_script: could not make a fresh file beside $(shown_path "$file")" >&2
    return 1
  fi
  # What bash opened without O_EXCL (a name that appeared as something other than a file) is no
  # fresh file of ours: it is left alone.
  if [ "$(stat -L -c '%F:%u:%h' "/dev/fd/$fresh_fd")" != "regular empty file:$(id -u):1" ]; then
    exec {fresh_fd}>&-
    echo "$secret_script: $(shown_path "$fresh_name") appeared while it was being made; $(shown_path "$file") is not written" >&2
    return 1
  fi
  if ! chmod 600 "/dev/fd/$fresh_fd" || [ "$(stat -L -c %a "/dev/fd/$fresh_fd")" != 600 ]; then
    exec {fresh_fd}>&-
    rm -f -- "$fresh_name"
    echo "$secret_script: could not make $(shown_path "$fresh_name") owner-only; $(shown_path "$file") is not written" >&2
    return 1
  fi
}

# write_secret FILE COMMAND...: puts what COMMAND prints in place as FILE, owner-only whatever
# the umask or ACL: written through the descriptor of a fresh name beside FILE (open_fresh) and
# renamed over FILE, so the file is never seen half written or open to others, and a link at FILE
# is refused rather than written through.
write_secret() {
  local file=$1
  shift
  refuse_link "$file"
  open_fresh "$file" || return 1
  if ! "$@" >&"$fresh_fd"; then
    exec {fresh_fd}>&-
    rm -f -- "$fresh_name"
    echo "$secret_script: could not write $(shown_path "$file")" >&2
    return 1
  fi
  exec {fresh_fd}>&-
  mv -T -f -- "$fresh_name" "$file"
}

# set_aside NAME WHAT: moves what is at NAME (WHAT says what it is) to a fresh name beside it and
# says so; nothing is removed, and nothing is written or opened through it.
set_aside() {
  local aside
  aside=$(mktemp -u -- "$1.aside.XXXXXXXX")
  mv -T -- "$1" "$aside"
  echo "$secret_script: $(shown_path "$1") was $2, not a log of $(id -un)'s own; moved it aside to $(shown_path "$aside")"
}

# rotate_log FILE: moves FILE.4 to FILE.5, ..., FILE to FILE.1, each name as it is (a link is
# moved, never followed), so each start's log is kept beside the new one; an empty FILE is left
# where it is, to be written on. What no log may be is set aside first (set_aside): at a kept name
# anything but a regular file or a link (a folder, a FIFO), which no log can be moved over; at FILE
# itself anything but a regular file of this account's with one link, since the program whose log
# it is may open FILE as it finds it.
rotate_log() {
  local i name found
  for i in 5 4 3 2 1; do
    name=$1.$i
    if [ -e "$name" ] && [ ! -L "$name" ] && [ ! -f "$name" ]; then set_aside "$name" "a $(stat -c %F -- "$name")"; fi
  done
  if [ -L "$1" ]; then
    set_aside "$1" "a symbolic link"
  elif [ -e "$1" ]; then
    found=$(stat -c '%F:%u:%h' -- "$1")
    case $found in
      "regular file:$(id -u):1" | "regular empty file:$(id -u):1") ;;
      regular*:"$(id -u)":*) set_aside "$1" "a file with ${found##*:} links" ;;
      regular*) set_aside "$1" "a file of $(user_name "$(stat -c %u -- "$1")")'s" ;;
      *) set_aside "$1" "a ${found%%:*}" ;;
    esac
  fi
  [ -s "$1" ] || return 0
  for i in 4 3 2 1; do
    if [ -e "$1.$i" ] || [ -L "$1.$i" ]; then mv -T -f -- "$1.$i" "$1.$((i + 1))"; fi
  done
  mv -T -f -- "$1" "$1.1"
}

# open_log FILE: rotates FILE and opens a fresh log in its place on the descriptor log_fd, for a
# program started here to write: made as a secret is (open_fresh) and renamed over FILE, so a link
# at any of its names leads nowhere.
open_log() {
  rotate_log "$1"
  open_fresh "$1" || exit 1
  mv -T -f -- "$fresh_name" "$1"
  # shellcheck disable=SC2034 # read by the caller, which hands it to the program it starts
  log_fd=$fresh_fd
}
