#!/usr/bin/python3
# What a user does to a personalised card with PyKCS11, one phase per run
# (writes_growth_e2e.sh runs the phases as separate processes):
#   pairs   five RSA key pairs of 1024 and 2048 bits
#   use     a dozen data objects, labels of every kind of object grown and
#           shrunk through the same handles, a data value that grows and
#           shrinks, objects too large for the card, deletions in random
#           order; what the card then holds is written to STATE
#   check   a fresh process lists exactly what STATE says
#   fill    key pairs until the card is full, no lone half, everything
#           deleted, and a 3000-byte object taken again
# usage: writes_growth.py MODULE PHASE STATE
import json
import random
import sys

import PyKCS11
from PyKCS11 import (CKA_CLASS, CKA_ID, CKA_LABEL, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PRIVATE,
                     CKA_PUBLIC_EXPONENT, CKA_TOKEN, CKA_VALUE, CKF_RW_SESSION, CKF_SERIAL_SESSION,
                     CKO_CERTIFICATE, CKO_DATA, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, PyKCS11Error)

CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_ENCRYPT = 0x105, 0x108, 0x10A, 0x104
CKA_APPLICATION = 0x10
CKR_DEVICE_MEMORY = 0x31
PIN = "12345"
failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text, flush=True)


def expect(cond, text):
    if not cond:
        fail(text)
    return cond


def open_session(module):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    session = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
    session.login(PIN)
    return lib, session


def rv_of(call):
    try:
        call()
        return 0
    except PyKCS11Error as e:
        return e.value


def read(session, obj, types):
    return [bytes(v) if v is not None else None
            for v in session.getAttributeValue(obj, types, allAsBinary=True)]


def generate_pair(session, bits, ident, label):
    pub = [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, False), (CKA_MODULUS_BITS, bits),
           (CKA_PUBLIC_EXPONENT, (1, 0, 1)), (CKA_ID, ident), (CKA_LABEL, label), (CKA_VERIFY, True),
           (CKA_ENCRYPT, True)]
    priv = [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, True), (CKA_ID, ident),
            (CKA_LABEL, label), (CKA_SIGN, True), (CKA_DECRYPT, True)]
    return session.generateKeyPair(pub, priv)


def find(session, cls, label=None):
    templ = [(CKA_CLASS, cls)]
    if label is not None:
        templ.append((CKA_LABEL, label))
    return session.findObjects(templ)


# What the card holds, as a client sees it: class, id, label and value (the
# modulus for keys), in a stable order. The container map's own object is
# protected and not listed.
def snapshot(session):
    objects = []
    for obj in session.findObjects():
        cls, label, ident = read(session, obj, [CKA_CLASS, CKA_LABEL, CKA_ID])
        cls = int.from_bytes(cls, "little")
        if cls in (CKO_PUBLIC_KEY, CKO_PRIVATE_KEY):
            value = read(session, obj, [CKA_MODULUS])[0]
        else:
            value = read(session, obj, [CKA_VALUE])[0]
        objects.append([cls, (ident or b"").hex(), (label or b"").hex(), (value or b"").hex()])
    return sorted(objects)


def phase_pairs(session):
    for n, bits in enumerate([1024, 2048, 1024, 2048, 1024], start=1):
        rv = rv_of(lambda: generate_pair(session, bits, (0x10 + n,), "pair-%d" % n))
        expect(rv == 0, "key pair %d (%d bits): rv=0x%x" % (n, bits, rv))
    pubs, privs = find(session, CKO_PUBLIC_KEY), find(session, CKO_PRIVATE_KEY)
    expect(len(pubs) == 5 and len(privs) == 5, "five pairs listed: %d public, %d private" % (len(pubs), len(privs)))


# Every handle this process holds still reads what it was last given.
def all_handles_intact(session, held, when):
    for obj, (label, value) in held.items():
        try:
            got_label = read(session, obj, [CKA_LABEL])[0]
            got_value = read(session, obj, [CKA_VALUE])[0] if value is not None else None
        except PyKCS11Error as e:
            fail("%s: handle %d answers %s" % (when, obj.value(), e))
            continue
        expect(got_label == label, "%s: handle %d label %r" % (when, obj.value(), got_label[:20] if got_label else None))
        if value is not None:
            expect(got_value == value, "%s: handle %d value of %d bytes" % (when, obj.value(), len(got_value or b"")))


def relabel_through_handle(session, obj, kind, held):
    for length in [1, 40, 64, 120, 200, 9]:
        label = bytes(ord("a") + (i + length) % 26 for i in range(length))
        rv = rv_of(lambda: session.setAttributeValue(obj, [(CKA_LABEL, label.decode())]))
        if not expect(rv == 0, "%s label of %d bytes: rv=0x%x" % (kind, length, rv)):
            continue
        got = rv_of(lambda: read(session, obj, [CKA_LABEL]))
        expect(got == 0 and read(session, obj, [CKA_LABEL])[0] == label,
               "%s label of %d bytes read back through the same handle" % (kind, length))
        if obj in held:
            held[obj] = (label, held[obj][1])
        all_handles_intact(session, held, "after the %s label of %d bytes" % (kind, length))


