// Public objects put on a CNS card by the token's own image coding; the cache
// counter advanced once so that every process rescans.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cardsim/CnsContent.h"
#include "cns/CnsToken.h"
#include "objects/Attribute.h"
#include "objects/CertificateData.h"
#include "objects/ObjectFactory.h"
#include "tests/support/TokenDouble.h"

namespace CnsTest {

constexpr unsigned short kFirstDataFid = 0x0640;
constexpr unsigned short kCertificateFid = 0x0420;

inline void SetValue(IPKCSObject& object, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    CAttribute* attr = object.GetAttribute(type);
    if (attr == nullptr)
        throw std::runtime_error("object has no such attribute");
    attr->SetValue(value, length);
}

inline void SetText(IPKCSObject& object, CK_ATTRIBUTE_TYPE type, const std::string& text)
{
    SetValue(object, type, text.data(), text.size());
}

// One object to its file, in a card transaction with the user PIN verified.
inline void WriteObject(CCnsToken& token, IPKCSObject& object, CK_ULONG cls, const BaseObjectId& id,
                        unsigned long counter)
{
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    SetValue(object, CKA_CLASS, &cls, sizeof cls);
    SetValue(object, CKA_PRIVATE, &no, 1);
    SetValue(object, CKA_TOKEN, &yes, 1);
    object.SetTokenId(*new BaseObjectId(id));  // the object owns its id
    object.SetTokenType(cls == CKO_DATA ? IFileSystem::DataObject : IFileSystem::X509CertificateObject);
    object.SetVersionData(new BaseObjectVersionData(counter, counter, true));
    std::unique_ptr<IFID> file(token.GetFIDFromObjectId(id));
    token.CreateWEFObject(*file, &object, false, false);
}

// count data objects "object <i>" from first, and the certificate "ksc00" if given.
inline void PutPublicObjects(CCnsToken& token, unsigned count, const std::vector<unsigned char>& cert = {},
                             unsigned first = 0)
{
    token.BeginTokenTransaction(false, false);
    try {
        const std::string pin = CardSim::CnsCard::UserPinValue;
        token.Api().VerifyPIN(BSOInCNSPathDFFID(std::vector<uint16_t>{CnsLayout::kTokenDF}, CnsLayout::kUserPin),
                              reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
        unsigned long counter = 0;
        token.ReadCacheCounter(counter, true);
        token.IncrementCacheCounter(counter);
        for (unsigned i = first; i < first + count; ++i) {
            std::unique_ptr<CPKCSObject> data = NewObjectOfType(IFileSystem::DataObject, true, &token, 0);
            SetText(*data, CKA_LABEL, "object " + std::to_string(i));
            SetText(*data, CKA_APPLICATION, "qor");
            SetText(*data, CKA_VALUE, std::string(40, static_cast<char>('a' + i % 26)));
            const auto fid = static_cast<unsigned short>(kFirstDataFid + i);
            WriteObject(token, *data, CKO_DATA, BaseObjectId(fid, IObjectId::ScopePublic, ""), counter);
        }
        if (!cert.empty()) {
            std::unique_ptr<CPKCSObject> c = NewObjectOfType(IFileSystem::X509CertificateObject, true, &token, 0);
            const CK_ULONG certType = CKC_X_509;
            SetValue(*c, CKA_CERTIFICATE_TYPE, &certType, sizeof certType);
            SetText(*c, CKA_LABEL, "certificate");
            SetValue(*c, CKA_VALUE, cert.data(), cert.size());
            std::vector<unsigned char> der(cert);
            CCertificateData fields;
            fields.Init(der.data(), static_cast<unsigned int>(der.size()));
            SetValue(*c, CKA_SUBJECT, fields.GetSubject(), fields.GetSubjectLength());
            SetValue(*c, CKA_ISSUER, fields.GetIssuer(), fields.GetIssuerLength());
            SetValue(*c, CKA_SERIAL_NUMBER, fields.GetSerial(), fields.GetSerialLength());
            const unsigned char one = 0x01;
            SetValue(*c, CKA_ID, &one, 1);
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
