// qor-bio-ticket MODULE DIALOG enrol|login TICKETFILE: a fingerprint's life on the biometric card, the dialog
// library DIALOG scripted to capture, write and verify a finger and hand the card's ticket back encrypted.
//   enrol: the SO enrols finger 3 (C_InitPIN with no PIN), the user logs in by fingerprint, the ticket text is saved;
//   login: C_LoginWithTicket with that text (a changed copy refused first). Exits 0 when every step went as expected.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <winscard.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/PinDialog.h"
#include "tests/pins/tools/Driver.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The dialog's command on the module's card handle: the status word (0: no answer) and, when asked, the data.
unsigned short Send(long handle, const std::string& command, Bytes* data = nullptr)
{
    const auto* apdu = reinterpret_cast<const unsigned char*>(command.data());
    unsigned char reply[300];
    DWORD len = sizeof reply;
    if (SCardTransmit(static_cast<SCARDHANDLE>(handle), SCARD_PCI_T1, apdu, DWORD(command.size()), nullptr, reply,
                      &len) != SCARD_S_SUCCESS ||
        len < 2)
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
const char kSample[] = "FINGER-3";
const char kPublicTemplate[] = "PUBLIC-TEMPLATE-3";

int g_failures = 0;

void Check(bool ok, const std::string& what)
{
    std::printf("%s %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok)
        ++g_failures;
}

void CheckRv(CK_RV rv, const std::string& what) { Check(rv == CKR_OK, what + " (rv " + std::to_string(rv) + ")"); }

// PKCS#1 v1.5 under the record's public key (its big-endian numbers go to the parameters in the host's order).
bool Encrypt(const unsigned char* n, unsigned nLen, const unsigned char* e, unsigned eLen, const Bytes& plain,
             unsigned char* out, unsigned int* outLen)
{
    Bytes hostN(n, n + nLen), hostE(e, e + eLen);
    std::reverse(hostN.begin(), hostN.end());
    std::reverse(hostE.begin(), hostE.end());
    OSSL_PARAM params[] = {OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N, hostN.data(), hostN.size()),
                           OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E, hostE.data(), hostE.size()),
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
    rec.result = 0;
    return 0;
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
    if (rec.rsaModulusLen != 0) {
        // The user's login: the earlier finger 1 gone, the new one with its public template.
        bool onlyNew = true;
        for (int i = 0; i < 10; ++i)
            onlyNew = onlyNew && (rec.enrolledFingers[i] != 0) == (i == kFingerIndex);
        Check(asked == 4 && onlyNew, "the login dialog is offered the new finger alone");
        Check(rec.fingerDataLen[kFingerIndex] == std::strlen(kPublicTemplate) &&
                  std::memcmp(rec.fingerData[kFingerIndex], kPublicTemplate, std::strlen(kPublicTemplate)) == 0,
              "with its public template");
    }
    if (sw == 0x9000 && rec.rsaModulusLen != 0 && reply.size() > 1) {
        const Bytes ticket(reply.begin() + 1, reply.end());
        Check(ticket.size() == 20, "the card's ticket has 20 bytes");
        rec.encBioTicketLen = sizeof rec.encBioTicket;
        if (!Encrypt(rec.rsaModulus, rec.rsaModulusLen, rec.rsaPubExp, rec.rsaPubExpLen, ticket, rec.encBioTicket,
                     &rec.encBioTicketLen))
            rec.result = 5;
    }
    return 0;
}

bool PrivateSearchWorks(Driver::Module& m, CK_SESSION_HANDLE session)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_PRIVATE, &yes, sizeof yes}};
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    return m.f->C_FindObjectsInit(session, t, 1) == CKR_OK && m.f->C_FindObjects(session, found, 4, &n) == CKR_OK &&
           m.f->C_FindObjectsFinal(session) == CKR_OK;
}

