#!/bin/sh
# pkcs11-tool against the module and a private pcscd whose reader holds the
# simulated personalised CNS card: the user PIN changed, initialised by the
# security officer, blocked by wrong PINs and unblocked with the SO PIN;
# after each step only the PIN it set logs in.
# usage: pins_e2e.sh QOR_CARDSIM MODULE PKCS11_TOOL
set -u
cardsim=$1 module=$2 tool=$3
out=$(mktemp)
image=$(mktemp -u /tmp/qor-pins-e2e.XXXXXX)
trap 'rm -f "$out" "$image"' EXIT

"$cardsim" --pcscd --content personalised --image "$image" -- sh -c '
  t=$1 m=$2
  login() { "$t" --module "$m" --login --pin "$1" -O >/dev/null 2>&1; echo "login $1 rc=$?"; }
  "$t" --module "$m" --change-pin --pin 12345 --new-pin 54321
  echo "change rc=$?"
  login 12345
  login 54321
  "$t" --module "$m" --init-pin --login --login-type so --so-pin 12345678 --new-pin 11223
  echo "init rc=$?"
  login 54321
  login 11223
  login 99999
  login 99999
  login 99999
  login 11223
  "$t" --module "$m" --unlock-pin --puk 12345678 --new-pin 33445
  echo "unlock rc=$?"
  login 33445
' sh "$tool" "$module" >>"$out" 2>&1
cat "$out"

fail=0
expect() {
  if ! grep -q -- "$1" "$out"; then
    echo "missing: $1"
    fail=1
  fi
}
expect "change rc=0"
expect "login 12345 rc=1"
expect "init rc=0"
expect "unlock rc=0"
expect "login 33445 rc=0"
# In order: the changed PIN, the initialised one, the blocked one, the
# unblocked one.
order=$(grep -o "login [0-9]* rc=[0-9]" "$out" | tr '\n' ' ')
want="login 12345 rc=1 login 54321 rc=0 login 54321 rc=1 login 11223 rc=0 login 99999 rc=1 login 99999 rc=1 login 99999 rc=1 login 11223 rc=1 login 33445 rc=0 "
if [ "$order" != "$want" ]; then
  echo "logins: $order"
  echo "wanted: $want"
  fail=1
fi
exit $fail
