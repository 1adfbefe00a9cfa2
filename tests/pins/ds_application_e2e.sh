#!/bin/sh
# The digital-signature application end to end, through the private pcscd on
# the shipped module, on a blank simulated card: pkcs11-tool initialises the
# token and the user PIN; keys go into the application by the creation policy
# (DS_CREATION_POLICY=2, DS_NAME_PREFIX) only after the signature PIN, which
# the module presents for the generation and clears after it; the keys are
# listed with their companion data; C_SetPIN2 changes the signature PIN and
# its unblocking PIN; under DS_SYNCH_POLICY=1 a user PIN change carries the
# signature PIN along; C_DeactivateDS and C_ActivateDS; a second
# C_InitToken builds the application anew.
# usage: ds_application_e2e.sh QOR_CARDSIM MODULE PKCS11_TOOL DRIVER
set -u
cardsim=$1 module=$2 tool=$3 driver=$4
work=$(mktemp -d /tmp/qor-ds-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT
out="$work/out"

"$cardsim" --pcscd --content blank --image "$work/card" -- sh -c '
  t=$1 m=$2 d=$3
  so=87654321 user=24601 changed=13570
  export DS_CREATION_POLICY=2 DS_NAME_PREFIX=DS
  init() {
    "$t" --module "$m" --init-token --so-pin $so --label "DS e2e"; echo "init-token rc=$?"
    "$t" --module "$m" --init-pin --login --login-type so --so-pin $so --new-pin $user; echo "init-pin rc=$?"
  }
  echo "== init"; init
  echo "== no-signature-pin"; "$d" "$m" keygen $user - DS01 sig1
  echo "== keygen"; "$d" "$m" keygen $user $so DS01 sig1 again
  echo "== plain-key"; "$d" "$m" keygen $user - XX01 plain
  echo "== list"; "$d" "$m" list $user
  echo "== client-list"; "$t" --module "$m" --login --pin $user -O --type privkey
  echo "== setpin2"
  "$d" "$m" setpin2 ds 99999 $user
  "$d" "$m" setpin2 ds $so $user
  "$d" "$m" setpin2 dspuk $so 11223344
  "$d" "$m" setpin2 other $user $user
  echo "== synch"
  DS_SYNCH_POLICY=1 "$t" --module "$m" --change-pin --pin $user --new-pin $changed; echo "change-pin rc=$?"
  DS_SYNCH_POLICY=1 DS_VERIFICATION_POLICY=1 "$d" "$m" keygen $changed - DS02 sig2
  echo "== deactivate"; "$d" "$m" deactivate 2222
  "$d" "$m" keygen $changed $changed DS03 sig3
  echo "== activate"; "$d" "$m" activate 1111
  "$d" "$m" keygen $changed $changed DS03 sig3
  echo "== reinit"; init
  "$d" "$m" list $user
  echo "== rebuilt"
  "$d" "$m" setpin2 ds $so $user
  "$d" "$m" deactivate 2222
  "$d" "$m" activate 1111
  "$d" "$m" keygen $user $user DS01 sig1
  "$d" "$m" list $user
  echo "== end"
' sh "$tool" "$module" "$driver" >"$out" 2>&1
cat "$out"

. "$(cd "$(dirname "$0")/../support" && pwd)/e2e_checks.sh"
# rc values: 0x0 CKR_OK, 0x101 CKR_USER_NOT_LOGGED_IN, 0xa0 CKR_PIN_INCORRECT,
# 0x103 CKR_USER_TYPE_INVALID.
expect init "init-token rc=0"
expect init "init-pin rc=0"
expect no-signature-pin "keygen rc=0x101"
# The signature PIN was presented for the first pair and cleared after it.
expect keygen "signature-login rc=0x0"
expect keygen "keygen rc=0x0"
expect keygen "keygen-again rc=0x101"
expect plain-key "keygen rc=0x0"
expect list "key id=DS01 label=sig1 always=1 bits=1024 public-modulus-matches=1"
expect list "key id=XX01 label=plain always=0 bits=1024 public-modulus-matches=1"
refuse list "id=DS012"
expect client-list "sig1"
expect client-list "plain"
expect setpin2 "setpin2-ds rc=0xa0"
expect setpin2 "setpin2-ds rc=0x0"
expect setpin2 "setpin2-dspuk rc=0x0"
expect setpin2 "setpin2-other rc=0x103"
expect synch "change-pin rc=0"
# The signature PIN followed the user PIN: the user login alone serves it.
expect synch "keygen rc=0x0"
expect deactivate "deactivate rc=0x0"
refuse deactivate "keygen rc=0x0"
expect activate "activate rc=0x0"
expect activate "keygen rc=0x0"
expect reinit "init-token rc=0"
expect reinit "init-pin rc=0"
refuse reinit "key id="
# The application made anew: its PIN back at the SO PIN, its deactivation
# PIN with its tries again, its key places free.
expect rebuilt "setpin2-ds rc=0x0"
expect rebuilt "deactivate rc=0x0"
expect rebuilt "activate rc=0x0"
expect rebuilt "keygen rc=0x0"
expect rebuilt "key id=DS01 label=sig1 always=1 bits=1024 public-modulus-matches=1"
refuse rebuilt "id=DS02"
exit $fail
