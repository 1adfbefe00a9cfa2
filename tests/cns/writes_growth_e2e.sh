#!/bin/sh
# A user's session with a personalised CNS card through the shipped module
# and a private pcscd, nothing given to the module that it does not make
# itself: PyKCS11 generates five key pairs, pkcs11-tool writes a
# certificate for each, PyKCS11 makes, relabels, grows, shrinks and deletes
# objects, a fresh process lists exactly what was left, and key pairs are
# taken until the card is full (see tools/writes_growth.py).
# usage: writes_growth_e2e.sh QOR_CARDSIM MODULE PKCS11_TOOL
set -u
cardsim=$1 module=$2 pkcs11tool=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for n in 1 2 3 4 5; do
  openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/key$n.pem" -subj "/CN=qor growth $n" -days 2 \
    -outform DER -out "$work/cert$n.der" 2>/dev/null || exit 1
done

"$cardsim" --pcscd --content personalised --image "$work/card.img" -- sh -c '
  py=$1 m=$2 t=$3 w=$4
  /usr/bin/python3 "$py" "$m" pairs "$w/state.json" || echo "FAIL: phase pairs"
  for n in 1 2 3 4 5; do
    "$t" --module "$m" --login --pin 12345 --write-object "$w/cert$n.der" --type cert --id 1$n --label "cert-$n" \
      >/dev/null 2>&1 || echo "FAIL: certificate $n rc=$?"
  done
  /usr/bin/python3 "$py" "$m" use "$w/state.json" || echo "FAIL: phase use"
  /usr/bin/python3 "$py" "$m" check "$w/state.json" || echo "FAIL: phase check"
  /usr/bin/python3 "$py" "$m" fill "$w/state.json" || echo "FAIL: phase fill"
' sh "$here/tools/writes_growth.py" "$module" "$pkcs11tool" "$work" >"$work/out" 2>&1
cat "$work/out"
if grep -q "FAIL" "$work/out" || ! grep -q "phase fill: ok" "$work/out"; then
  exit 1
fi
exit 0
