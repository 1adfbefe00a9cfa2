// qor-ds-app MODULE STEP ARGS: the signature application through the module, one step a process on the first
// slot with a card; prints "STEP rc=0xN" for each call the test looks at.
//   keygen USERPIN SIGNPIN ID LABEL [AGAIN]: the user's login, the context-specific one (SIGNPIN not "-"), a
//       1024-bit RSA pair (CKA_DECRYPT false; its kind left to the creation policy); AGAIN: a second, no new login
//   list USERPIN: per private key its id, label, CKA_ALWAYS_AUTHENTICATE, modulus size, public modulus match
//   activate PIN | deactivate PIN | setpin2 KIND OLD NEW (KIND user, ds, dspuk; any other: CKU_CONTEXT_SPECIFIC)
#include <cstring>
#include <string>
#include <vector>

#include "tests/pins/tools/Driver.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Driver::U;

// main sets this from the loaded module's function list before Run, and every helper calls through
// it.
CK_FUNCTION_LIST* p11 = nullptr;

// Prints the step name and the return value in hex, for example "login rc=0xa0" for
// CKR_PIN_INCORRECT. It returns the value unchanged so callers can branch on it.
CK_RV Report(const std::string& step, CK_RV rv)
{
    std::printf("%s rc=0x%lx\n", step.c_str(), static_cast<unsigned long>(rv));
    return rv;
}

// The counts passed below (5 public and 6 private attributes) must match the two arrays. Both
// halves get the same CKA_ID and CKA_LABEL.
CK_RV Generate(CK_SESSION_HANDLE s, const std::string& id, const std::string& label)
{
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    // The public exponent 65537, written as big-endian bytes.
    CK_BYTE e[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const CK_ATTRIBUTE idAttr = {CKA_ID, const_cast<char*>(id.data()), id.size()};
    const CK_ATTRIBUTE labelAttr = {CKA_LABEL, const_cast<char*>(label.data()), label.size()};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3},
                          idAttr, labelAttr};
    CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &no, 1},
                          idAttr, labelAttr};
    CK_OBJECT_HANDLE hp = 0, hk = 0;
    // The two key handles are thrown away. Only the return value is reported.
    return p11->C_GenerateKeyPair(s, &mech, pub, 5, prv, 6, &hp, &hk);
}

// Without an id, only the class attribute is used (count 1). At most 16 handles are fetched, and
// out is cut to the n returned.
std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const Bytes* id = nullptr)
{
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_ID, id ? const_cast<unsigned char*>(id->data()) : nullptr, id ? id->size() : 0}};
    std::vector<CK_OBJECT_HANDLE> out(16);
    CK_ULONG n = 0;
    if (p11->C_FindObjectsInit(s, t, id ? 2 : 1) != CKR_OK)
        return {};
    p11->C_FindObjects(s, out.data(), out.size(), &n);
    p11->C_FindObjectsFinal(s);
    out.resize(n);
    return out;
}

