#!/bin/sh
# The simulated card's demonstration content as a user meets it: through a
# private pcscd and the shipped module, pkcs11-tool lists the key pair and
# the certificate the card holds and the private key after the user's
# login; qor-cardsim --help says what the card holds.
# usage: demo_content_e2e.sh QOR_CARDSIM MODULE PKCS11_TOOL
set -u
cardsim=$1 module=$2 pkcs11tool=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cardsim" --help >"$work/help" 2>&1
"$cardsim" --pcscd --content demo -- sh -c '
  t=$1 m=$2
  echo "== public"; "$t" --module "$m" -O
  echo "== private"; "$t" --module "$m" --login --pin 12345 -O --type privkey
  echo "== end"
' sh "$pkcs11tool" "$module" >"$work/out" 2>&1
cat "$work/out"

out="$work/out"
. "$(cd "$(dirname "$0")/../support" && pwd)/e2e_checks.sh"
expect public "Certificate Object"
expect public "subject:    DN: CN=QOR Demo User"
expect public "Public Key Object; RSA 2048 bits"
expect public "label:      QOR Demo User"
expect private "Private Key Object; RSA"
expect private "label:      QOR Demo User"
grep -q "RSA key pair" "$work/help" || { echo "--help does not describe the demo card"; fail=1; }
exit $fail
