#!/bin/bash
# clients.sh SECTION (ctest entries: clients.cmake): real clients on the shipped module through qor-cardsim's pcscd;
# steps write a transcript cut by "== STEP" lines, checks read it. QOR_MODULE, QOR_CARDSIM, QOR_BUILD, QOR_<NAME> set.
set -u
here=$(cd "$(dirname "$0")" && pwd)
M=$QOR_MODULE
W=$(mktemp -d /tmp/qor-e2e.XXXXXX)
trap 'rm -rf "$W"' EXIT
out=$W/out fail=0
token="pkcs11:token=QOR%20Simulated%20Token"

t() { pkcs11-tool --module "$M" "$@"; }
u() { t --login --pin 12345 "$@"; }
py() { /usr/bin/python3 "$here/clients.py" "$M" "$@"; }
# step NAME COMMAND...: the transcript's part NAME holds the output and "NAME rc=STATUS"; any status but 0 fails.
step() { echo "== $1"; "${@:2}"; set -- "$1" $?; echo "$1 rc=$2"; [ "$2" = 0 ] || echo "FAIL: $1"; }
# The transcript shown, once: before the first expect or refuse, or at the section's end.
checks() { [ -n "${shown:-}" ] || { exec >&3 2>&1; cat "$out"; shown=1; }; }
# mark NAME COMMAND...: as step, for commands that print their own results or may fail.
mark() { echo "== $1"; "${@:2}"; }
part() { sed -n "/^== $1\$/,/^== /p" "$out"; }
# expect / refuse NAME TEXT...: each TEXT is (is not) in the part NAME.
expect() { checks; for w in "${@:2}"; do part "$1" | grep -q -- "$w" || { echo "missing in $1: $w"; fail=1; }; done; }
refuse() { checks; for w in "${@:2}"; do part "$1" | grep -q -- "$w" && { echo "found in $1: $w"; fail=1; }; done; }
# cert NAME CN [BITS]: a self-signed certificate, $W/NAME.pem and .der, its key $W/NAME.key.
cert() {
  openssl req -x509 -newkey "rsa:${3:-1024}" -nodes -keyout "$W/$1.key" -subj "/CN=$2" -days 2 \
    -out "$W/$1.pem" 2>/dev/null && openssl x509 -in "$W/$1.pem" -outform DER -out "$W/$1.der"
}

# The module's two slots, the card's token and its mechanisms (p11tool loading it: second, life).
slots() {
  step pkcs11-tool t -I -L -M
  expect pkcs11-tool "Cryptoki version 2.20" "Slot 0 (0x0): Virtual PCD 00 00" "Slot 1 (0x1): Virtual PCD 00 01" \
    "(empty)" "token label        : QOR Simulated Token" "token manufacturer : Veltra Smartcard Solutions" \
    "serial num         : QSIMCNS1" "RSA-PKCS-KEY-PAIR-GEN"
}

# Objects written and deleted by pkcs11-tool and p11tool, each followed by a listing in another process.
objects() {
  cert w qor-writes
  head -c 300 /dev/urandom >"$W/data.bin"
  step keypair u --keypairgen --key-type rsa:2048 --label wkey --id 02
  step cert u --write-object "$W/w.der" --type cert --label wcert --id 01
  step data u --write-object "$W/data.bin" --type data --label wdata
  step list1 u -O
  step delete u --delete-object --type data --label wdata
  step list2 u -O
  step p11write env GNUTLS_PIN=12345 p11tool --provider "$M" --login --write --load-certificate "$W/w.pem" \
    --label pcert "$token"
  step list3 u -O
  step p11delete env GNUTLS_PIN=12345 p11tool --provider "$M" --login --batch --delete "pkcs11:object=pcert;type=cert"
  step list4 u -O
  expect list1 "label:      wcert" "label:          'wdata'" "label:      wkey" "RSA 2048 bits"
  refuse list2 "wdata"; expect list3 "label:      pcert"
  refuse list4 "pcert"; expect list4 "label:      wcert" "label:      wkey"
}

