#!/usr/bin/python3
# clients.py MODULE STEP [STATE | ARGS...]: clients.sh's PyKCS11 steps, one a process; a miss prints "FAIL: ...".
import ctypes, json, os, pathlib, random, subprocess, sys, tempfile, time

import PyKCS11
from PyKCS11 import *  # noqa: F403 (the CK* names)

CKA_QOR_PROTECTED = 0x80000010
MODULE = sys.argv[1]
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

# A call that should end with want; whether it did.
def check(f, text, want=0):
    rv = call(f)[0]
    return expect(rv == want, "%s: rv=0x%x, not 0x%x" % (text, rv, want))

# A vendor function (not in PyKCS11) of the module on the session PyKCS11 opened; bytes go with their length.
def vendor(session, fn, *args):
    f = getattr(ctypes.CDLL(MODULE), fn)
    f.restype = ctypes.c_ulong
    params = [ctypes.c_ulong(int(session.session.value()))]
    for a in args:
        params += ([ctypes.c_char_p(a), ctypes.c_ulong(len(a))] if isinstance(a, bytes)
                   else [ctypes.c_ulong(a)] if isinstance(a, int) else [a])
    return f(*params)

read = lambda s, obj, types: [None if v is None else bytes(v) for v in s.getAttributeValue(obj, types, True)]
find = lambda s, cls, label=None: s.findObjects([(CKA_CLASS, cls)] + ([(CKA_LABEL, label)] if label else []))
load = lambda path: json.loads(pathlib.Path(path).read_text())
save = lambda path, value: pathlib.Path(path).write_text(json.dumps(value))

data = lambda value, label=None, private=False: [(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_PRIVATE, private),
                                                 (CKA_VALUE, value)] + ([(CKA_LABEL, label)] if label else [])

def secret_key(session, kind, mech, label, length=None, token=True):
    templ = [(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, kind), (CKA_TOKEN, token), (CKA_PRIVATE, True),
             (CKA_LABEL, label), (CKA_ENCRYPT, True)] + ([(CKA_VALUE_LEN, length)] if length else [])
    return session.generateKey(templ, PyKCS11.Mechanism(mech, None))

# Leaves in STATE the token keys' values for sm-values, a sensitive AES key beside them.
def sm_keys(session, state_file):
    for name, kind, mech, length in [("aes", CKK_AES, CKM_AES_KEY_GEN, 32), ("des", CKK_DES, CKM_DES_KEY_GEN, None),
                                     ("des3", CKK_DES3, CKM_DES3_KEY_GEN, None)]:
        for token in (True, False):
            label = "%s-%s" % (name, "token" if token else "session")
            rv, key = call(lambda: secret_key(session, kind, mech, label, length, token))
            got = session.getAttributeValue(key, [CKA_KEY_TYPE, CKA_TOKEN]) if key else None
            expect(rv == 0 and got == [kind, token], "genkey %s: rv=0x%x, type and token %s" % (label, rv, got))
    sensitive = [(CKA_TOKEN, True), (CKA_SENSITIVE, True), (CKA_VALUE_LEN, 16), (CKA_LABEL, "aes-sensitive")]
    check(lambda: session.generateKey(sensitive, PyKCS11.Mechanism(PyKCS11.CKM_AES_KEY_GEN, None)), "sensitive key")
    save(state_file, {k: read(session, find(session, CKO_SECRET_KEY, k)[0], [CKA_VALUE])[0].hex()
                      for k in ("aes-token", "des-token", "des3-token")})

# A fresh process reads each extractable token key's value; the sensitive one answers CKR_ATTRIBUTE_SENSITIVE.
def sm_values(session, state_file):
    for label, value in load(state_file).items():
        got = read(session, find(session, CKO_SECRET_KEY, label)[0], [CKA_VALUE])[0]
        expect(got == bytes.fromhex(value), "%s read back: %s" % (label, got.hex()))
    probe = PyKCS11.LowLevel.ckattrlist(1)
    probe[0].SetType(CKA_VALUE)
    rv = session.lib.C_GetAttributeValue(session.session, find(session, CKO_SECRET_KEY, "aes-sensitive")[0], probe)
    expect(rv == CKR_ATTRIBUTE_SENSITIVE, "the sensitive key's value: rv=0x%x" % rv)

