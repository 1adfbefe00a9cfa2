#!/bin/sh
# pkcs11-tool against the module and a private pcscd whose reader holds a
# personalised CNS card with a public and a private data object: without
# login only the public one is listed; with the user PIN both are; a wrong
# PIN is refused and the token flags then show the try counter going down.
# usage: clients_e2e.sh QOR_CARDSIM QOR_LOGIN_OBJECTS MODULE PKCS11_TOOL
set -u
cardsim=$1 objects=$2 module=$3 pkcs11tool=$4
out=$(mktemp)
image=$(mktemp -u /tmp/qor-login-e2e.XXXXXX)
trap 'rm -f "$out" "$image"' EXIT

"$objects" "$image" >"$out" 2>&1 || { cat "$out"; exit 1; }
"$cardsim" --pcscd --image "$image" -- sh -c '
  echo "== public"
  "$1" --module "$2" -O
  echo "public rc=$?"
  echo "== login"
  "$1" --module "$2" --login --pin 12345 -O
  echo "login rc=$?"
  echo "== wrong"
  "$1" --module "$2" --login --pin 99999 -O
  echo "wrong rc=$?"
  echo "== flags after one"
  "$1" --module "$2" -T
  "$1" --module "$2" --login --pin 99999 -O
  echo "== flags after two"
  "$1" --module "$2" -T
  echo "== login again"
  "$1" --module "$2" --login --pin 12345 -O
  echo "again rc=$?"
  echo "== flags after reset"
  "$1" --module "$2" -T
' sh "$pkcs11tool" "$module" >>"$out" 2>&1
cat "$out"

. "$(cd "$(dirname "$0")/../support" && pwd)/e2e_checks.sh"
expect public "label:          'public object'"
refuse public "private object"
expect public "public rc=0"
expect login "label:          'public object'"
expect login "label:          'private object'"
expect login "login rc=0"
expect wrong "CKR_PIN_INCORRECT"
refuse wrong "private object"
expect "flags after one" "user PIN count low"
expect "flags after two" "final user PIN try"
expect "login again" "label:          'private object'"
expect "login again" "again rc=0"
refuse "flags after reset" "user PIN count low"
refuse "flags after reset" "final user PIN try"
exit $fail