# Only the public of two data objects listed without login; wrong PINs counted down in the flags, reset by the right.
visibility() {
  echo "value of the public object" >"$W/public"; echo "value of the private object" >"$W/private"
  step put-public u --write-object "$W/public" --type data --label "public object"
  step put-private u --write-object "$W/private" --type data --label "private object" --private
  step public t -O
  step login u -O
  mark wrong t --login --pin 99999 -O
  step "flags after one" t -T
  t --login --pin 99999 -O
  step "flags after two" t -T
  step "login again" u -O
  step "flags after reset" t -T
  expect public "label:          'public object'"; refuse public "private object"
  expect login "label:          'public object'" "label:          'private object'"
  expect wrong "CKR_PIN_INCORRECT"; refuse wrong "private object"
  expect "flags after one" "user PIN count low"; expect "flags after two" "final user PIN try"
  expect "login again" "label:          'private object'"
  refuse "flags after reset" "user PIN count low" "final user PIN try"
}

# The user PIN changed, initialised by the SO, blocked and unblocked: after each step only the PIN it set logs in.
pins() {
  login() { t --login --pin "$1" -O >/dev/null 2>&1; echo "login $1 rc=$?"; }
  step change t --change-pin --pin 12345 --new-pin 54321
  for pin in 12345 54321; do login $pin; done
  step init t --init-pin --login --login-type so --so-pin 12345678 --new-pin 11223
  for pin in 54321 11223 99999 99999 99999 11223; do login $pin; done
  step unlock t --init-pin --login --login-type so --so-pin 12345678 --new-pin 33445
  login 33445
  checks
  local order want="login 12345 rc=1 login 54321 rc=0 login 54321 rc=1 login 11223 rc=0 login 99999 rc=1 \
login 99999 rc=1 login 99999 rc=1 login 11223 rc=1 login 33445 rc=0 "
  order=$(grep -o "login [0-9]* rc=[0-9]" "$out" | tr '\n' ' ')
  [ "$order" = "$want" ] || { printf 'logins: %s\nwanted: %s\n' "$order" "$want"; fail=1; }
}

# A user PIN's life (lives), each step a process: on the card in slot 0, then on a blank second card C_InitToken made.
pin_life() {
  "$QOR_CARDSIM" --slot 1 --content blank >/dev/null 2>&1 &
  local so=12345678 sim=$! c
  trap "kill $sim 2>/dev/null; rm -rf '$W'" EXIT
  lives 0
  for _ in $(seq 50); do t -T 2>/dev/null | grep -q "Slot 1 (0x1)" && break; sleep 0.2; done
  step "init-token 1" t --slot 1 --init-token --so-pin $so --label "PIN life"
  step "init-pin 1" t --slot 1 --init-pin --login --login-type so --so-pin $so --new-pin 12345
  QOR_SLOT_INDEX=1 lives 1
  for c in 0 1; do
    expect "flags $c" "user PIN to be changed"; refuse "changed $c" "user PIN to be changed"
    expect "so-flags $c" "user PIN locked"; refuse "so-flags $c" "SO PIN"
    expect "after $c" "label:          'life-private'"
  done
}
# lives SLOT: one life of the user PIN on the card in the slot (its user PIN 12345 at the start and the end).
lives() {
  local s="--slot $1" so=12345678
  echo "private value" >"$W/life-private"
  step "must-change $1" py must-change
  step "flags $1" t $s -T
  step "change $1" t $s --change-pin --pin 12345 --new-pin 54321
  step "changed $1" t $s -T
  step "write $1" t $s --login --pin 54321 --write-object "$W/life-private" --type data --label life-private --private
  for _ in 1 2 3; do t $s --login --pin 99999 -O >/dev/null 2>&1; done
  step "locked $1" py set-pin-locked
  step "so-flags $1" t $s -T
  step "so-login $1" t $s --session-rw --login --login-type so --so-pin $so -O
  step "unblock $1" t $s --init-pin --login --login-type so --so-pin $so --new-pin 12345
  step "after $1" t $s --login --pin 12345 -O
}

# The installed module on the demo card, found by path, p11-kit (its module file bound over the system's), NSS, PyKCS11.
life() {
  cmake --install "$QOR_BUILD" --prefix "$W/prefix" >/dev/null || { echo "install failed"; exit 1; }
  M=$(find "$W/prefix" -name libqorpkcs11.so | head -1)
  local moddir=$(dirname "$(find "$W/prefix" -name qorpkcs11.module | head -1)")
  cert life "QOR Life User"
  step write u --write-object "$W/life.der" --type cert --id 07 --label life-cert
  step p11list p11tool --provider "$M" --list-all "$token"
  step p11-kit unshare -m sh -c "mount --bind '$moddir' /usr/share/p11-kit/modules && p11-kit list-modules"
  mkdir "$W/nss" && certutil -N -d "sql:$W/nss" --empty-password
  step modutil modutil -dbdir "sql:$W/nss" -add qor -libfile "$M" -force
  echo 12345 >"$W/pw"
  step certutil certutil -L -d "sql:$W/nss" -h "QOR Simulated Token" -f "$W/pw"
  step pykcs11 py life
  expect p11list "life-cert"
  expect p11-kit "qorpkcs11: $M" "token: QOR Simulated Token"
  expect certutil "QOR Simulated Token:life-cert" "QOR Simulated Token:QOR Demo User"
}