def sm_random(session):
    for n in (8, 16, 127, 128, 129, 255, 256, 300):
        rv, out = call(lambda: session.generateRandom(n))
        expect(rv == 0 and len(out) == n and len(set(out)) > 1, "random %d: rv=0x%x %s" % (n, rv, out))

def sm_ds(session):
    for fn, pin, want in [("C_ActivateDS", b"9999", CKR_PIN_INCORRECT), ("C_DeactivateDS", b"2222", 0),
                          ("C_ActivateDS", b"1111", 0)]:
        rv = vendor(session, fn, pin)
        expect(rv == want, "%s with %s: rv=0x%x, not 0x%x" % (fn, pin, rv, want))

# A search names the protected scope by the flag.
PROTECTED = [(CKA_QOR_PROTECTED, b"\x01"), (CKA_APPLICATION, "qor protected")]
PROTECTED_LABEL, PROTECTED_VALUE = "P" * 200, bytes(range(256)) * 4

def protected_make(session):
    obj = session.createObject(data(PROTECTED_VALUE, "protected") + PROTECTED)
    for label in ("short", PROTECTED_LABEL):
        session.setAttributeValue(obj, [(CKA_LABEL, label)])
        got = read(session, obj, [CKA_LABEL])[0]
        expect(got == label.encode(), "label read back: %d bytes, set %d" % (len(got), len(label)))

def protected_check(session):
    found = session.findObjects([(CKA_CLASS, CKO_DATA)] + PROTECTED)
    if expect(len(found) == 1, "found %d protected objects" % len(found)):
        got = read(session, found[0], [CKA_QOR_PROTECTED, CKA_LABEL, CKA_VALUE])
        expect(got == [b"\x01", PROTECTED_LABEL.encode(), PROTECTED_VALUE], "read back %s" % [len(v) for v in got])

def protected_delete(session):
    for obj in session.findObjects([(CKA_CLASS, CKO_DATA)] + PROTECTED):
        session.destroyObject(obj)
    expect(not session.findObjects([(CKA_CLASS, CKO_DATA)] + PROTECTED), "a protected object is left")

def generate_pair(session, bits, ident, label, decrypt=True):
    pub = [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, False), (CKA_MODULUS_BITS, bits),
           (CKA_PUBLIC_EXPONENT, (1, 0, 1)), (CKA_ID, ident), (CKA_LABEL, label), (CKA_VERIFY, True),
           (CKA_ENCRYPT, True)]
    priv = [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, True), (CKA_ID, ident),
            (CKA_LABEL, label), (CKA_SIGN, True), (CKA_DECRYPT, decrypt)]
    return session.generateKeyPair(pub, priv)

# The signature application, printing "STEP rc=0xN": keygen USER SIGN|- ID LABEL [again] (a pair that does not
# decrypt, its kind left to the creation policy); list USER; activate|deactivate PIN; setpin2 KIND OLD NEW.
def ds(s, cmd, *args):
    report = lambda step, rv: print("%s rc=0x%x" % (step, rv), flush=True) or rv
    login = lambda step, p, kind=PyKCS11.CKU_USER: report(step, call(lambda: s.login(p, kind))[0])
    if cmd == "keygen" and not login("login", args[0]) and (
            args[1] == "-" or not login("signature-login", args[1], PyKCS11.CKU_CONTEXT_SPECIFIC)):
        for step, more in [("keygen", "")] + [("keygen-again", "2")] * (len(args) > 4):
            report(step, call(lambda: generate_pair(s, 1024, (args[2] + more).encode(), args[3] + more, False))[0])
    elif cmd == "list" and not login("login", args[0]):
        for key in find(s, CKO_PRIVATE_KEY):
            ident, label, always, modulus = read(s, key, [CKA_ID, CKA_LABEL, CKA_ALWAYS_AUTHENTICATE, CKA_MODULUS])
            pubs = s.findObjects([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_ID, ident)])
            same = modulus is not None and any(read(s, p, [CKA_MODULUS])[0] == modulus for p in pubs)
            print("key id=%s label=%s always=%d bits=%d public-modulus-matches=%d" % (
                ident.decode(), label.decode(), always[0] if always else -1, len(modulus or b"") * 8, same))
    elif cmd in ("activate", "deactivate"):
        report(cmd, vendor(s, "C_%sDS" % cmd.capitalize(), args[0].encode()))
    elif cmd == "setpin2":
        kind = {"ds": 3, "dspuk": 4, "user": PyKCS11.CKU_USER}.get(args[0], PyKCS11.CKU_CONTEXT_SPECIFIC)
        report("setpin2-" + args[0], vendor(s, "C_SetPIN2", args[1].encode(), args[2].encode(), kind))

