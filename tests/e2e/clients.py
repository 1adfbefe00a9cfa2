#!/usr/bin/python3
# The PyKCS11 steps of clients.sh against the shipped module, one step a
# process; each miss prints "FAIL: ..." and makes the step exit 1.
#   sm-keys, sm-random, sm-ds: secret keys (token and session), random bytes,
#     the signature application's activation, all over secure messaging
#   protected-make, -check, -delete: a protected data object made and grown
#     past its card file, found by a fresh process, deleted
#   growth-pairs, -use, -check, -fill STATE: five key pairs; objects made,
#     relabelled, grown, shrunk, refused as too large, deleted (STATE holds
#     what is left, and a fresh process lists exactly that); a full card
#   life: the user's objects listed after login
# usage: clients.py MODULE STEP [STATE]
import ctypes
import json
import random
import sys

import PyKCS11
from PyKCS11 import (CKA_CLASS, CKA_ID, CKA_KEY_TYPE, CKA_LABEL, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PRIVATE,
                     CKA_PUBLIC_EXPONENT, CKA_TOKEN, CKA_VALUE, CKF_RW_SESSION, CKF_SERIAL_SESSION,
                     CKO_CERTIFICATE, CKO_DATA, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_SECRET_KEY, PyKCS11Error)

CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_ENCRYPT = 0x105, 0x108, 0x10A, 0x104
CKA_APPLICATION, CKA_VALUE_LEN = 0x10, 0x161
CKA_QOR_PROTECTED = 0x80000010
CKR_DEVICE_MEMORY, CKR_PIN_INCORRECT = 0x31, 0xA0
PIN = "12345"
failures = []


def expect(cond, text):
    if not cond:
        failures.append(text)
        print("FAIL:", text, flush=True)
    return cond


# (CK_RV, result) of a call.
def call(f):
    try:
        return 0, f()
    except PyKCS11Error as e:
        return e.value, None


def read(session, obj, types):
    return [bytes(v) if v is not None else None for v in session.getAttributeValue(obj, types, allAsBinary=True)]


def find(session, cls, label=None):
    return session.findObjects([(CKA_CLASS, cls)] + ([(CKA_LABEL, label)] if label is not None else []))


def sm_keys(session, _):
    for name, kind, mech, length in [("aes", PyKCS11.CKK_AES, PyKCS11.CKM_AES_KEY_GEN, 16),
                                     ("des", PyKCS11.CKK_DES, PyKCS11.CKM_DES_KEY_GEN, None),
                                     ("des3", PyKCS11.CKK_DES3, PyKCS11.CKM_DES3_KEY_GEN, None)]:
        for token in (True, False):
            label = "%s-%s" % (name, "token" if token else "session")
            templ = [(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, kind), (CKA_TOKEN, token), (CKA_PRIVATE, True),
                     (CKA_LABEL, label), (CKA_ENCRYPT, True)] + ([(CKA_VALUE_LEN, length)] if length else [])
            rv, key = call(lambda: session.generateKey(templ, PyKCS11.Mechanism(mech, None)))
            got = session.getAttributeValue(key, [CKA_KEY_TYPE, CKA_TOKEN]) if key else None
            expect(rv == 0 and got == [kind, token], "genkey %s: rv=0x%x, type and token %s" % (label, rv, got))


def sm_random(session, _):
    for n in (8, 16, 127, 128, 129, 255, 256, 300):
        rv, out = call(lambda: session.generateRandom(n))
        expect(rv == 0 and len(out) == n and len(set(out)) > 1, "random %d: rv=0x%x %s" % (n, rv, out))


# The vendor calls are not in PyKCS11: called from the module itself on the
# session PyKCS11 opened.
def sm_ds(session, module):
    raw = ctypes.CDLL(module)
    handle = ctypes.c_ulong(int(session.session.value()))
    for fn, pin, want in [("C_ActivateDS", "9999", CKR_PIN_INCORRECT), ("C_DeactivateDS", "2222", 0),
                          ("C_ActivateDS", "1111", 0)]:
        rv = getattr(raw, fn)(handle, ctypes.c_char_p(pin.encode()), ctypes.c_ulong(len(pin)))
        expect(rv == want, "%s with %s: rv=0x%x, not 0x%x" % (fn, pin, rv, want))


PROTECTED_LABEL, PROTECTED_VALUE = "P" * 200, bytes(range(256)) * 4


# A search names the protected scope by the flag.
def find_protected(session):
    return session.findObjects([(CKA_CLASS, CKO_DATA), (CKA_QOR_PROTECTED, b"\x01"),
                                (CKA_APPLICATION, "qor protected")])


def protected_make(session, _):
    obj = session.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_PRIVATE, False),
                                (CKA_QOR_PROTECTED, b"\x01"), (CKA_APPLICATION, "qor protected"),
                                (CKA_LABEL, "protected"), (CKA_VALUE, PROTECTED_VALUE)])
    for label in ("short", PROTECTED_LABEL):
        session.setAttributeValue(obj, [(CKA_LABEL, label)])
        got = read(session, obj, [CKA_LABEL])[0]
        expect(got == label.encode(), "label read back: %d bytes, set %d" % (len(got), len(label)))


