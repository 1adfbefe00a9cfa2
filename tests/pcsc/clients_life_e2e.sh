#!/bin/bash
# Each client people use, once, against the installed module and a private
# pcscd whose reader holds a personalised simulated CNS card: pkcs11-tool
# (list, login, key-pair generation, write, delete, PIN change), p11tool
# (list, write, delete), p11-kit (the installed module file found without a
# path), NSS (modutil adds the module, certutil lists the card's
# certificate) and PyKCS11.
# usage: clients_life_e2e.sh QOR_CARDSIM BUILD_DIR
set -u
cardsim=$1 build=$2
work=$(mktemp -d /tmp/qor-life-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null || { echo "install failed"; exit 1; }
module=$(find "$work/prefix" -name libqorpkcs11.so | head -1)
modfile=$(find "$work/prefix" -name qorpkcs11.module | head -1)
# p11-kit reads its system module directory: the installed one stands in
# for it in a private mount namespace, so the host's stays untouched.
moddir=$(dirname "$modfile")
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/k.pem" -subj "/CN=QOR Life User" -days 30 \
  -out "$work/c.pem" 2>/dev/null
openssl x509 -in "$work/c.pem" -outform DER -out "$work/c.der"
echo "some data" >"$work/d.txt"
out="$work/out"
"$cardsim" --pcscd --content personalised --image "$work/card.img" -- bash -c '
  M=$1 W=$2; T="pkcs11:token=QOR%20Simulated%20Token"
  pkcs11-tool --module $M -L; echo "list rc=$?"
  pkcs11-tool --module $M --login --pin 12345 -O; echo "login rc=$?"
  pkcs11-tool --module $M --login --pin 12345 --keypairgen --key-type rsa:1024 --id 07 --label life-key; echo "keypairgen rc=$?"
  pkcs11-tool --module $M --login --pin 12345 --write-object $W/c.der --type cert --id 07 --label life-cert; echo "write rc=$?"
  pkcs11-tool --module $M --login --pin 12345 --write-object $W/d.txt --type data --label life-data; echo "write data rc=$?"
  pkcs11-tool --module $M --login --pin 12345 --delete-object --type data --label life-data; echo "delete rc=$?"
  pkcs11-tool --module $M --login --pin 12345 --change-pin --new-pin 54321; echo "change-pin rc=$?"
  pkcs11-tool --module $M --login --pin 54321 --change-pin --new-pin 12345; echo "change-back rc=$?"
  p11tool --provider $M --list-all "$T"; echo "p11tool list rc=$?"
  p11tool --provider $M --login --set-pin=12345 --write --load-certificate $W/c.pem --label p11-cert "$T"; echo "p11tool write rc=$?"
  p11tool --provider $M --login --set-pin=12345 --batch --delete "$T;object=p11-cert"; echo "p11tool delete rc=$?"
  unshare -m sh -c "mount --bind $3 /usr/share/p11-kit/modules && p11-kit list-modules"; echo "p11-kit rc=$?"
  mkdir -p $W/nss && certutil -N -d sql:$W/nss --empty-password
  modutil -dbdir sql:$W/nss -add qor -libfile $M -force; echo "modutil rc=$?"
  echo 12345 >$W/pw
  certutil -L -d sql:$W/nss -h "QOR Simulated Token" -f $W/pw; echo "certutil rc=$?"
  /usr/bin/python3 -c "
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
s = lib.openSession(slot); s.login(\"12345\")
print(\"pykcs11 objects:\", len(s.findObjects()))
s.logout()
" $M; echo "pykcs11 rc=$?"
' sh "$module" "$work" "$moddir" >"$out" 2>&1
cat "$out"
fail=0
for want in "list rc=0" "login rc=0" "keypairgen rc=0" "write rc=0" "write data rc=0" "delete rc=0" \
  "change-pin rc=0" "change-back rc=0" "p11tool list rc=0" "p11tool write rc=0" "p11tool delete rc=0" \
  "p11-kit rc=0" "modutil rc=0" "certutil rc=0" "pykcs11 rc=0" "qorpkcs11: $module" \
  "token: QOR Simulated Token" "QOR Simulated Token:life-cert" "pykcs11 objects:"; do
  grep -q -- "$want" "$out" || { echo "missing: $want"; fail=1; }
done
exit $fail
