#!/bin/sh
# Secure-messaging sessions the module opens itself, end to end: the shipped
# module, the private pcscd and a personalised simulated card that insists on
# secure messaging for secret keys, private-key parts and the signature
# application's PINs; nothing is given to the module that a user's setup
# would not give it.
#   - C_GenerateKey of AES-128, DES and DES3 keys, token and session keys;
#   - an RSA 2048 private key imported with pkcs11-tool;
#   - C_GenerateRandom of 8 to 300 bytes;
#   - the token keys listed by a fresh process;
#   - C_ActivateDS and C_DeactivateDS on the card's signature application.
# usage: secure_messaging_e2e.sh QOR_CARDSIM MODULE PKCS11_TOOL
set -u
cardsim=$1 module=$2 pkcs11tool=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl genrsa -out "$work/key.pem" 2048 2>/dev/null || exit 1
out="$work/out"

"$cardsim" --pcscd --content personalised --image "$work/card.img" -- sh -c '
  t=$1 m=$2 w=$3 py=$4
  echo "== keys"; /usr/bin/python3 "$py" "$m" keys
  echo "== import"; "$t" --module "$m" --login --pin 12345 --write-object "$w/key.pem" --type privkey \
    --label imported --id 21
  echo "import rc=$?"
  echo "== random"; /usr/bin/python3 "$py" "$m" random
  echo "== list"; "$t" --module "$m" --login --pin 12345 -O
  echo "== ds"; /usr/bin/python3 "$py" "$m" ds
  echo "== end"
' sh "$pkcs11tool" "$module" "$work" "$here/secure_messaging_e2e.py" >"$out" 2>&1
cat "$out"

. "$(cd "$(dirname "$0")/../support" && pwd)/e2e_checks.sh"
expect keys "genkey aes-token: CKR_OK type=CKK_AES token=True"
expect keys "genkey aes-session: CKR_OK type=CKK_AES token=False"
expect keys "genkey des-token: CKR_OK type=CKK_DES token=True"
expect keys "genkey des-session: CKR_OK type=CKK_DES token=False"
expect keys "genkey des3-token: CKR_OK type=CKK_DES3 token=True"
expect keys "genkey des3-session: CKR_OK type=CKK_DES3 token=False"
expect import "import rc=0"
for n in 8 16 127 128 129 255 256 300; do
  expect random "random $n: CKR_OK got=$n varied=True"
done
for label in aes-token des-token des3-token imported; do
  expect list "label:      $label"
done
refuse list "session"
expect ds "activate wrong: CKR_PIN_INCORRECT"
expect ds "deactivate: CKR_OK"
expect ds "activate: CKR_OK"
if grep -q Traceback "$out"; then
  echo "a client step broke off"
  fail=1
fi
exit $fail