def protected_check(session, _):
    found = find_protected(session)
    if expect(len(found) == 1, "found %d protected objects" % len(found)):
        got = read(session, found[0], [CKA_QOR_PROTECTED, CKA_LABEL, CKA_VALUE])
        expect(got == [b"\x01", PROTECTED_LABEL.encode(), PROTECTED_VALUE], "read back %s" % [len(v) for v in got])


def protected_delete(session, _):
    for obj in find_protected(session):
        session.destroyObject(obj)
    expect(not find_protected(session), "a protected object is left")


def generate_pair(session, bits, ident, label):
    pub = [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, False), (CKA_MODULUS_BITS, bits),
           (CKA_PUBLIC_EXPONENT, (1, 0, 1)), (CKA_ID, ident), (CKA_LABEL, label), (CKA_VERIFY, True),
           (CKA_ENCRYPT, True)]
    priv = [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, True), (CKA_ID, ident),
            (CKA_LABEL, label), (CKA_SIGN, True), (CKA_DECRYPT, True)]
    return session.generateKeyPair(pub, priv)


# What the card holds, as a client sees it: class, id, label and value (the
# modulus for keys), in a stable order. The container map's own object is
# protected and not listed.
def snapshot(session):
    objects = []
    for obj in session.findObjects():
        cls, label, ident = read(session, obj, [CKA_CLASS, CKA_LABEL, CKA_ID])
        cls = int.from_bytes(cls, "little")
        value = read(session, obj, [CKA_MODULUS if cls in (CKO_PUBLIC_KEY, CKO_PRIVATE_KEY) else CKA_VALUE])[0]
        objects.append([cls, (ident or b"").hex(), (label or b"").hex(), (value or b"").hex()])
    return sorted(objects)


def growth_pairs(session, _):
    for n, bits in enumerate([1024, 2048, 1024, 2048, 1024], start=1):
        rv, _ = call(lambda: generate_pair(session, bits, (0x10 + n,), "pair-%d" % n))
        expect(rv == 0, "key pair %d (%d bits): rv=0x%x" % (n, bits, rv))
    pubs, privs = find(session, CKO_PUBLIC_KEY), find(session, CKO_PRIVATE_KEY)
    expect(len(pubs) == 5 and len(privs) == 5, "five pairs listed: %d public, %d private" % (len(pubs), len(privs)))


# Every handle this process holds still reads what it was last given.
def all_handles_intact(session, held, when):
    for obj, (label, value) in held.items():
        rv, got = call(lambda: read(session, obj, [CKA_LABEL] + ([CKA_VALUE] if value is not None else [])))
        expect(rv == 0 and got == [label] + ([value] if value is not None else []),
               "%s: handle %d answers 0x%x, %s" % (when, obj.value(), rv, [(v or b"")[:20] for v in got or []]))


def relabel_through_handle(session, obj, kind, held):
    for length in [1, 40, 64, 120, 200, 9]:
        label = bytes(ord("a") + (i + length) % 26 for i in range(length))
        rv, _ = call(lambda: session.setAttributeValue(obj, [(CKA_LABEL, label.decode())]))
        if not expect(rv == 0, "%s label of %d bytes: rv=0x%x" % (kind, length, rv)):
            continue
        rv, got = call(lambda: read(session, obj, [CKA_LABEL]))
        expect(got == [label], "%s label of %d bytes read back through the same handle: rv=0x%x" % (kind, length, rv))
        if obj in held:
            held[obj] = (label, held[obj][1])
        all_handles_intact(session, held, "after the %s label of %d bytes" % (kind, length))