# What the card holds as a client sees it: class, id, label and value (the modulus for keys), in a stable order.
def snapshot(session):
    objects = []
    for obj in session.findObjects():
        cls, label, ident = read(session, obj, [CKA_CLASS, CKA_LABEL, CKA_ID])
        cls = int.from_bytes(cls, "little")
        value = read(session, obj, [CKA_MODULUS if cls in (CKO_PUBLIC_KEY, CKO_PRIVATE_KEY) else CKA_VALUE])[0]
        objects.append([cls, (ident or b"").hex(), (label or b"").hex(), (value or b"").hex()])
    return sorted(objects)

def growth_pairs(session):
    for n, bits in enumerate([1024, 2048, 1024, 2048, 1024], start=1):
        check(lambda: generate_pair(session, bits, (0x10 + n,), "pair-%d" % n), "key pair %d (%d bits)" % (n, bits))
    pubs, privs = find(session, CKO_PUBLIC_KEY), find(session, CKO_PRIVATE_KEY)
    expect(len(pubs) == 5 and len(privs) == 5, "five pairs listed: %d public, %d private" % (len(pubs), len(privs)))

# Every handle this process holds still reads what it was last given.
def all_handles_intact(session, held, when):
    for obj, (label, value) in held.items():
        rv, got = call(lambda: read(session, obj, [CKA_LABEL] + ([CKA_VALUE] if value is not None else [])))
        expect(rv == 0 and got == [label] + ([value] if value is not None else []),
               "%s: handle %d answers 0x%x, %s" % (when, obj.value(), rv, [(v or b"")[:20] for v in got or []]))

# Changes an attribute through obj's handle, reads it back there, and finds every held handle intact.
def change(session, held, obj, attr, value, what):
    if not check(lambda: session.setAttributeValue(obj, [(attr, value)]), what):
        return
    value = value.encode() if isinstance(value, str) else value
    rv, got = call(lambda: read(session, obj, [attr]))
    expect(got == [value], "%s read back through the same handle: rv=0x%x" % (what, rv))
    if obj in held:
        held[obj] = (value, held[obj][1]) if attr == CKA_LABEL else (held[obj][0], value)
    all_handles_intact(session, held, "after " + what)

