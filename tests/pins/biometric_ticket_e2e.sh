#!/bin/sh
# A fingerprint's life through pcscd on the module, on the simulated
# biometric card: the SO enrols a finger through the PIN-dialog library,
# the user logs in by fingerprint and exports the kept biometric ticket with
# C_Control, and another process logs in with that ticket. The tests'
# scriptable dialog library is put where the module loads its dialog
# library from, in a mount namespace of this test's own.
# usage: biometric_ticket_e2e.sh QOR_CARDSIM MODULE DRIVER DIALOG_LIBRARY
set -u
cardsim=$1 module=$2 driver=$3 dialog=$4
work=$(mktemp -d /tmp/qor-bio-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/lib"
cp "$dialog" "$work/lib/libQorPinDialog.so"

"$cardsim" --pcscd --content personalised-bio --image "$work/card" -- \
  unshare -m sh -c '
    mount --bind "$1/lib" /usr/local/lib || exit 3
    lib=/usr/local/lib/libQorPinDialog.so
    "$2" "$3" "$lib" enrol "$1/ticket"; echo "enrol rc=$?"
    "$2" "$3" "$lib" login "$1/ticket"; echo "login rc=$?"
  ' sh "$work" "$driver" "$module" >"$work/out" 2>&1
cat "$work/out"

fail=0
for want in "enrol rc=0" "login rc=0"; do
  grep -q "$want" "$work/out" || { echo "missing: $want"; fail=1; }
done
if grep -q FAILED "$work/out"; then fail=1; fi
exit $fail
