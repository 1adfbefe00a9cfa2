#!/bin/sh
# Real Cryptoki clients load the built module against a private pcscd whose
# first reader holds the simulated card, and show the module's two slots.
# usage: clients_e2e.sh QOR_CARDSIM MODULE PKCS11_TOOL P11TOOL
set -u
cardsim=$1 module=$2 pkcs11tool=$3 p11tool=$4
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$cardsim" --pcscd -- sh -c '
  "$1" --module "$2" -I -L -M
  echo "pkcs11-tool rc=$?"
  "$3" --provider "$2" --list-tokens
  echo "p11tool rc=$?"
' sh "$pkcs11tool" "$module" "$p11tool" >"$out" 2>&1
cat "$out"

fail=0
expect() {
  if ! grep -q -- "$1" "$out"; then
    echo "missing: $1"
    fail=1
  fi
}
expect "Cryptoki version 2.20"
expect "Slot 0 (0x0): Virtual PCD 00 00"
expect "Slot 1 (0x1): Virtual PCD 00 01"
expect "(empty)"
expect "p11tool rc=0"
# Slot 0's card shows either its token or, while the module cannot
# recognise the card, exactly that.
if ! grep -q "token not recognized\|token label" "$out"; then
  echo "slot 0 shows neither a token nor an unrecognised card"
  fail=1
fi
if grep -q "initialization error\|locking error" "$out"; then
  echo "p11tool could not initialise the module"
  fail=1
fi
exit $fail