def growth_use(session, state_file):
    rng = random.Random(18)
    held, made = {}, []
    for n, size in enumerate([1, 17, 100, 500, 1000, 2000, 2980, 2999, 3000, 3001, 3500, 4000]):
        value, label = bytes(rng.randrange(256) for _ in range(size)), "data-%d" % size
        rv, obj = call(lambda: session.createObject(data(value, label, n % 2 == 1) + [(CKA_APPLICATION, "growth")]))
        if expect(rv == 0, "data object of %d bytes: rv=0x%x" % (size, rv)):
            held[obj] = (label.encode(), value)
            made.append(obj)
            expect(read(session, obj, [CKA_VALUE])[0] == value, "data object of %d bytes read back" % size)
    all_handles_intact(session, held, "after the data objects")
    # Labels of each kind of object, through the handle the search gave.
    cert, pub = find(session, CKO_CERTIFICATE), find(session, CKO_PUBLIC_KEY, "pair-2")
    priv = find(session, CKO_PRIVATE_KEY, "pair-3")
    expect(len(cert) >= 1 and len(pub) == 1 and len(priv) == 1, "a certificate and both keys found")
    for obj in cert[:1] + pub + priv:
        held[obj] = (read(session, obj, [CKA_LABEL])[0], None)
    for obj, kind in zip(made[:1] + cert[:1] + pub + priv, ["data object", "certificate", "public key", "private key"]):
        for length in [1, 40, 64, 120, 200, 9]:
            label = "".join(chr(ord("a") + (i + length) % 26) for i in range(length))
            change(session, held, obj, CKA_LABEL, label, "the %s label of %d bytes" % (kind, length))
    # A data value that grows and shrinks again.
    for size in [100, 2990, 3500, 50]:
        change(session, held, made[2], CKA_VALUE, bytes((i * 7 + size) % 256 for i in range(size)),
               "the value of %d bytes" % size)
    # Too large for the card: refused as memory, the object as it was.
    for what, templ in [("a 65535-byte label", [(CKA_LABEL, "L" * 65535)]),
                        ("a 70000-byte value", [(CKA_VALUE, b"V" * 70000)])]:
        check(lambda: session.setAttributeValue(made[1], templ), what, CKR_DEVICE_MEMORY)
        all_handles_intact(session, held, "after %s" % what)
    check(lambda: session.createObject(data(b"V" * 70000)), "a new 70000-byte object", CKR_DEVICE_MEMORY)
    # Deletions in random order, each leaving the others readable.
    doomed = made[:1] + made[3:]
    rng.shuffle(doomed)
    for obj in doomed[:6]:
        check(lambda: session.destroyObject(obj), "deletion of %d" % obj.value())
        del held[obj]
        all_handles_intact(session, held, "after deleting %d" % obj.value())
    save(state_file, snapshot(session))

def growth_check(session, state_file):
    before, now = load(state_file), snapshot(session)
    expect(now == before, "a fresh process lists %d objects, the writer left %d (or their values differ)"
           % (len(now), len(before)))

def growth_fill(session, _):
    n, rv = 0, 0
    while n < 40 and rv == 0:
        n += 1
        rv = call(lambda: generate_pair(session, 2048, (0x40 + n,), "fill-%d" % n))[0]
    print("key pairs taken before the refusal:", n - 1, flush=True)
    expect(rv == CKR_DEVICE_MEMORY, "the full card answers 0x%x, not CKR_DEVICE_MEMORY" % rv)
    pubs, privs = ({read(session, o, [CKA_ID])[0] for o in find(session, c)} for c in (CKO_PUBLIC_KEY, CKO_PRIVATE_KEY))
    expect(pubs == privs, "lone halves: public only %s, private only %s" % (pubs - privs, privs - pubs))
    for obj in session.findObjects():
        check(lambda: session.destroyObject(obj), "deletion of %d" % obj.value())
    expect(len(session.findObjects()) == 0, "objects left after deleting everything")
    value = bytes(i % 251 for i in range(3000))
    check(lambda: session.createObject(data(value, "again")), "a 3000-byte object on the emptied card")
    again = find(session, CKO_DATA, "again")
    expect(len(again) == 1 and read(session, again[0], [CKA_VALUE])[0] == value, "the 3000-byte object read back")
    check(lambda: generate_pair(session, 2048, (0x7F,), "after"), "a key pair on the emptied card")

# Whether cond() came true within limit seconds.
def eventually(cond, what, limit=20):
    deadline = time.monotonic() + limit
    while not cond():
        if time.monotonic() > deadline:
            return expect(False, "%s: not within %d s" % (what, limit))
        time.sleep(0.1)
    return True

