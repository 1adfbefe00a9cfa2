#!/bin/sh
# Real Cryptoki clients against the module and a private pcscd whose first
# reader holds a personalised CNS card with public objects written through
# the CNS token: pkcs11-tool and p11tool show the token and its objects with
# their attributes; an object another process then writes through its own
# CNS token is seen by the next client.
# usage: clients_e2e.sh QOR_CARDSIM QOR_CNS_OBJECTS MODULE PKCS11_TOOL P11TOOL
set -u
cardsim=$1 objects=$2 module=$3 pkcs11tool=$4 p11tool=$5
out=$(mktemp)
image=$(mktemp -u /tmp/qor-cns-e2e.XXXXXX)
trap 'rm -f "$out" "$image"' EXIT

"$objects" --image "$image" 3 --cert >"$out" 2>&1 || { cat "$out"; exit 1; }
"$cardsim" --pcscd --image "$image" -- sh -c '
  "$1" --module "$2" -L -O
  echo "pkcs11-tool rc=$?"
  "$3" --provider "$2" --list-all
  echo "p11tool rc=$?"
  "$4" --reader "Virtual PCD 00 00" --first 3 1
  echo "writer rc=$?"
  "$1" --module "$2" -O
  echo "pkcs11-tool again rc=$?"
' sh "$pkcs11tool" "$module" "$p11tool" "$objects" >>"$out" 2>&1
cat "$out"

fail=0
expect() {
  if ! grep -q -- "$1" "$out"; then
    echo "missing: $1"
    fail=1
  fi
}
expect "token label        : QOR Simulated Token"
expect "token manufacturer : Veltra Smartcard Solutions"
expect "serial num         : QSIMCNS1"
expect "label:          'object 0'"
expect "label:          'object 2'"
expect "application:    'qor'"
expect "Certificate Object; type = X.509 cert"
expect "subject:    DN: CN=QOR Listed User"
expect "pkcs11-tool rc=0"
expect "Label: object 1"
expect "Type: X.509 Certificate"
expect "p11tool rc=0"
expect "writer rc=0"
expect "pkcs11-tool again rc=0"
# The object written by the other process, seen by the next client.
if [ "$(sed -n '/writer rc=0/,$p' "$out" | grep -c "label:          'object 3'")" != 1 ]; then
  echo "the object written by the other process was not listed"
  fail=1
fi
exit $fail