# Objects written through the CNS token by another process, before the clients list them and between listings.
second() {
  step objects "$QOR_CNS_OBJECTS" --reader "Virtual PCD 00 00" 3 --cert
  step pkcs11-tool t -O
  step p11tool p11tool --provider "$M" --list-all
  step writer "$QOR_CNS_OBJECTS" --reader "Virtual PCD 00 00" --first 3 1
  step again t -O
  expect pkcs11-tool "label:          'object 0'" "label:          'object 2'" "application:    'qor'" \
    "Certificate Object; type = X.509 cert" "subject:    DN: CN=QOR Listed User"
  expect p11tool "Label: object 1" "Type: X.509 Certificate"
  [ "$(part again | grep -c "label:          'object 3'")" = 1 ] || { echo "object 3 not listed once"; fail=1; }
}

# The SO enrols a finger, the user logs in by it, another process by its ticket (the tests' dialog library in place).
bio() {
  mkdir "$W/lib" && cp "$QOR_TEST_PINDIALOG" "$W/lib/libQorPinDialog.so"
  unshare -m bash -c 'mount --bind "$1/lib" /usr/local/lib || exit 3
    for s in enrol login; do
      echo "== $s"; /usr/bin/python3 "$2" "$3" bio-$s "$1/ticket" || echo "FAIL: $s"
    done' sh "$W" "$here/clients.py" "$M"
}

# A user's long session (clients.py growth-*), a certificate for each key pair by pkcs11-tool.
growth() {
  for n in 1 2 3 4 5; do cert "g$n" "qor growth $n"; done
  step pairs py growth-pairs
  for n in 1 2 3 4 5; do step "cert $n" u --write-object "$W/g$n.der" --type cert --id "1$n" --label "cert-$n"; done
  for p in use check fill; do step $p py "growth-$p" "$W/state"; done
}

# Secure-messaging sessions the module opens itself (clients.py sm-*), a private key imported, a fresh listing.
sm() {
  cert sm "QOR SM" 2048
  step keys py sm-keys "$W/keys"
  step import u --write-object "$W/sm.key" --type privkey --label imported --id 21
  step random py sm-random
  step list u -O
  step values py sm-values "$W/keys"
  step ds py sm-ds
  expect list "label:      aes-token" "label:      des-token" "label:      des3-token" "label:      imported"
  refuse list "session"
}

# A protected data object made and grown, found and deleted, one process each.
protected() { for s in make check delete; do step $s py "protected-$s"; done; }

# The simulated card's demonstration content as a user meets it.
demo() {
  step public t -O
  step private u -O --type privkey
  step help "$QOR_CARDSIM" --help
  expect public "Certificate Object" "subject:    DN: CN=QOR Demo User" "Public Key Object; RSA 2048 bits" \
    "label:      QOR Demo User"
  expect private "Private Key Object; RSA" "label:      QOR Demo User"
  expect help "RSA key pair" 'token label "QOR Simulated Token"' "token URI pkcs11:token=QOR%20Simulated%20Token"
}