# pcscd restarted under a process keeping the module, then the card pulled and put back: the sessions it had end, a
# new one logs in and lists. The step runs the daemon and the card itself.
def restart(work):
    os.makedirs(work + "/conf", exist_ok=True)
    pathlib.Path(work + "/conf/vpcd").write_text('FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:0x8C7B\nCHANNELID '
                                                 '0x8C7B\nLIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n')
    spawn = lambda *argv: subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    daemon = lambda: spawn("/usr/sbin/pcscd", "--foreground", "-c", work + "/conf")
    card = lambda: spawn(os.environ["QOR_CARDSIM"], "--content", "demo", "--image", work + "/card")
    running = [daemon(), card()]
    lib = PyKCS11.PyKCS11Lib()
    stop = lambda n: running[n].terminate() or running[n].wait(10)

    def token_back(want=True):
        return call(lambda: lib.getTokenInfo(0))[0] == 0 if want else not lib.getSlotList(tokenPresent=True)

    def log_in_and_list(when):
        rv, session = call(lambda: lib.openSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION))
        if expect(rv == 0, "%s: a new session: rv=0x%x" % (when, rv)):
            check(lambda: session.login("12345"), when + ": login")
            rv, found = call(lambda: session.findObjects())
            expect(rv == 0 and found, "%s: objects listed: rv=0x%x, %s" % (when, rv, found))
            return session

    try:
        eventually(lambda: b"QOR Simulated Token" in subprocess.run(
            ["pkcs11-tool", "--module", MODULE, "-T"], capture_output=True).stdout, "the token at the start")
        # Another process holding the module first: its listener, not this one's, counts the card events.
        running.append(subprocess.Popen([sys.executable, "-c", "import PyKCS11, time; p = PyKCS11.PyKCS11Lib(); "
                                         "p.load(%r); print(flush=True); time.sleep(300)" % MODULE],
                                        stdout=subprocess.PIPE))
        running[-1].stdout.readline()
        lib.load(MODULE)
        held = log_in_and_list("at the start")
        stop(0)
        running[0] = daemon()
        eventually(token_back, "the token after pcscd restarted")
        check(lambda: held.findObjects(), "the session held across the restart", CKR_SESSION_HANDLE_INVALID)
        log_in_and_list("after pcscd restarted")
        stop(1)
        eventually(lambda: token_back(False), "the card pulled")
        running[1] = card()
        eventually(token_back, "the card put back")
        log_in_and_list("after the card was put back")
        start = time.monotonic()
        check(lambda: lib.lib.C_Finalize(), "C_Finalize")
        print("C_Finalize took %.3f s" % (time.monotonic() - start), flush=True)
    finally:
        for p in running:
            p.terminate()

# The SO marks the user PIN as to be changed (C_Control), the user logged in again after.
def must_change(session):
    session.logout()
    session.login("12345678", PyKCS11.CKU_SO)
    expect(vendor(session, "C_Control", 1, None, 0, None, None) == 0, "C_Control must-change")
    session.logout()
    session.login("12345")

# C_SetPIN on the blocked user PIN, three times, the SO PIN given as the old value.
def set_pin_locked(session):
    for _ in range(3):
        check(lambda: session.setPin("12345678", "24680"), "C_SetPIN on the blocked PIN", PyKCS11.CKR_PIN_LOCKED)

# A finger's life on the biometric card, the tests' dialog library scripted as the fingerprint dialog: bio-enrol: the
# SO enrols finger 3 (record index 2), the user logs in by it and saves the ticket text in STATE; bio-login: another
# process logs in with that text. The dialog's records are read and written at their fields' offsets.
FINGER, SAMPLE, TEMPLATE = 2, b"FINGER-3", b"PUBLIC-TEMPLATE-3"
PCSC = ctypes.CDLL("libpcsclite.so.1")

field = lambda record, offset, ctype, n=1: (ctype * n).from_address(record + offset)

