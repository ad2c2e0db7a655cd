#!/usr/bin/env bash
# Makes the certificates of nodes that exchange files over mutual TLS:
#
#     scripts/node-pki.sh DIR NODE[=NAME] [NODE[=NAME] ...]
#
# In DIR: a certificate authority (ca.pem, ca.key) with its empty CRL (crl.pem; nginx and the
# server both refuse to start without one), and for each NODE a key (NODE.key) and a certificate
# (NODE.pem) whose common name is the node id. The certificate serves as the node's nginx server
# certificate towards its peers and as its client certificate towards them (serverAuth and
# clientAuth). Its subjectAltName is NAME, the name or address the peers connect to (the peers'
# `tlsPeerName`, or the host of their `apiBase`); an address becomes an IP entry. Without NAME it
# is the node id.
#
# An existing CA in DIR is reused, so a node can be added later; an existing node certificate is
# kept. For each node it prints the two values its peers' configurations need: the subject as
# nginx reports it (RFC 2253 order, for `nodeAuth.peerCertificateSubjects`) and the SHA-256
# fingerprint (for `peers[].certFingerprint`), as
#     NODE subject=CN=NODE fingerprint=<64 hex digits>
# Keys are written owner-only (0600 on the descriptor they are written through, whatever the umask
# or a default ACL of DIR), under a fresh name made exclusively in DIR and renamed into place; an
# existing key found open to others is made owner-only, and says so. A DIR this script makes is
# 0700, its ACL's entries masked off. A DIR that belongs to another account or that another
# account can change, or that lies in a folder another account than root owns or can change, and
# a key or certificate path that is a symbolic link, are refused with a message naming it and
# saying how to make it safe (scripts/secret-files.sh: a folder the account's own group of one may
# write to is the account's, and so is its own folder in a sticky one such as /tmp).
set -euo pipefail
secret_script="node-pki.sh"
# shellcheck source=scripts/secret-files.sh
source "$(dirname "$0")/secret-files.sh"

if [ $# -lt 2 ]; then
  echo "usage: $0 DIR NODE[=NAME] [NODE[=NAME] ...]" >&2
  exit 64
fi
dir=$1
shift
umask 077
dir=$(realpath -m "$dir")
if [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
  judge_place "$dir" "the certificate folder" folder
  mkdir -p "$(dirname "$dir")"
  mkdir -m 700 "$dir" 2>/dev/null || true
fi
judge_place "$dir" "the certificate folder" folder
days=${KIVS_PKI_DAYS:-825}
# new_key FILE: a fresh private key put in place as FILE.
ec_key() { openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null; }
new_key() { write_secret "$1" ec_key; }

# openssl ca keeps its serial and index beside the CA; the CRL is made from them. The
# configuration names them relative to DIR, where openssl ca runs: openssl reads "$", "#", quotes
# and backslashes in a configuration's values as its own syntax, which DIR's path may hold.
cat >"$dir/ca.cnf" <<EOF
[ ca ]
default_ca = node_ca
[ node_ca ]
database = ca.index
serial = ca.serial
crlnumber = ca.crlnumber
default_md = sha256
default_crl_days = 30
EOF
owner_only "$dir/ca.key"
refuse_link "$dir/ca.pem" "$dir/crl.pem"
if [ ! -s "$dir/ca.key" ] || [ ! -s "$dir/ca.pem" ]; then
  new_key "$dir/ca.key"
  openssl req -new -x509 -key "$dir/ca.key" -out "$dir/ca.pem" -days "$days" -subj "/CN=j5kivs node CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  : >"$dir/ca.index"
  echo 1000 >"$dir/ca.crlnumber"
  echo 1000 >"$dir/ca.serial"
fi
[ -f "$dir/ca.index" ] || : >"$dir/ca.index"
[ -s "$dir/ca.crlnumber" ] || echo 1000 >"$dir/ca.crlnumber"
[ -s "$dir/ca.serial" ] || echo 1000 >"$dir/ca.serial"
# A fresh CRL on every run: nginx refuses peers whose CRL has passed its next update.
(cd "$dir" && openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem 2>/dev/null)
chmod 644 "$dir/ca.pem" "$dir/crl.pem"

is_address() { [[ $1 =~ ^[0-9]+(\.[0-9]+){3}$ || $1 == *:* ]]; }

for entry in "$@"; do
  node=${entry%%=*}
  name=${entry#*=}
  [ "$entry" != "$node" ] || name=$node
  if ! [[ $node =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]]; then
    echo "$0: bad node id \"$node\" (letters, digits, '.', '_', '-')" >&2
    exit 64
  fi
  owner_only "$dir/$node.key"
  refuse_link "$dir/$node.pem"
  if [ ! -s "$dir/$node.pem" ] || [ ! -s "$dir/$node.key" ]; then
    if is_address "$name"; then san="IP:$name"; else san="DNS:$name"; fi
    new_key "$dir/$node.key"
    openssl req -new -key "$dir/$node.key" -subj "/CN=$node" -out "$dir/$node.csr" 2>/dev/null
    serial=$(cat "$dir/ca.serial")
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth,clientAuth" "subjectAltName=$san" >"$dir/$node.ext"
    openssl x509 -req -in "$dir/$node.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial "0x$serial" \
      -days "$days" -sha256 -extfile "$dir/$node.ext" -out "$dir/$node.pem" 2>/dev/null
    printf '%X\n' $((16#$serial + 1)) >"$dir/ca.serial"
    rm -f "$dir/$node.csr" "$dir/$node.ext"
    chmod 644 "$dir/$node.pem"
  fi
  subject=$(openssl x509 -in "$dir/$node.pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
  fingerprint=$(openssl x509 -in "$dir/$node.pem" -noout -fingerprint -sha256 | sed 's/^.*=//; s/://g' |
    tr 'A-F' 'a-f')
  printf '%s subject=%s fingerprint=%s\n' "$node" "$subject" "$fingerprint"
done