# The signature application of a blank card pkcs11-tool initialised: keys only after its PIN, presented and cleared;
# C_SetPIN2; the synchronising policy; deactivation and activation; a second C_InitToken builds it anew. rc values:
# 0x0 CKR_OK, 0x101 CKR_USER_NOT_LOGGED_IN, 0xa0 CKR_PIN_INCORRECT, 0x103 CKR_USER_TYPE_INVALID.
ds() {
  local so=87654321 user=24601 changed=13570
  export DS_CREATION_POLICY=2 DS_NAME_PREFIX=DS
  init() {
    step "init-token${1:-}" t --init-token --so-pin $so --label "DS e2e"
    step "init-pin${1:-}" t --init-pin --login --login-type so --so-pin $so --new-pin $user
  }
  init
  mark no-signature-pin py ds keygen $user - DS01 sig1
  mark keygen py ds keygen $user $so DS01 sig1 again
  mark plain-key py ds keygen $user - XX01 plain
  mark list py ds list $user
  mark client-list t --login --pin $user -O --type privkey
  mark setpin2 py ds setpin2 ds 99999 $user
  for a in "ds $so $user" "dspuk $so 11223344" "other $user $user"; do py ds setpin2 $a; done
  # The signature PIN follows the user PIN: the user login alone serves it.
  DS_SYNCH_POLICY=1 step change-pin t --change-pin --pin $user --new-pin $changed
  DS_SYNCH_POLICY=1 DS_VERIFICATION_POLICY=1 mark synch py ds keygen $changed - DS02 sig2
  mark deactivate py ds deactivate 2222
  py ds keygen $changed $changed DS03 sig3
  mark activate py ds activate 1111
  py ds keygen $changed $changed DS03 sig3
  init " again"
  mark reinit py ds list $user
  mark rebuilt py ds setpin2 ds $so $user
  for a in "deactivate 2222" "activate 1111" "keygen $user $user DS01 sig1" "list $user"; do py ds $a; done
  for p in "no-signature-pin 0x101" "keygen 0x0" "plain-key 0x0" "synch 0x0" "activate 0x0" "rebuilt 0x0"; do
    expect "${p% *}" "keygen rc=${p#* }"
  done
  # The signature PIN was presented for the first pair and cleared after it.
  expect keygen "signature-login rc=0x0" "keygen-again rc=0x101"
  expect list "key id=DS01 label=sig1 always=1 bits=1024 public-modulus-matches=1" \
    "key id=XX01 label=plain always=0 bits=1024 public-modulus-matches=1"
  refuse list "id=DS012"
  expect client-list "sig1" "plain"
  expect setpin2 "setpin2-ds rc=0xa0" "setpin2-ds rc=0x0" "setpin2-dspuk rc=0x0" "setpin2-other rc=0x103"
  expect deactivate "deactivate rc=0x0"; refuse deactivate "keygen rc=0x0"; expect activate "activate rc=0x0"
  refuse reinit "key id="
  # Made anew: its PIN back at the SO PIN, its deactivation PIN with its tries again, its key places free.
  expect rebuilt "setpin2-ds rc=0x0" "deactivate rc=0x0" "activate rc=0x0" \
    "key id=DS01 label=sig1 always=1 bits=1024 public-modulus-matches=1"
  refuse rebuilt "id=DS02"
}

# A card that takes short APDUs only: RSA pairs of the smallest, a middle and the largest size made and their public
# keys read back, private keys of those sizes imported. Secret keys of every size: card_keys_short_e2e.
short_keys() {
  for bits in 1024 2048 4096; do
    cert "k$bits" "QOR Short $bits" $bits
    step "pair $bits" u --keypairgen --key-type rsa:$bits --label "pair-$bits" --id "${bits:0:2}"
    step "read $bits" t --read-object --type pubkey --id "${bits:0:2}" -o "$W/pub$bits"
    openssl pkey -pubin -inform DER -in "$W/pub$bits" -text -noout | head -1
    step "import $bits" u --write-object "$W/k$bits.key" --type privkey --label "import-$bits" --id "${bits:0:1}9"
  done
  step list u -O
  for b in 2048 4096; do expect "read $b" "Public-Key: ($b bit)"; done
  expect list "label:      import-2048" "label:      import-4096" "RSA 2048 bits" "RSA 4096 bits"
}

# Processes and threads making, relabelling and destroying objects at once.
stress() { step stress "$QOR_STRESS" "$M" 8 8 20; }

# pcscd restarted and the card pulled under a client (clients.py restart runs both), in private namespaces.
restart() {
  step restart timeout 120 unshare -m -n -i --propagation private sh -c 'mkdir -p /run/pcscd &&
    mount -t tmpfs -o mode=0755 tmpfs /run/pcscd && ip link set lo up && exec "$@"' sh \
    /usr/bin/python3 "$here/clients.py" "$M" restart "$W"
}

# Token keys of every kind until the card is full, found in fresh processes, destroyed and made again (clients.py).
keys() { for s in make check churn check; do step "$s" py "keys-$s" "$W/keys"; done; }

# Two users of one host sharing the reader (the program runs its own pcscd).
multi_user() { checks; "$QOR_TEST_MULTI_USER" || fail=1; }

declare -F "$1" >/dev/null || { echo "no section $1"; exit 2; }
exec 3>&1 >"$out" 2>&1
"$1"
checks
grep -q "^FAIL\|Traceback" "$out" && { echo "a step failed or broke off"; fail=1; }
exit $fail
