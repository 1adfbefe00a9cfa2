# The client half of secure_messaging_e2e.sh: run by the system python3
# (PyKCS11) inside the private pcscd's namespace, against the shipped module.
# Prints one "name: result" line per step; the shell script checks them.
import ctypes
import sys

import PyKCS11
from PyKCS11 import LowLevel as LL

module, step = sys.argv[1], sys.argv[2]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]


def rv_of(call):
    try:
        call()
        return "CKR_OK"
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR[e.value] if e.value in PyKCS11.CKR else hex(e.value)


def open_user():
    s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    s.login("12345")
    return s


SECRET = [("aes", PyKCS11.CKK_AES, PyKCS11.CKM_AES_KEY_GEN, 16),
          ("des", PyKCS11.CKK_DES, PyKCS11.CKM_DES_KEY_GEN, None),
          ("des3", PyKCS11.CKK_DES3, PyKCS11.CKM_DES3_KEY_GEN, None)]

if step == "keys":
    s = open_user()
    for name, kind, mech, length in SECRET:
        for token in (True, False):
            label = "%s-%s" % (name, "token" if token else "session")
            t = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, kind),
                 (PyKCS11.CKA_TOKEN, token), (PyKCS11.CKA_PRIVATE, True),
                 (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_ENCRYPT, True)]
            if length:
                t.append((PyKCS11.CKA_VALUE_LEN, length))
            handle = []
            rv = rv_of(lambda: handle.append(s.generateKey(t, PyKCS11.Mechanism(mech, None))))
            found = ""
            if handle:
                attrs = s.getAttributeValue(handle[0], [PyKCS11.CKA_KEY_TYPE, PyKCS11.CKA_TOKEN])
                found = " type=%s token=%s" % (PyKCS11.CKK[attrs[0]], bool(attrs[1]))
            print("genkey %s: %s%s" % (label, rv, found))
    s.logout()
    s.closeSession()

elif step == "random":
    s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    for n in (8, 16, 127, 128, 129, 255, 256, 300):
        out = []
        rv = rv_of(lambda: out.append(s.generateRandom(n)))
        got = len(out[0]) if out else 0
        varied = len(set(out[0])) > 1 if out else False
        print("random %d: %s got=%d varied=%s" % (n, rv, got, varied))
    s.closeSession()

elif step == "ds":
    s = open_user()
    raw = ctypes.CDLL(module)
    handle = ctypes.c_ulong(int(s.session.value()))

    def vendor(fn, pin):
        rv = getattr(raw, fn)(handle, ctypes.c_char_p(pin.encode()), ctypes.c_ulong(len(pin)))
        return PyKCS11.CKR.get(rv, hex(rv))

    print("activate wrong: %s" % vendor("C_ActivateDS", "9999"))
    print("deactivate: %s" % vendor("C_DeactivateDS", "2222"))
    print("activate: %s" % vendor("C_ActivateDS", "1111"))

    s.logout()
    s.closeSession()
