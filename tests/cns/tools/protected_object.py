#!/usr/bin/python3
# A protected data object (the vendor flag 0x80000010) through the shipped
# module with PyKCS11, one phase per process:
#   make    the object made, relabelled short, then to 200 bytes (its image
#           outgrows its card file), read back through the same handle
#   check   a fresh process finds it with the flag, its label and value
#   delete  a fresh process destroys it; none is left
# usage: protected_object.py MODULE PHASE
import sys

import PyKCS11
from PyKCS11 import CKA_CLASS, CKA_LABEL, CKA_PRIVATE, CKA_TOKEN, CKA_VALUE, CKF_RW_SESSION, CKF_SERIAL_SESSION, CKO_DATA

CKA_QOR_PROTECTED = 0x80000010
CKA_APPLICATION = 0x10
LONG_LABEL = "P" * 200
VALUE = bytes(range(256)) * 4


def open_session(module):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    session = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
    session.login("12345")
    return lib, session


def find(session):
    # A search names the protected scope by the flag.
    return session.findObjects([(CKA_CLASS, CKO_DATA), (CKA_QOR_PROTECTED, b"\x01"),
                                (CKA_APPLICATION, "qor protected")])


def read(session, obj, types):
    return [bytes(v) for v in session.getAttributeValue(obj, types, allAsBinary=True)]


def main():
    module, phase = sys.argv[1], sys.argv[2]
    lib, session = open_session(module)
    if phase == "make":
        obj = session.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_PRIVATE, False),
                                    (CKA_QOR_PROTECTED, b"\x01"), (CKA_APPLICATION, "qor protected"),
                                    (CKA_LABEL, "protected"), (CKA_VALUE, VALUE)])
        for label in ("short", LONG_LABEL):
            session.setAttributeValue(obj, [(CKA_LABEL, label)])
            got = read(session, obj, [CKA_LABEL])[0]
            if got != label.encode():
                print("FAIL: label read back", len(got), "bytes, set", len(label))
                return 1
    elif phase == "check":
        found = find(session)
        if len(found) != 1:
            print("FAIL: found", len(found), "protected objects")
            return 1
        flag, label, value = read(session, found[0], [CKA_QOR_PROTECTED, CKA_LABEL, CKA_VALUE])
        if flag != b"\x01" or label != LONG_LABEL.encode() or value != VALUE:
            print("FAIL: read", flag, len(label), len(value))
            return 1
    elif phase == "delete":
        for obj in find(session):
            session.destroyObject(obj)
        if find(session):
            print("FAIL: a protected object is left")
            return 1
    session.logout()
    session.closeSession()
    print("phase", phase, "ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
