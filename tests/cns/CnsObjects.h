// Public objects put on a CNS card by the token's own image coding, the counter advanced so every process rescans.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cardsim/CnsContent.h"
#include "cns/CnsToken.h"
#include "objects/CertificateData.h"
#include "tests/support/TokenDouble.h"

namespace CnsTest {

// Data object i goes to file kFirstDataFid + i: with first 2 and count 3 the files are 0x0642,
// 0x0643 and 0x0644.
constexpr unsigned short kFirstDataFid = 0x0640;
// The certificate's file, which a search by the name "ksc00" finds again.
constexpr unsigned short kCertificateFid = 0x0420;

using TestSupport::Bytes;

// One object to its file, in a card transaction with the user PIN verified.
inline void WriteObject(CCnsToken& token, IPKCSObject& object, CK_ULONG cls, const BaseObjectId& id,
                        unsigned long counter)
{
    // The class, a false CKA_PRIVATE and a true CKA_TOKEN are set here, so the caller's object is
    // written as a public token object.
    TestSupport::SetULongAttr(object, CKA_CLASS, cls);
    TestSupport::SetAttr(object, CKA_PRIVATE, {CK_FALSE});
    TestSupport::SetAttr(object, CKA_TOKEN, {CK_TRUE});
    object.SetTokenId(*new BaseObjectId(id));  // the object owns its id
    // The token type follows the class: data, public key, and any other class is written as an
    // X.509 certificate.
    object.SetTokenType(cls == CKO_DATA ? IFileSystem::DataObject
                        : cls == CKO_PUBLIC_KEY ? IFileSystem::PublicKeyObject : IFileSystem::X509CertificateObject);
    // The version data carries the batch's advanced counter, the same value stored on the card at
    // the end.
    object.SetVersionData(new BaseObjectVersionData(counter, counter, true));
    std::unique_ptr<IFID> file(token.GetFIDFromObjectId(id));
    token.CreateWEFObject(*file, &object, false, false);
    BaseObjectId made(id);
    token.SetObjectValidity(object.TokenType(), made, 0);  // finished, as a creation ends
}

// count data objects "object <i>" from first, and the certificate "ksc00" if given.
inline void PutPublicObjects(CCnsToken& token, unsigned count, const std::vector<unsigned char>& cert = {},
                             unsigned first = 0)
{
    // The whole batch runs in one card transaction, so the PIN verified next covers every write.
    token.BeginTokenTransaction(false, false);
    try {
        const std::string pin = CardSim::CnsCard::UserPinValue;
        token.Api().VerifyPIN(BSOInCNSPathDFFID(std::vector<uint16_t>{CnsLayout::kTokenDF}, CnsLayout::kUserPin),
                              reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
        unsigned long counter = 0;
        // The counter is read and advanced once here, then written back only after every object,
        // so other processes see a new value and rescan.
        token.ReadCacheCounter(counter, true);
        token.IncrementCacheCounter(counter);
        for (unsigned i = first; i < first + count; ++i) {
            // The fill byte cycles through 'a' to 'z', so object 27 gets 'b'.
            const auto fill = static_cast<unsigned char>('a' + i % 26);
            auto data = TestSupport::LabelledObject(token, "object " + std::to_string(i), 40, counter, fill);
            TestSupport::SetAttr(*data, CKA_APPLICATION, TestSupport::Text("qor"));
            const auto fid = static_cast<unsigned short>(kFirstDataFid + i);
            WriteObject(token, *data, CKO_DATA, BaseObjectId(fid, IObjectId::ScopePublic, ""), counter);
        }
        // An empty certificate means only the data objects are written.
        if (!cert.empty()) {
            const auto type = IFileSystem::X509CertificateObject;
            auto c = TestSupport::LabelledObject(token, "certificate", 0, counter, 0, type);
            TestSupport::SetULongAttr(*c, CKA_CERTIFICATE_TYPE, CKC_X_509);
            TestSupport::SetAttr(*c, CKA_VALUE, cert);
            Bytes der(cert);
            CCertificateData fields;
            // Subject, issuer and serial number are copied out of the parsed DER, so these
            // attributes match the certificate's own encoding.
            fields.Init(der.data(), static_cast<unsigned int>(der.size()));
            const auto part = [](const unsigned char* p, unsigned long n) { return Bytes(p, p + n); };
            TestSupport::SetAttr(*c, CKA_SUBJECT, part(fields.GetSubject(), fields.GetSubjectLength()));
            TestSupport::SetAttr(*c, CKA_ISSUER, part(fields.GetIssuer(), fields.GetIssuerLength()));
            TestSupport::SetAttr(*c, CKA_SERIAL_NUMBER, part(fields.GetSerial(), fields.GetSerialLength()));
            TestSupport::SetAttr(*c, CKA_ID, {0x01});
            const BaseObjectId id(kCertificateFid, IObjectId::ScopePublic, "ksc00");
            WriteObject(token, *c, CKO_CERTIFICATE, id, counter);
        }
        token.WriteCacheCounter(counter);
    } catch (...) {
        token.EndTokenTransaction(true);
        throw;
    }
    token.EndTokenTransaction(true);
}

}  // namespace CnsTest