def phase_use(session, state_file):
    rng = random.Random(18)
    held = {}
    sizes = [1, 17, 100, 500, 1000, 2000, 2980, 2999, 3000, 3001, 3500, 4000]
    data = []
    for n, size in enumerate(sizes):
        value = bytes(rng.randrange(256) for _ in range(size))
        label = b"data-%d" % size
        templ = [(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_PRIVATE, n % 2 == 1), (CKA_LABEL, label.decode()),
                 (CKA_APPLICATION, "growth"), (CKA_VALUE, value)]
        try:
            obj = session.createObject(templ)
        except PyKCS11Error as e:
            fail("data object of %d bytes: %s" % (size, e))
            continue
        held[obj] = (label, value)
        data.append(obj)
        expect(read(session, obj, [CKA_VALUE])[0] == value, "data object of %d bytes read back" % size)
    all_handles_intact(session, held, "after the data objects")

    # Labels of each kind of object, through the handle the search gave.
    cert = find(session, CKO_CERTIFICATE)
    pub = find(session, CKO_PUBLIC_KEY, "pair-2")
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
        rv = rv_of(lambda: session.setAttributeValue(grown, [(CKA_VALUE, value)]))
        if expect(rv == 0, "value of %d bytes: rv=0x%x" % (size, rv)):
            held[grown] = (held[grown][0], value)
            expect(read(session, grown, [CKA_VALUE])[0] == value, "value of %d bytes read back" % size)
        all_handles_intact(session, held, "after the value of %d bytes" % size)

    # Too large for the card: refused as memory, the object as it was.
    target = data[1]
    for what, templ in [("a 65535-byte label", [(CKA_LABEL, "L" * 65535)]),
                        ("a 70000-byte value", [(CKA_VALUE, b"V" * 70000)])]:
        rv = rv_of(lambda: session.setAttributeValue(target, templ))
        expect(rv == CKR_DEVICE_MEMORY, "%s: rv=0x%x, not CKR_DEVICE_MEMORY" % (what, rv))
        all_handles_intact(session, held, "after %s" % what)
    rv = rv_of(lambda: session.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_PRIVATE, False),
                                             (CKA_VALUE, b"V" * 70000)]))
    expect(rv == CKR_DEVICE_MEMORY, "a new 70000-byte object: rv=0x%x, not CKR_DEVICE_MEMORY" % rv)

    # Deletions in random order, each leaving the others readable.
    doomed = [d for d in data if d.value() not in (grown.value(), target.value())]
    rng.shuffle(doomed)
    for obj in doomed[:6]:
        rv = rv_of(lambda: session.destroyObject(obj))
        expect(rv == 0, "deletion of %d: rv=0x%x" % (obj.value(), rv))
        del held[obj]
        all_handles_intact(session, held, "after deleting %d" % obj.value())

    with open(state_file, "w") as f:
        json.dump(snapshot(session), f)
    print("objects kept:", len(snapshot(session)))


def phase_check(session, state_file):
    with open(state_file) as f:
        before = json.load(f)
    now = snapshot(session)
    expect(now == before, "a fresh process lists %d objects, the writer left %d (or their values differ)"
           % (len(now), len(before)))


def phase_fill(session):
    n, rv = 0, 0
    while n < 40:
        n += 1
        rv = rv_of(lambda: generate_pair(session, 2048, (0x40 + n,), "fill-%d" % n))
        if rv != 0:
            break
    print("key pairs taken before the refusal:", n - 1, flush=True)
    expect(rv == CKR_DEVICE_MEMORY, "the full card answers 0x%x, not CKR_DEVICE_MEMORY" % rv)
    pubs = {bytes(read(session, o, [CKA_ID])[0]) for o in find(session, CKO_PUBLIC_KEY)}
    privs = {bytes(read(session, o, [CKA_ID])[0]) for o in find(session, CKO_PRIVATE_KEY)}
    expect(pubs == privs, "lone halves: public only %s, private only %s" % (pubs - privs, privs - pubs))

    for obj in session.findObjects():
        rv = rv_of(lambda: session.destroyObject(obj))
        expect(rv == 0, "deletion of %d: rv=0x%x" % (obj.value(), rv))
    expect(len(session.findObjects()) == 0, "objects left after deleting everything")
    value = bytes(i % 251 for i in range(3000))
    rv = rv_of(lambda: session.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_PRIVATE, False),
                                             (CKA_LABEL, "again"), (CKA_VALUE, value)]))
    expect(rv == 0, "a 3000-byte object on the emptied card: rv=0x%x" % rv)
    again = find(session, CKO_DATA, "again")
    expect(len(again) == 1 and read(session, again[0], [CKA_VALUE])[0] == value, "the 3000-byte object read back")
    rv = rv_of(lambda: generate_pair(session, 2048, (0x7F,), "after"))
    expect(rv == 0, "a key pair on the emptied card: rv=0x%x" % rv)


def main():
    module, phase, state_file = sys.argv[1], sys.argv[2], sys.argv[3]
    lib, session = open_session(module)
    {"pairs": lambda: phase_pairs(session),
     "use": lambda: phase_use(session, state_file),
     "check": lambda: phase_check(session, state_file),
     "fill": lambda: phase_fill(session)}[phase]()
    session.logout()
    session.closeSession()
    print("phase %s: %s" % (phase, "ok" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
