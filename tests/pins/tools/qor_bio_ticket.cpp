// qor-bio-ticket DIALOG enrol|login TICKETFILE, the dialog library scripted as a fingerprint dialog: enrol: the SO
// enrols finger 3, the user logs in by it, the ticket text is saved; login: C_LoginWithTicket with it. 0: all well.
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <winscard.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/PinDialog.h"

namespace {

using Bytes = std::vector<unsigned char>;

int g_failures = 0;
void Check(bool ok, const std::string& what)
{
    std::printf("%s %s\n", ok ? "ok" : "FAILED", what.c_str());
    g_failures += !ok;
}
void CheckRv(CK_RV rv, const std::string& what) { Check(rv == CKR_OK, what + " (rv " + std::to_string(rv) + ")"); }

// The dialog's command on the module's card handle: the status word (0: no answer) and, when asked, the data.
unsigned short Send(long handle, const std::string& command, Bytes* data = nullptr)
{
    unsigned char reply[300];
    DWORD len = sizeof reply;
    if (SCardTransmit(static_cast<SCARDHANDLE>(handle), SCARD_PCI_T1, reinterpret_cast<const BYTE*>(command.data()),
                      DWORD(command.size()), nullptr, reply, &len) != SCARD_S_SUCCESS || len < 2)
        return 0;
    if (data != nullptr)
        data->assign(reply, reply + len - 2);
    return static_cast<unsigned short>(reply[len - 2] << 8 | reply[len - 1]);
}

bool SelectTokenApplication(long handle)
{
    return Send(handle, std::string("\x00\xA4\x00\x00", 4)) == 0x9000 &&
           Send(handle, std::string("\x00\xA4\x00\x00\x02\x11\x00", 7)) == 0x9000;
}

std::string Tlv(char tag, const std::string& v) { return std::string{tag, static_cast<char>(v.size())} + v; }
// CLA INS P1 P2 (the biometric key) and Lc with the body.
std::string Command(char ins, int p1, const std::string& body)
{
    return std::string{'\x80', ins, static_cast<char>(p1), '\x23', static_cast<char>(body.size())} + body;
}

// The finger the dialog enrols: record index 2, card finger number 3.
constexpr int kFingerIndex = 2;
const char kSample[] = "FINGER-3", kPublicTemplate[] = "PUBLIC-TEMPLATE-3";

// PKCS#1 v1.5 under the record's public key (its big-endian numbers go to the parameters in the host's order).
bool Encrypt(const qorVerifyData& rec, const Bytes& plain, unsigned char* out, unsigned int* outLen)
{
    Bytes n(rec.rsaModulus, rec.rsaModulus + rec.rsaModulusLen), e(rec.rsaPubExp, rec.rsaPubExp + rec.rsaPubExpLen);
    std::reverse(n.begin(), n.end());
    std::reverse(e.begin(), e.end());
    OSSL_PARAM params[] = {OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N, n.data(), n.size()),
                           OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E, e.data(), e.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX* enc = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    size_t len = *outLen;
    ok = ok && enc != nullptr && EVP_PKEY_encrypt_init(enc) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_encrypt(enc, out, &len, plain.data(), plain.size()) == 1;
    *outLen = static_cast<unsigned int>(len);
    EVP_PKEY_CTX_free(enc);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

int InitScript(void* r)
{
    auto& rec = *static_cast<qorInitPINData*>(r);
    Check(rec.verificationType == 3, "the initialisation dialog is asked for a finger");
    std::memset(rec.fingers, 0, sizeof rec.fingers);
    rec.fingers[kFingerIndex] = 1;
    return rec.result = 0;
}

// The card initialisation writes the finger's templates (card number index+1) with the CHANGE of the biometric key.
int CardInitScript(void* r, int)
{
    const long card = static_cast<qorInitPINData*>(r)->cardHandle;
    const std::string items = Tlv('\x8A', std::string(1, kFingerIndex + 1)) + Tlv('\x84', "QSIM-BIO") +
                              Tlv('\x81', kSample) + Tlv('\x82', kPublicTemplate);
    const bool ok = SelectTokenApplication(card) && Send(card, Command('\x24', 0, Tlv('\xEA', items))) == 0x9000;
    Check(ok, "the card initialisation writes the finger");
    return ok ? 0 : 1;
}

// The login dialog verifies a finger on the card; with a key in the record it hands the card's ticket back encrypted.
int LoginScript(void* r)
{
    auto& rec = *static_cast<qorVerifyData*>(r);
    const unsigned asked = rec.verificationType;
    rec.verificationType = 3;
    const int finger = rec.enrolledFingers[kFingerIndex] ? kFingerIndex : rec.defaultFinger;
    Bytes reply;
    // VERIFY of the finger with a ticket asked for (Le 0).
    const std::string verify = Command('\x20', (finger + 1) << 4 | 0x02, kSample) + '\0';
    const unsigned short sw = SelectTokenApplication(rec.cardHandle) ? Send(rec.cardHandle, verify, &reply) : 0;
    rec.bioStatusWord = sw;
    rec.result = 0;
    if (rec.rsaModulusLen == 0)
        return 0;
    // The user's login: the earlier finger 1 gone, the new one with its public template.
    bool onlyNew = true;
    for (int i = 0; i < 10; ++i)
        onlyNew = onlyNew && (rec.enrolledFingers[i] != 0) == (i == kFingerIndex);
    Check(asked == 4 && onlyNew, "the login dialog is offered the new finger alone");
    Check(rec.fingerDataLen[kFingerIndex] == std::strlen(kPublicTemplate) &&
              std::memcmp(rec.fingerData[kFingerIndex], kPublicTemplate, std::strlen(kPublicTemplate)) == 0,
          "with its public template");
    if (sw == 0x9000 && reply.size() > 1) {
        const Bytes ticket(reply.begin() + 1, reply.end());
        Check(ticket.size() == 20, "the card's ticket has 20 bytes");
        rec.encBioTicketLen = sizeof rec.encBioTicket;
        if (!Encrypt(rec, ticket, rec.encBioTicket, &rec.encBioTicketLen))
            rec.result = 5;
    }
    return 0;
}

// The session on the first slot with a card: the user's and private objects can be searched in it (or nobody's).
CK_SESSION_HANDLE s = 0;
CK_RV Login(CK_USER_TYPE who, const char* pin) { return C_Login(s, who, (CK_UTF8CHAR_PTR)pin, pin ? strlen(pin) : 0); }
void CheckUser(bool user = true)
{
    CK_SESSION_INFO info{};
    Check(C_GetSessionInfo(s, &info) == CKR_OK && info.state == (user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION),
          user ? "the session is the user's" : "and logs nobody in");
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_PRIVATE, &yes, sizeof yes}};
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    if (user)
        Check(C_FindObjectsInit(s, t, 1) == CKR_OK && C_FindObjects(s, found, 4, &n) == CKR_OK &&
                  C_FindObjectsFinal(s) == CKR_OK, "private objects can be searched");
}