# The dialog's command on the module's card handle: (status word, data), (0, b"") without an answer.
def transmit(handle, apdu):
    reply, n = ctypes.create_string_buffer(300), ctypes.c_ulong(300)
    rv = PCSC.SCardTransmit(ctypes.c_long(handle), ctypes.byref(ctypes.c_char.in_dll(PCSC, "g_rgSCardT1Pci")), apdu,
                            ctypes.c_ulong(len(apdu)), None, reply, ctypes.byref(n))
    return (reply.raw[n.value - 2] << 8 | reply.raw[n.value - 1], reply.raw[:n.value - 2]) if rv == 0 else (0, b"")

# Selected the token application, then a command with the biometric key (CLA 80, P2 23).
def to_token(handle, ins, p1, body):
    return transmit(handle, b"\x00\xA4\x00\x00")[0] == 0x9000 and transmit(
        handle, b"\x00\xA4\x00\x00\x02\x11\x00")[0] == 0x9000 and transmit(
        handle, bytes([0x80, ins, p1, 0x23, len(body)]) + body + (b"\0" if ins == 0x20 else b"")) or (0, b"")

# A tag, its length and its body (DER, as the card's short ones too); an unsigned big-endian number as an INTEGER.
def der(tag, body):
    n, k = len(body), (len(body).bit_length() + 7) // 8
    return bytes([tag]) + (bytes([n]) if n < 128 else bytes([0x80 | k]) + n.to_bytes(k, "big")) + body

integer = lambda value: der(0x02, b"\0" * (value[0] >= 0x80) + value)

def init_script(record):
    expect(field(record, 144, ctypes.c_uint)[0] == 3, "the initialisation dialog is asked for a finger")
    field(record, 168, ctypes.c_ubyte, 10)[:] = [int(i == FINGER) for i in range(10)]
    field(record, 152, ctypes.c_int)[0] = 0
    return 0

# The card initialisation writes the finger's templates with the CHANGE of the biometric key.
def card_init_script(record, _):
    items = der(0x8A, bytes([FINGER + 1])) + der(0x84, b"QSIM-BIO") + der(0x81, SAMPLE) + der(0x82, TEMPLATE)
    sw = to_token(field(record, 256, ctypes.c_long)[0], 0x24, 0, der(0xEA, items))[0]
    return 0 if expect(sw == 0x9000, "the card initialisation writes the finger") else 1

# The login dialog verifies the finger on the card; with a key in the record it hands the ticket back encrypted.
def login_script(record):
    asked, enrolled = field(record, 200, ctypes.c_uint)[0], [bool(b) for b in field(record, 216, ctypes.c_ubyte, 10)]
    finger = FINGER if enrolled[FINGER] else field(record, 226, ctypes.c_ubyte)[0]
    sw, reply = to_token(field(record, 2584, ctypes.c_long)[0], 0x20, (finger + 1) << 4 | 2, SAMPLE)
    field(record, 200, ctypes.c_uint)[0], field(record, 2580, ctypes.c_ushort)[0] = 3, sw
    field(record, 208, ctypes.c_int)[0] = 0
    modulus = bytes(field(record, 1536, ctypes.c_ubyte, field(record, 2560, ctypes.c_uint)[0]))
    if not modulus:
        return 0
    expect(asked == 4 and enrolled == [i == FINGER for i in range(10)], "the login dialog offers the new finger alone")
    data = ctypes.cast(field(record, 0, ctypes.c_void_p)[0], ctypes.POINTER(ctypes.c_void_p))[FINGER]
    expect(ctypes.string_at(data, field(record, 104, ctypes.c_ulong, 10)[FINGER]) == TEMPLATE, "its public template")
    if sw == 0x9000 and expect(len(reply) == 21, "the card's ticket has 20 bytes"):
        exponent = bytes(field(record, 2564, ctypes.c_ubyte, field(record, 2572, ctypes.c_uint)[0]))
        rsa = der(0x30, der(0x06, bytes.fromhex("2a864886f70d010101")) + der(0x05, b""))
        with tempfile.NamedTemporaryFile() as key:
            key.write(der(0x30, rsa + der(0x03, b"\0" + der(0x30, integer(modulus) + integer(exponent)))))
            key.flush()
            cipher = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", key.name],
                                    input=reply[1:], capture_output=True).stdout
        ctypes.memmove(record + 512, cipher, len(cipher))
        field(record, 2576, ctypes.c_uint)[0] = len(cipher)
    return 0

