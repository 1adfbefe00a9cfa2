#!/bin/sh
# Real clients write to a personalised CNS card through the module and a
# private pcscd: pkcs11-tool generates a 2048-bit key pair, writes a
# certificate and a data object and deletes the data object; p11tool writes
# and deletes a certificate; after each step a separate pkcs11-tool run
# lists what the card now holds.
# usage: writes_clients_e2e.sh QOR_CARDSIM MODULE PKCS11_TOOL P11TOOL
set -u
cardsim=$1 module=$2 pkcs11tool=$3 p11tool=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/key.pem" -subj /CN=qor-writes -days 2 \
  -outform DER -out "$work/cert.der" 2>/dev/null || exit 1
openssl x509 -inform DER -in "$work/cert.der" -out "$work/cert.pem" || exit 1
head -c 300 /dev/urandom >"$work/data.bin"
out="$work/out"

"$cardsim" --pcscd --content personalised --image "$work/card.img" -- sh -c '
  t=$1 m=$2 p11=$3 w=$4
  list() { "$t" --module "$m" --login --pin 12345 -O; }
  echo "== mechanisms"; "$t" --module "$m" -M
  echo "== keypair"; "$t" --module "$m" --login --pin 12345 --keypairgen --key-type rsa:2048 --label wkey --id 02
  echo "keypair rc=$?"
  echo "== cert"; "$t" --module "$m" --login --pin 12345 --write-object "$w/cert.der" --type cert --label wcert --id 01
  echo "cert rc=$?"
  echo "== data"; "$t" --module "$m" --login --pin 12345 --write-object "$w/data.bin" --type data --label wdata
  echo "data rc=$?"
  echo "== list1"; list
  echo "== delete"; "$t" --module "$m" --login --pin 12345 --delete-object --type data --label wdata
  echo "delete rc=$?"
  echo "== list2"; list
  echo "== p11write"
  GNUTLS_PIN=12345 "$p11" --provider "$m" --login --write --load-certificate "$w/cert.pem" --label pcert \
    "pkcs11:token=QOR%20Simulated%20Token"
  echo "p11write rc=$?"
  echo "== list3"; list
  echo "== p11delete"
  GNUTLS_PIN=12345 "$p11" --provider "$m" --login --batch --delete "pkcs11:object=pcert;type=cert"
  echo "p11delete rc=$?"
  echo "== list4"; list
  echo "== end"
' sh "$pkcs11tool" "$module" "$p11tool" "$work" >"$out" 2>&1
cat "$out"

. "$(cd "$(dirname "$0")/../support" && pwd)/e2e_checks.sh"
expect mechanisms "RSA-PKCS-KEY-PAIR-GEN"
expect keypair "keypair rc=0"
expect keypair "RSA 2048 bits"
expect cert "cert rc=0"
expect data "data rc=0"
expect list1 "label:      wcert"
expect list1 "label:          'wdata'"
expect list1 "label:      wkey"
expect list1 "RSA 2048 bits"
expect delete "delete rc=0"
refuse list2 "wdata"
expect list2 "label:      wcert"
expect p11write "p11write rc=0"
expect list3 "label:      pcert"
expect p11delete "p11delete rc=0"
refuse list4 "pcert"
expect list4 "label:      wcert"
expect list4 "label:      wkey"
exit $fail