void Enrol(const char* ticketFile)
{
    CheckRv(Login(CKU_SO, "12345678"), "SO login");
    CheckRv(C_InitPIN(s, nullptr, 0), "C_InitPIN enrols a finger");
    CheckRv(C_Logout(s), "SO logout");
    // A finger's enrolment makes no PIN step: the user PIN stands.
    CheckRv(Login(CKU_USER, "12345"), "PIN login");
    CheckRv(C_Logout(s), "user logout");
    CheckRv(Login(CKU_USER, nullptr), "fingerprint login");
    CheckUser();
    unsigned char text[200] = {};
    CK_ULONG len = sizeof text;
    const bool got = C_Control(s, QOR_CONTROL_GET_BIO_TICKET, nullptr, 0, text, &len) == CKR_OK;
    Check(got, "C_Control GET_BIO_TICKET");
    // FF, the length, then the biometric ticket: tag 90, 20 bytes.
    const std::string ticket(reinterpret_cast<char*>(text), got && len >= 2 ? len - 2 : 0);
    Check(ticket.compare(0, 8, "FF169014") == 0 && ticket.size() == 48,
          "the ticket holds the 20-byte biometric ticket: " + ticket);
    std::ofstream(ticketFile) << ticket;
    CheckRv(C_Logout(s), "user logout");
}

void TicketLogin(const char* ticketFile)
{
    std::string ticket;
    std::ifstream(ticketFile) >> ticket;
    if (ticket.size() < 11)
        return Check(false, "a ticket");
    // A ticket with one byte changed is the card's to refuse.
    std::string changed = ticket;
    changed[10] = changed[10] == '0' ? '1' : '0';
    Check(C_LoginWithTicket(s, (CK_UTF8CHAR_PTR)changed.data(), changed.size()) != 0, "a changed ticket is refused");
    CheckUser(false);
    CheckRv(C_LoginWithTicket(s, (CK_UTF8CHAR_PTR)ticket.data(), ticket.size()), "C_LoginWithTicket");
    CheckUser();
    CheckRv(C_Logout(s), "user logout");
}

}  // namespace

int main(int argc, char** argv)
{
    // The same library the module loads from its place: one copy, scripted here.
    void* dialog = argc == 4 ? dlopen(argv[1], RTLD_NOW) : nullptr;
    using Script = int (*)(void*);
    auto setScripts = reinterpret_cast<void (*)(Script, Script, Script)>(dlsym(dialog, "qorTestSetScripts"));
    auto setCardInit = reinterpret_cast<void (*)(int (*)(void*, int))>(dlsym(dialog, "qorTestSetCardInitScript"));
    const std::string mode = argc == 4 ? argv[2] : "";
    if (dialog == nullptr || setScripts == nullptr || setCardInit == nullptr || (mode != "enrol" && mode != "login")) {
        std::fprintf(stderr, "usage: qor-bio-ticket DIALOG enrol|login TICKETFILE (%s)\n", dlerror());
        return 2;
    }
    setScripts(LoginScript, InitScript, nullptr);
    setCardInit(CardInitScript);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    if (C_Initialize(nullptr) != CKR_OK || C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count == 0 ||
        C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
        return 2;
    mode == "enrol" ? Enrol(argv[3]) : TicketLogin(argv[3]);
    C_Finalize(nullptr);
    if (mode == "enrol") {
        auto count = reinterpret_cast<int (*)()>(dlsym(dialog, "qorTestCardInits"));
        Check(count != nullptr && count() == 1, "one card initialisation");
    }
    return g_failures == 0 ? 0 : 1;
}