SCRIPTS = [ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(login_script),
           ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(init_script),
           ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int)(card_init_script)]

# The dialog library the module loads from its place (one copy), scripted.
def dialog():
    lib = ctypes.CDLL("/usr/local/lib/libQorPinDialog.so")
    lib.qorTestSetScripts(SCRIPTS[0], SCRIPTS[1], None)
    lib.qorTestSetCardInitScript(SCRIPTS[2])
    return lib

# The session is the user's, who can search private objects; or nobody's.
def user_session(session, user=True):
    state = session.getSessionInfo().state
    expect(state == (PyKCS11.CKS_RW_USER_FUNCTIONS if user else PyKCS11.CKS_RW_PUBLIC_SESSION), "state %d" % state)
    if user:
        check(lambda: session.findObjects([(CKA_PRIVATE, True)]), "a search of private objects")

def bio_enrol(session, ticket_file):
    lib = dialog()
    check(lambda: session.login("12345678", PyKCS11.CKU_SO), "SO login")
    expect(vendor(session, "C_InitPIN", None, 0) == 0, "C_InitPIN enrols a finger")
    check(session.logout, "SO logout")
    # A finger's enrolment makes no PIN step: the user PIN stands.
    check(lambda: session.login("12345"), "PIN login")
    check(session.logout, "user logout")
    expect(vendor(session, "C_Login", PyKCS11.CKU_USER, None, 0) == 0, "fingerprint login")
    user_session(session)
    text, n = ctypes.create_string_buffer(200), ctypes.c_ulong(200)
    expect(vendor(session, "C_Control", 8, None, 0, text, ctypes.byref(n)) == 0, "C_Control GET_BIO_TICKET")
    # FF, the length, then the biometric ticket: tag 90, 20 bytes.
    ticket = text.raw[:max(n.value - 2, 0)].decode()
    expect(ticket.startswith("FF169014") and len(ticket) == 48, "the 20-byte biometric ticket: " + ticket)
    pathlib.Path(ticket_file).write_text(ticket)
    check(session.logout, "user logout")
    expect(lib.qorTestCardInits() == 1, "one card initialisation")

def bio_login(session, ticket_file):
    dialog()
    ticket = pathlib.Path(ticket_file).read_text()
    # A ticket with one byte changed is the card's to refuse.
    changed = ticket[:10] + ("1" if ticket[10] == "0" else "0") + ticket[11:]
    expect(vendor(session, "C_LoginWithTicket", changed.encode()) != 0, "a changed ticket is refused")
    user_session(session, False)
    expect(vendor(session, "C_LoginWithTicket", ticket.encode()) == 0, "C_LoginWithTicket")
    user_session(session)
    check(session.logout, "user logout")

# Token keys of every kind until the card is full; STATE holds the secret keys' labels and each pair's modulus.
def make_keys(session, state_file, secrets, pairs):
    aes = session.pykcs11.getMechanismInfo(session.getSessionInfo().slotID, "CKM_AES_KEY_GEN")
    kinds = [(PyKCS11.CKK_DES, PyKCS11.CKM_DES_KEY_GEN, None), (PyKCS11.CKK_DES3, PyKCS11.CKM_DES3_KEY_GEN, None)]
    kinds += [(PyKCS11.CKK_AES, PyKCS11.CKM_AES_KEY_GEN, n) for n in range(aes.ulMinKeySize, aes.ulMaxKeySize + 1, 8)]
    made = {"secret": [], "pairs": {}}
    for n in range(secrets):
        kind, mech, length = kinds[n % len(kinds)]
        label = "secret-%d-%d" % (n, length or 0)
        if check(lambda: secret_key(session, kind, mech, label, length), "secret key " + label):
            made["secret"].append(label)
    rv = 0
    for n in range(pairs):
        label = "pair-%d-%s" % (n, "decrypt" if n % 2 else "sign")
        rv, keys = call(lambda: generate_pair(session, 1024, (0x80, n), label, bool(n % 2)))
        if rv != 0:
            break
        made["pairs"][label] = read(session, keys[0], [CKA_MODULUS])[0].hex()
    info = session.pykcs11.getTokenInfo(session.getSessionInfo().slotID)
    print("token keys made: %d secret keys, %d key pairs; %d bytes left" % (len(made["secret"]), len(made["pairs"]),
                                                                           info.ulFreePublicMemory), flush=True)
    expect(rv == CKR_DEVICE_MEMORY, "the card full of keys answers 0x%x, not CKR_DEVICE_MEMORY" % rv)
    save(state_file, made)
    return made

