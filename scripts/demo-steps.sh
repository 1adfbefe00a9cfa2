#!/usr/bin/env bash
# The demo's client steps, run by demo.sh inside the private pcscd.
# usage: demo-steps.sh MODULE WORKDIR
set -u
M=$1 W=$2
SO=12345678 PIN=1234567 NEWPIN=7654321
P11="pkcs11-tool --module $M"
step() { echo; echo "== $*"; }
# run COMMAND...: shown as it can be pasted (arguments with spaces quoted), then run.
run() {
  local a line='$'
  for a in "${@//$M/libqorpkcs11.so}"; do [[ $a == *[[:space:]]* ]] && a="'$a'"; line+=" $a"; done
  echo "$line"
  "$@"; local rc=$?; [ $rc -eq 0 ] || echo "(exit status $rc)"; return $rc
}
notyet() { echo "   -> this step needs module work that is not merged yet; the demo goes on."; }

step "Slots and tokens (the card is blank: its token is not initialised)"
run $P11 --list-slots
step "C_InitToken: SO PIN $SO, label 'QOR Demo Token'"
run $P11 --init-token --so-pin $SO --label "QOR Demo Token" || notyet
run $P11 --list-token-slots
step "C_InitPIN: the security officer sets the user PIN"
run $P11 --init-pin --so-pin $SO --pin $PIN || notyet
step "Login as the user"
run $P11 --login --pin $PIN --list-objects || notyet
step "An RSA 2048 key pair generated on the card"
run $P11 --login --pin $PIN --keypairgen --key-type rsa:2048 --id 01 --label "demo key" || notyet
step "A certificate for it, made with openssl, written to the card"
if run $P11 --read-object --type pubkey --id 01 -o "$W/pub.der" >/dev/null; then
  openssl pkey -pubin -inform DER -in "$W/pub.der" -out "$W/pub.pem"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$W/ca.key" -subj "/CN=QOR Demo CA" -days 30 -out "$W/ca.pem" 2>/dev/null
  openssl x509 -new -subj "/CN=QOR Demo User" -force_pubkey "$W/pub.pem" -CA "$W/ca.pem" -CAkey "$W/ca.key" \
    -days 365 -outform DER -out "$W/cert.der" 2>/dev/null ||
    openssl x509 -in "$W/ca.pem" -outform DER -out "$W/cert.der"
  run $P11 --login --pin $PIN --write-object "$W/cert.der" --type cert --id 01 --label "demo cert" || notyet
else
  notyet
fi
step "A data object written"
echo "Hello from the QOR demo" >"$W/data.txt"
run $P11 --login --pin $PIN --write-object "$W/data.txt" --type data --label "demo data" --application-label "qor demo" || notyet
step "The objects on the card with their attributes"
run $P11 --login --pin $PIN --list-objects || notyet
step "Change the user PIN ($PIN -> $NEWPIN)"
run $P11 --login --pin $PIN --change-pin --new-pin $NEWPIN || notyet
step "A wrong PIN, then the try counter in the token flags; login and logout"
/usr/bin/python3 - "$M" "$NEWPIN" <<'PY' || notyet
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
def flags():
    f = lib.getTokenInfo(slot).flags
    return ", ".join(n for n, b in [("user PIN count low", PyKCS11.CKF_USER_PIN_COUNT_LOW),
        ("user PIN final try", PyKCS11.CKF_USER_PIN_FINAL_TRY), ("user PIN locked", PyKCS11.CKF_USER_PIN_LOCKED),
        ("user PIN initialized", PyKCS11.CKF_USER_PIN_INITIALIZED), ("user PIN to be changed", PyKCS11.CKF_USER_PIN_TO_BE_CHANGED)]
        if f & b) or "none of the PIN flags"
s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
try:
    s.login("0000000")
except PyKCS11.PyKCS11Error as e:
    print("C_Login with a wrong PIN:", e)
print("token flags now:", flags())
s.login(sys.argv[2]); print("C_Login with the right PIN: CKR_OK")
print("token flags now:", flags())
s.logout(); print("C_Logout: CKR_OK")
s.closeSession()
PY
exit 0