def growth_use(session, state_file):
    rng = random.Random(18)
    held, data = {}, []
    for n, size in enumerate([1, 17, 100, 500, 1000, 2000, 2980, 2999, 3000, 3001, 3500, 4000]):
        value = bytes(rng.randrange(256) for _ in range(size))
        label = b"data-%d" % size
        templ = [(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_PRIVATE, n % 2 == 1), (CKA_LABEL, label.decode()),
                 (CKA_APPLICATION, "growth"), (CKA_VALUE, value)]
        rv, made = call(lambda: session.createObject(templ))
        if not expect(rv == 0, "data object of %d bytes: rv=0x%x" % (size, rv)):
            continue
        held[made] = (label, value)
        data.append(made)
        expect(read(session, made, [CKA_VALUE])[0] == value, "data object of %d bytes read back" % size)
    all_handles_intact(session, held, "after the data objects")

    # Labels of each kind of object, through the handle the search gave.
    cert, pub = find(session, CKO_CERTIFICATE), find(session, CKO_PUBLIC_KEY, "pair-2")
    priv = find(session, CKO_PRIVATE_KEY, "pair-3")
    expect(len(cert) >= 1 and len(pub) == 1 and len(priv) == 1, "a certificate and both keys found")
    for obj in cert[:1] + pub + priv:
        held[obj] = (read(session, obj, [CKA_LABEL])[0], None)
    relabel_through_handle(session, data[0], "data object", held)
    for obj, kind in zip(cert[:1] + pub + priv, ["certificate", "public key", "private key"]):
        relabel_through_handle(session, obj, kind, held)

    # A data value that grows and shrinks again.
    grown = data[2]
    for size in [100, 2990, 3500, 50]:
        value = bytes((i * 7 + size) % 256 for i in range(size))
        rv, _ = call(lambda: session.setAttributeValue(grown, [(CKA_VALUE, value)]))
        if expect(rv == 0, "value of %d bytes: rv=0x%x" % (size, rv)):
            held[grown] = (held[grown][0], value)
            expect(read(session, grown, [CKA_VALUE])[0] == value, "value of %d bytes read back" % size)
        all_handles_intact(session, held, "after the value of %d bytes" % size)

    # Too large for the card: refused as memory, the object as it was.
    target = data[1]
    for what, templ in [("a 65535-byte label", [(CKA_LABEL, "L" * 65535)]),
                        ("a 70000-byte value", [(CKA_VALUE, b"V" * 70000)])]:
        rv, _ = call(lambda: session.setAttributeValue(target, templ))
        expect(rv == CKR_DEVICE_MEMORY, "%s: rv=0x%x, not CKR_DEVICE_MEMORY" % (what, rv))
        all_handles_intact(session, held, "after %s" % what)
    rv, _ = call(lambda: session.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_PRIVATE, False),
                                               (CKA_VALUE, b"V" * 70000)]))
    expect(rv == CKR_DEVICE_MEMORY, "a new 70000-byte object: rv=0x%x, not CKR_DEVICE_MEMORY" % rv)

    # Deletions in random order, each leaving the others readable.
    doomed = [d for d in data if d.value() not in (grown.value(), target.value())]
    rng.shuffle(doomed)
    for obj in doomed[:6]:
        rv, _ = call(lambda: session.destroyObject(obj))
        expect(rv == 0, "deletion of %d: rv=0x%x" % (obj.value(), rv))
        del held[obj]
        all_handles_intact(session, held, "after deleting %d" % obj.value())
    with open(state_file, "w") as f:
        json.dump(snapshot(session), f)


def growth_check(session, state_file):
    with open(state_file) as f:
        before = json.load(f)
    now = snapshot(session)
    expect(now == before, "a fresh process lists %d objects, the writer left %d (or their values differ)"
           % (len(now), len(before)))


def growth_fill(session, _):
    n, rv = 0, 0
    while n < 40 and rv == 0:
        n += 1
        rv, _ = call(lambda: generate_pair(session, 2048, (0x40 + n,), "fill-%d" % n))
    print("key pairs taken before the refusal:", n - 1, flush=True)
    expect(rv == CKR_DEVICE_MEMORY, "the full card answers 0x%x, not CKR_DEVICE_MEMORY" % rv)
    pubs = {read(session, o, [CKA_ID])[0] for o in find(session, CKO_PUBLIC_KEY)}
    privs = {read(session, o, [CKA_ID])[0] for o in find(session, CKO_PRIVATE_KEY)}
    expect(pubs == privs, "lone halves: public only %s, private only %s" % (pubs - privs, privs - pubs))
    for obj in session.findObjects():
        rv, _ = call(lambda: session.destroyObject(obj))
        expect(rv == 0, "deletion of %d: rv=0x%x" % (obj.value(), rv))
    expect(len(session.findObjects()) == 0, "objects left after deleting everything")
    value = bytes(i % 251 for i in range(3000))
    rv, _ = call(lambda: session.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_PRIVATE, False),
                                               (CKA_LABEL, "again"), (CKA_VALUE, value)]))
    expect(rv == 0, "a 3000-byte object on the emptied card: rv=0x%x" % rv)
    again = find(session, CKO_DATA, "again")
    expect(len(again) == 1 and read(session, again[0], [CKA_VALUE])[0] == value, "the 3000-byte object read back")
    rv, _ = call(lambda: generate_pair(session, 2048, (0x7F,), "after"))
    expect(rv == 0, "a key pair on the emptied card: rv=0x%x" % rv)


def life(session, _):
    expect(len(session.findObjects()) > 0, "no object listed after login")


def main():
    module, step = sys.argv[1], sys.argv[2]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    # Random bytes come in a read-only session without login; everything else is the user's.
    user = step != "sm-random"
    session = lib.openSession(slot, CKF_SERIAL_SESSION | (CKF_RW_SESSION if user else 0))
    if user:
        session.login(PIN)
    globals()[step.replace("-", "_")](session, sys.argv[3] if len(sys.argv) > 3 else module)
    if user:
        session.logout()
    session.closeSession()
    print("step %s: %s" % (step, "ok" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
