// Public objects put on a CNS card through the CNS token: data objects in
// the positions beyond the containers, and optionally a container's
// certificate ("ksc00"). Each object file is written by CreateWEFObject
// (the production image coding); the card's cache counter is advanced once
// afterwards so that every process rescans the directories.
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

// A slot of a given reader name: a writer that names the reader as the
// module's slot does shares that slot's token shared area, so every module
// process on the reader learns of its writes at once.
using NamedSlot = TestSupport::DoubleSlot;

constexpr unsigned short kFirstDataFid = 0x0640;
constexpr unsigned short kCertificateFid = 0x0420;

inline std::string ObjectLabel(unsigned i)
{
    return "object " + std::to_string(i);
}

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

// Writes one object to its file; the caller holds a card transaction with
// the user PIN verified.
inline void WriteObject(CCnsToken& token, IPKCSObject& object, IFileSystem::ObjectType_t type,
                        const BaseObjectId& id, unsigned long counter)
{
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    SetValue(object, CKA_PRIVATE, &no, 1);
    SetValue(object, CKA_TOKEN, &yes, 1);
    object.SetTokenId(*new BaseObjectId(id));  // the object owns its id
    object.SetTokenType(type);
    object.SetVersionData(new BaseObjectVersionData(counter, counter, true));
    std::unique_ptr<IFID> file(token.GetFIDFromObjectId(id));
    token.CreateWEFObject(*file, &object, false, false);
}

// count data objects (label "object i" for i from first, application "qor",
// value of 40 bytes) and, when cert is not empty, the certificate "ksc00".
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
            const CK_ULONG cls = CKO_DATA;
            SetValue(*data, CKA_CLASS, &cls, sizeof cls);
            SetText(*data, CKA_LABEL, ObjectLabel(i));
            SetText(*data, CKA_APPLICATION, "qor");
            SetText(*data, CKA_VALUE, std::string(40, static_cast<char>('a' + i % 26)));
            WriteObject(token, *data, IFileSystem::DataObject,
                        BaseObjectId(static_cast<unsigned short>(kFirstDataFid + i), IObjectId::ScopePublic, ""),
                        counter);
        }
        if (!cert.empty()) {
            std::unique_ptr<CPKCSObject> c = NewObjectOfType(IFileSystem::X509CertificateObject, true, &token, 0);
            const CK_ULONG cls = CKO_CERTIFICATE, certType = CKC_X_509;
            SetValue(*c, CKA_CLASS, &cls, sizeof cls);
            SetValue(*c, CKA_CERTIFICATE_TYPE, &certType, sizeof certType);
            SetText(*c, CKA_LABEL, "certificate");
            SetValue(*c, CKA_VALUE, cert.data(), cert.size());
            std::vector<unsigned char> der(cert);
            CCertificateData fields;
            fields.Init(der.data(), static_cast<unsigned int>(der.size()));
            SetValue(*c, CKA_SUBJECT, fields.GetSubject(), fields.GetSubjectLength());
            SetValue(*c, CKA_ISSUER, fields.GetIssuer(), fields.GetIssuerLength());
            SetValue(*c, CKA_SERIAL_NUMBER, fields.GetSerial(), fields.GetSerialLength());
            const unsigned char id[] = {0x01};
            SetValue(*c, CKA_ID, id, sizeof id);
            WriteObject(token, *c, IFileSystem::X509CertificateObject,
                        BaseObjectId(kCertificateFid, IObjectId::ScopePublic, "ksc00"), counter);
        }
        token.WriteCacheCounter(counter);
    } catch (...) {
        token.EndTokenTransaction(true);
        throw;
    }
    token.EndTokenTransaction(true);
}

}  // namespace CnsTest