int Enrol(Driver::Module& m, const char* ticketFile)
{
    const CK_SESSION_HANDLE s = m.Open();
    if (s == 0)
        return 2;
    CheckRv(m.f->C_Login(s, CKU_SO, Driver::U("12345678"), 8), "SO login");
    CheckRv(m.f->C_InitPIN(s, nullptr, 0), "C_InitPIN enrols a finger");
    CheckRv(m.f->C_Logout(s), "SO logout");
    // A finger's enrolment makes no PIN step: the user PIN stands.
    CheckRv(m.f->C_Login(s, CKU_USER, Driver::U("12345"), 5), "PIN login");
    CheckRv(m.f->C_Logout(s), "user logout");
    CheckRv(m.f->C_Login(s, CKU_USER, nullptr, 0), "fingerprint login");
    Check(m.State(s) == CKS_RW_USER_FUNCTIONS, "the session is the user's");
    Check(PrivateSearchWorks(m, s), "private objects can be searched");
    auto control = m.Vendor<CK_RV (*)(CK_SESSION_HANDLE, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                      CK_ULONG_PTR)>("C_Control");
    unsigned char text[200] = {};
    CK_ULONG len = sizeof text;
    const bool got = control != nullptr && control(s, QOR_CONTROL_GET_BIO_TICKET, nullptr, 0, text, &len) == CKR_OK;
    Check(got, "C_Control GET_BIO_TICKET");
    // FF, the length, then the biometric ticket: tag 90, 20 bytes.
    const std::string ticket(reinterpret_cast<char*>(text), got && len >= 2 ? len - 2 : 0);
    Check(ticket.compare(0, 8, "FF169014") == 0 && ticket.size() == 48,
          "the ticket holds the 20-byte biometric ticket: " + ticket);
    std::ofstream(ticketFile) << ticket;
    CheckRv(m.f->C_Logout(s), "user logout");
    return 0;
}

int TicketLogin(Driver::Module& m, const char* ticketFile)
{
    std::string ticket;
    std::ifstream(ticketFile) >> ticket;
    const CK_SESSION_HANDLE s = ticket.empty() ? 0 : m.Open();
    if (s == 0)
        return 2;
    auto withTicket = m.Vendor<CK_RV (*)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG)>("C_LoginWithTicket");
    if (withTicket == nullptr)
        return 2;
    // A ticket with one byte changed is the card's to refuse.
    std::string changed = ticket;
    changed[10] = changed[10] == '0' ? '1' : '0';
    Check(withTicket(s, (CK_UTF8CHAR_PTR)changed.data(), changed.size()) != CKR_OK, "a changed ticket is refused");
    Check(m.State(s) == CKS_RW_PUBLIC_SESSION, "and logs nobody in");
    CheckRv(withTicket(s, (CK_UTF8CHAR_PTR)ticket.data(), ticket.size()), "C_LoginWithTicket");
    Check(m.State(s) == CKS_RW_USER_FUNCTIONS, "the session is the user's");
    Check(PrivateSearchWorks(m, s), "private objects can be searched");
    CheckRv(m.f->C_Logout(s), "user logout");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: qor-bio-ticket MODULE DIALOG enrol|login TICKETFILE\n");
        return 2;
    }
    // The same library the module loads from its place: one copy, scripted here.
    void* dialog = dlopen(argv[2], RTLD_NOW);
    if (dialog == nullptr) {
        std::fprintf(stderr, "no dialog library: %s\n", dlerror());
        return 2;
    }
    using Script = int (*)(void*);
    auto setScripts = reinterpret_cast<void (*)(Script, Script, Script)>(dlsym(dialog, "qorTestSetScripts"));
    auto setCardInit = reinterpret_cast<void (*)(int (*)(void*, int))>(dlsym(dialog, "qorTestSetCardInitScript"));
    if (setScripts == nullptr || setCardInit == nullptr)
        return 2;
    setScripts(LoginScript, InitScript, nullptr);
    setCardInit(CardInitScript);
    Driver::Module m(argv[1]);
    if (m.f == nullptr)
        return 2;
    const std::string mode = argv[3];
    const int rc = mode == "enrol" ? Enrol(m, argv[4]) : mode == "login" ? TicketLogin(m, argv[4]) : 2;
    m.f->C_Finalize(nullptr);
    if (mode == "enrol") {
        auto count = reinterpret_cast<int (*)()>(dlsym(dialog, "qorTestCardInits"));
        Check(count != nullptr && count() == 1, "one card initialisation");
    }
    return rc != 0 ? rc : (g_failures == 0 ? 0 : 1);
}
