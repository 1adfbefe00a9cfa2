// The demonstration card (see DemoContent.h). The module runs over a
// reader of the process's own PC/SC under a name of this process, and what
// it leaves in System V IPC for that reader goes when the card is made.
#include "cardsim/demo/DemoContent.h"

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cardsim/CardCrypto.h"
#include "cardsim/CnsContent.h"
#include "cardsim/SimulatedPcsc.h"
#include "cryptoki/SharedMemory.h"
#include "platform/IpcKey.h"
#include "platform/cryptoki.h"
#include "token/storage/SharedLayout.h"

namespace DemoContent {

namespace {

// Turns any result other than CKR_OK into std::runtime_error naming the step and the numeric code;
// Build's catch blocks then finalize the module and remove the reader's IPC before rethrowing.
void Check(CK_RV rv, const char* step)
{
    if (rv != CKR_OK)
        throw std::runtime_error(std::string("demonstration card: ") + step + " answered " + std::to_string(rv));
}

void RemoveReaderIpc(const std::string& reader)
{
    // The shared area's name is storage::kSharedAreaTag followed by the reader name, and it goes
    // through both loops, once with true and once with false.
    const std::string area = std::string(storage::kSharedAreaTag) + reader;
    for (const std::string& name : {CSharedMemory::LockName(reader), std::string("CNSTokenLOCK2") + reader, area})
        qor_platform_detail::RemoveUsersIpc(name, true);
    for (const std::string& name : {CSharedMemory::SegmentName(reader), area})
        qor_platform_detail::RemoveUsersIpc(name, false);
}

CardSim::Bytes ValueOf(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       CK_ATTRIBUTE_TYPE type)
{
    // The first call, with a null pValue, only fills ulValueLen; the second copies the value into
    // a buffer of exactly that size.
    CK_ATTRIBUTE get{type, nullptr, 0};
    Check(p11->C_GetAttributeValue(session, object, &get, 1), "reading the public key");
    CardSim::Bytes value(get.ulValueLen);
    get.pValue = value.data();
    Check(p11->C_GetAttributeValue(session, object, &get, 1), "reading the public key");
    return value;
}

// Logged in: the key pair generated on the card and a certificate for it.
void WriteKeyPairAndCertificate(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, unsigned rsaBits)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = rsaBits;
    // Big-endian 0x010001, the public exponent 65537.
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_BYTE id = kId;
    char* label = const_cast<char*>(kLabel);
    const CK_ULONG labelLength = std::string(kLabel).size();
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                          {CKA_VERIFY, &yes, 1},
                          {CKA_ENCRYPT, &yes, 1},
                          {CKA_LABEL, label, labelLength},
                          {CKA_ID, &id, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},   {CKA_PRIVATE, &yes, 1},      {CKA_SENSITIVE, &yes, 1},
                           {CKA_SIGN, &yes, 1},    {CKA_DECRYPT, &yes, 1},      {CKA_LABEL, label, labelLength},
                           {CKA_ID, &id, 1}};
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    // Both 7s are the element counts of pub and priv; an attribute added to either array needs its
    // count raised too.
    Check(p11->C_GenerateKeyPair(session, &mechanism, pub, 7, priv, 7, &publicKey, &privateKey),
          "C_GenerateKeyPair");

    CardSim::CardCrypto::RsaKey subject, issuer;
    subject.n = ValueOf(p11, session, publicKey, CKA_MODULUS);
    subject.e = ValueOf(p11, session, publicKey, CKA_PUBLIC_EXPONENT);
    CardSim::Bytes der, name, issuerName, serial;
    // The issuer is a fresh 2048-bit key made only to sign the certificate and never written to
    // the card. certificateNames takes the subject, issuer and serial out of the DER, so the
    // object's attributes match its CKA_VALUE.
    if (!CardSim::CardCrypto::generateRsaKey(2048, {}, issuer) ||
        !CardSim::CardCrypto::issuedCertificate(subject, kLabel, issuer, "QOR Demo CA", der) ||
        !CardSim::CardCrypto::certificateNames(der, name, issuerName, serial))
        throw std::runtime_error("demonstration card: cannot make the certificate");
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE cert[] = {{CKA_CLASS, &cls, sizeof cls},   {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &yes, 1},            {CKA_LABEL, label, labelLength},
                           {CKA_ID, &id, 1},                {CKA_VALUE, der.data(), der.size()},
                           {CKA_SUBJECT, name.data(), name.size()},
                           {CKA_ISSUER, issuerName.data(), issuerName.size()},
                           {CKA_SERIAL_NUMBER, serial.data(), serial.size()}};
    CK_OBJECT_HANDLE certificate = 0;
    // 9 is the element count of cert.
    Check(p11->C_CreateObject(session, cert, 9, &certificate), "C_CreateObject of the certificate");
}

}  // namespace

void Build(CardSim::Card& card, unsigned rsaBits)
{
    card.loadPersonalisedContent();
    // The process id keeps this reader name, and the IPC names derived from it, apart from those
    // of another process building at the same time.
    const std::string reader = "QOR demo card " + std::to_string(getpid());
    CK_FUNCTION_LIST* p11 = nullptr;
    Check(C_GetFunctionList(&p11), "C_GetFunctionList");
    try {
        // Made before C_Initialize, so the module's PC/SC calls already go to the simulated table
        // and find this reader with the card in it.
        CardSim::InProcessReader inReader(card, reader);
        Check(p11->C_Initialize(nullptr), "C_Initialize");
        try {
            CK_SLOT_ID slot = 0;
            // Room for one slot: with more than one token the call answers CKR_BUFFER_TOO_SMALL,
            // which Check throws; with none, count comes back 0 and the explicit throw follows.
            CK_ULONG count = 1;
            Check(p11->C_GetSlotList(CK_TRUE, &slot, &count), "C_GetSlotList");
            if (count != 1)
                throw std::runtime_error("demonstration card: the module sees no card");
            CK_SESSION_HANDLE session = 0;
            Check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  "C_OpenSession");
            const std::string pin = CardSim::CnsCard::UserPinValue;
            Check(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                               pin.size()),
                  "C_Login");
            WriteKeyPairAndCertificate(p11, session, rsaBits);
            // Its result is ignored; C_Finalize follows either way.
            p11->C_Logout(session);
        } catch (...) {
            // Finalizes the module while the reader still exists, then rethrows to the outer
            // catch.
            p11->C_Finalize(nullptr);
            throw;
        }
        // Leaving the try block after this destroys the reader, which puts back the PC/SC table it
        // found.
        p11->C_Finalize(nullptr);
    } catch (...) {
        // The reader's IPC goes on failure as on success, in both cases after the reader is
        // destroyed.
        RemoveReaderIpc(reader);
        throw;
    }
    RemoveReaderIpc(reader);
}

}  // namespace DemoContent