def keys_make(session, state_file):
    made = make_keys(session, state_file, 40, 200)
    expect(len(made["pairs"]) >= 30, "only %d key pairs beside 40 secret keys" % len(made["pairs"]))

def keys_check(session, state_file):
    made = load(state_file)
    labels = [read(session, o, [CKA_LABEL])[0].decode() for o in find(session, CKO_SECRET_KEY)]
    expect(sorted(labels) == sorted(made["secret"]),
           "secret keys listed and made differ: %s" % sorted(set(labels) ^ set(made["secret"])))
    for label, modulus in made["pairs"].items():
        pub, priv = find(session, CKO_PUBLIC_KEY, label), find(session, CKO_PRIVATE_KEY, label)
        if not expect(len(pub) == len(priv) == 1, "%s: %d public, %d private keys" % (label, len(pub), len(priv))):
            continue
        moduli = [read(session, k, [CKA_MODULUS])[0].hex() for k in (pub[0], priv[0])]
        # A private key's modulus is read from its card key: another pair's key there shows.
        expect(moduli == [modulus, modulus], "%s: the keys carry another pair's modulus" % label)
    keys = len(find(session, CKO_PUBLIC_KEY)) + len(find(session, CKO_PRIVATE_KEY))
    expect(keys == 2 * len(made["pairs"]), "%d RSA keys listed for %d pairs" % (keys, len(made["pairs"])))

def keys_churn(session, state_file):
    made = load(state_file)
    doomed = find(session, CKO_SECRET_KEY) + find(session, CKO_PUBLIC_KEY) + find(session, CKO_PRIVATE_KEY)
    random.Random(26).shuffle(doomed)
    for obj in doomed:
        check(lambda: session.destroyObject(obj), "deletion of %d" % obj.value())
    again = make_keys(session, state_file, len(made["secret"]), len(made["pairs"]) + 1)
    n, want = len(again["pairs"]), len(made["pairs"])
    expect(n == want, "%d of %d pairs made again" % (n, want))

life = lambda session: expect(len(session.findObjects()) > 0, "no object listed after login")

STEP, ARGS = sys.argv[2], sys.argv[3:]
if STEP == "restart":
    restart(*ARGS)
else:
    LIB = PyKCS11.PyKCS11Lib()
    LIB.load(MODULE)
    SLOT = LIB.getSlotList(tokenPresent=True)[int(os.environ.get("QOR_SLOT_INDEX", "0"))]
    # Random bytes come in a read-only session without login, a PIN change on a blocked PIN, the signature
    # application's and the finger's logins without one; everything else is the user's.
    USER = STEP not in ("sm-random", "set-pin-locked", "ds", "bio-enrol", "bio-login")
    SESSION = LIB.openSession(SLOT, CKF_SERIAL_SESSION | (CKF_RW_SESSION if STEP != "sm-random" else 0))
    if USER:
        SESSION.login("12345")
    globals()[STEP.replace("-", "_")](SESSION, *ARGS)
    if USER:
        SESSION.logout()
    SESSION.closeSession()
print("step %s: %s" % (STEP, "ok" if not failures else "%d failures" % len(failures)))
sys.exit(1 if failures else 0)