// Asks for the length first, then the value. Any failure, or CK_UNAVAILABLE_INFORMATION, gives an
// empty vector.
Bytes Value(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (p11->C_GetAttributeValue(s, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    return p11->C_GetAttributeValue(s, h, &a, 1) == CKR_OK ? v : Bytes();
}

// same becomes 1 when a public key with the same id has a non-empty modulus equal to this key's.
// bits is the modulus byte count times 8, so 128 bytes give 1024. always is -1 unless the
// attribute is exactly one byte.
int List(CK_SESSION_HANDLE s)
{
    for (CK_OBJECT_HANDLE h : Find(s, CKO_PRIVATE_KEY)) {
        const Bytes id = Value(s, h, CKA_ID), label = Value(s, h, CKA_LABEL), modulus = Value(s, h, CKA_MODULUS);
        const Bytes always = Value(s, h, CKA_ALWAYS_AUTHENTICATE);
        bool same = false;
        for (CK_OBJECT_HANDLE p : Find(s, CKO_PUBLIC_KEY, &id))
            same = same || (!modulus.empty() && Value(s, p, CKA_MODULUS) == modulus);
        std::printf("key id=%s label=%s always=%d bits=%zu public-modulus-matches=%d\n",
                    std::string(id.begin(), id.end()).c_str(), std::string(label.begin(), label.end()).c_str(),
                    always.size() == 1 ? always[0] : -1, modulus.size() * 8, same ? 1 : 0);
    }
    return 0;
}

// Exit codes are 0 once the step's call has been made and reported, 1 when a login fails, and 2
// for a missing session or an unknown step.
int Run(Driver::Module& m, int argc, char** argv)
{
    const std::string cmd = argv[2];
    // A zero session handle is reported as the step "session" with CKR_GENERAL_ERROR.
    const CK_SESSION_HANDLE s = m.Open();
    if (s == 0)
        return Report("session", CKR_GENERAL_ERROR);
    auto login = [&](CK_USER_TYPE type, const char* pin, const char* step) {
        return Report(step, p11->C_Login(s, type, U(pin), std::strlen(pin)));
    };
    if (cmd == "keygen" && argc >= 7) {
        if (login(CKU_USER, argv[3], "login") != CKR_OK)
            return 1;
        // Giving "-" as SIGNPIN skips the context-specific login.
        if (std::strcmp(argv[4], "-") != 0 && login(CKU_CONTEXT_SPECIFIC, argv[4], "signature-login") != CKR_OK)
            return 1;
        Report("keygen", Generate(s, argv[5], argv[6]));
        // The second pair appends "2" to the id and the label, so id "k" becomes "k2". No new
        // login happens before it.
        if (argc >= 8)
            Report("keygen-again", Generate(s, std::string(argv[5]) + "2", std::string(argv[6]) + "2"));
        return 0;
    }
    if (cmd == "list" && argc >= 4)
        return login(CKU_USER, argv[3], "login") == CKR_OK ? List(s) : 1;
    if ((cmd == "activate" || cmd == "deactivate") && argc >= 4) {
        using Fn = CK_RV (*)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG);
        // When the vendor entry cannot be found, CKR_FUNCTION_NOT_SUPPORTED is reported and the
        // exit code is still 0.
        Fn fn = m.Vendor<Fn>(cmd == "activate" ? "C_ActivateDS" : "C_DeactivateDS");
        Report(cmd, fn ? fn(s, U(argv[3]), std::strlen(argv[3])) : CKR_FUNCTION_NOT_SUPPORTED);
        return 0;
    }
    if (cmd == "setpin2" && argc >= 6) {
        const std::string kind = argv[3];
        // Any KIND other than ds, dspuk or user maps to CKU_CONTEXT_SPECIFIC.
        const CK_USER_TYPE k = kind == "ds"      ? CKU_QOR_DS_PIN
                               : kind == "dspuk" ? CKU_QOR_DS_PUK
                               : kind == "user"  ? CKU_USER
                                                 : CKU_CONTEXT_SPECIFIC;
        using Fn = CK_RV (*)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG, CK_USER_TYPE);
        Fn fn = m.Vendor<Fn>("C_SetPIN2");
        Report("setpin2-" + kind, fn ? fn(s, U(argv[4]), std::strlen(argv[4]), U(argv[5]), std::strlen(argv[5]), k)
                                     : CKR_FUNCTION_NOT_SUPPORTED);
        return 0;
    }
    std::fprintf(stderr, "unknown step %s\n", cmd.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: qor-ds-app MODULE STEP ARGS...\n");
        return 2;
    }
    Driver::Module m(argv[1]);
    if ((p11 = m.f) == nullptr)
        return 2;
    // C_Finalize runs whatever Run returned, once the module has loaded.
    const int rc = Run(m, argc, argv);
    p11->C_Finalize(nullptr);
    return rc;
}
