// The CNS token's card work: the card transaction around every token
// operation, the token-information file, objects found by file name, new
// object files, and the first-generation container's certificate.
#include "cns/CnsToken.h"

#include <cstring>
#include <ctime>
#include <memory>

#include "cns/CnsFiles.h"
#include "cns/TokenInfoFile.h"
#include "cnslib/transport/QorTalk.h"
#include "objects/Attribute.h"
#include "objects/CertificateData.h"
#include "objects/PKCSObject.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/storage/ObjectImage.h"

namespace {

constexpr unsigned char kProtocolT1 = 2;
constexpr unsigned char kShared = 1;

bool LoggedIn(unsigned long user)
{
    return user == IToken::kLoginSO || user == IToken::kLoginUser;
}

}  // namespace

// ---- card transactions -----------------------------------------------------------

void CCnsToken::BeginTokenTransaction(bool presentCredentials, bool checkPinExpiry)
{
    // A challenge left for the unblocking authentication ends before
    // anything else reaches the card.
    EndPendingChallenge();
    if (m_pcscDepth == 0) {
        OpenConnection();
        if (QORTalkBeginTransaction(m_talker) != CNSLib::kTalkOk) {
            // The connection may have been reset under us (another process,
            // a card reset): reopen it once and try again.
            QORTalkReopenReader(m_talker, kProtocolT1, kShared);
            if (QORTalkBeginTransaction(m_talker) != CNSLib::kTalkOk)
                throw ckeDeviceError();
        }
        m_api->CardTransaction(true);
    }
    ++m_pcscDepth;
    CardTransactionBegan();
    try {
        // Before anything is presented: the card may have changed hands.
        if (m_pcscDepth == 1) {
            const bool knew = m_cacheCounterHeld;
            const unsigned long before = m_cacheCounter;
            // A token that holds no counter yet knows nothing of this card:
            // what was settled of it goes before the look, whose own read
            // then settles its DF once.
            if (!knew)
                m_api->CardTakenAgain();
            FollowCardCounterOncePerCall();
            // Another process wrote the card since this one last looked
            // (every write advances the counter first): a rewrite it left
            // half done is finished on the next access to its DF.
            if (knew && before != m_cacheCounter)
                m_api->CardTakenAgain();
        }
        if (!presentCredentials || !LoggedIn(m_loginUser))
            return;
        if (m_loginUser == kLoginUser && m_loginLifetimeInForce) {
            const double elapsed = std::difftime(std::time(nullptr), m_loginTime);
            if (elapsed > 60.0 * m_loginLifetime || SharedMemoryTimeElapsed(true))
                throw ckeQorPinHasChanged();
        }
        if (checkPinExpiry && m_loginUser == kLoginUser && m_userPinExpired &&
            m_database.UserPINHasExpired(m_cardVerificationType))
            throw ckePinExpired();
        VerifyToken();
        m_credentialsPresented = true;
    } catch (...) {
        // What this began it ends: the caller is left with no transaction.
        CardTransactionEnded();
        if (--m_pcscDepth == 0) {
            m_api->CardTransaction(false);
            QORTalkEndTransaction(m_talker);
        }
        throw;
    }
}

void CCnsToken::EndTokenTransaction(bool clearPinStatus)
{
    if (m_pcscDepth == 0)
        return;
    CardTransactionEnded();
    if (m_pcscDepth > 1) {
        --m_pcscDepth;
        return;
    }
    if (clearPinStatus && m_credentialsPresented && LoggedIn(m_loginUser)) {
        try {
            m_api->InvalidatePIN(m_loginUser);
        } catch (...) {
        }
        m_credentialsPresented = false;
    }
    // Also after a failed PIN clear: a transport key left verified would
    // outlive the transaction.
    try {
        InvalidateTransportationKey();
    } catch (...) {
    }
    m_pcscDepth = 0;
    m_api->CardTransaction(false);
    if (QORTalkEndTransaction(m_talker) != CNSLib::kTalkOk)
        throw ckeDeviceError();
}

void CCnsToken::AbortTokenTransaction()
{
    if (m_pcscDepth == 0)
        return;
    while (m_pcscDepth > 0) {
        --m_pcscDepth;
        CardTransactionEnded();
    }
    m_api->CardTransaction(false);
    if (QORTalkEndTransaction(m_talker) != CNSLib::kTalkOk)
        throw ckeFunctionFailed();
}

// ---- token information --------------------------------------------------------------

void CCnsToken::ReadTokenInfo(CK_TOKEN_INFO& info)
{
    IFID* file = GetFileIdObject(eFidTokenInfo, false);
    if (file == nullptr)
        throw ckeGeneralError();
    unsigned char image[CnsTokenInfo::kImageSize] = {};
    unsigned short length = sizeof image;
    m_api->ReadBinary(*file, 0, &length, image);
    CnsTokenInfo::Decode(image, length, info);
}

void CCnsToken::WriteTokenInfo(CK_TOKEN_INFO& info)
{
    IFID* file = GetFileIdObject(eFidTokenInfo, false);
    if (file == nullptr)
        throw ckeGeneralError();
    unsigned char image[CnsTokenInfo::kImageSize];
    CnsTokenInfo::Encode(info, image);
    m_api->UpdateBinary(*file, 0, sizeof image, image, true);
}

// ---- objects ------------------------------------------------------------------------

void CCnsToken::GetObjectIdsByFilename(unsigned char*, unsigned long, const CK_ATTRIBUTE* fileName,
                                       std::vector<IObjectId*>& ids, ObjectType_t& type)
{
    if (fileName == nullptr || fileName->pValue == nullptr || fileName->ulValueLen == 0 ||
        fileName->ulValueLen > CnsFiles::kMaxFileName)
        return;
    const std::string name(static_cast<const char*>(fileName->pValue), fileName->ulValueLen);
    int scope = IObjectId::ScopeAll;
    const std::string prefix = name.substr(0, 3);
    if (name == CnsFiles::kMapFileName) {
        type = DataObject;
        scope = IObjectId::ScopeVeltra;
    } else if (prefix == "ksc" || prefix == "kxc") {
        type = X509CertificateObject;
    } else if (prefix == "kss" || prefix == "kxs") {
        type = PrivateKeyObject;
    } else if (prefix == "ksp" || prefix == "kxp") {
        type = PublicKeyObject;
    } else {
        return;
    }
    std::vector<IObjectId*> all;
    try {
        GetObjectIds(type, all, scope);
    } catch (...) {
        for (IObjectId* id : all)
            delete id;
        throw;
    }
    for (IObjectId* id : all) {
        const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(id);
        if (base != nullptr && base->GetFileName() == name) {
            ids.push_back(id);
        } else {
            delete id;
        }
    }
}

void CCnsToken::CreateWEFObject(IFID& file, const IPKCSObject* object, bool, bool)
{
    if (object == nullptr)
        throw ckeArgumentsBad();
    std::unique_ptr<unsigned char[]> image(new unsigned char[storage::kImageMaxLength]());
    unsigned short length = static_cast<unsigned short>(storage::kImageMaxLength);
    // The image names the file by its id alone.
    ShortFID id(file.Id());
    DumpWEFObjectAndCalculateHash(id, object, image.get(), &length, nullptr, nullptr);
    // An image that did not fit comes back empty: nothing may be created
    // from it.
    if (length == 0)
        throw ckeGeneralError();
    // Only a new object's file is made here; its creation marks it finished
    // at the end.
    image[0] = storage::kImageBeingMade;
    std::unique_ptr<IEFAccessCondition> ac(GetFileAc(file));
    m_api->CreateBinary(file, length, *ac);
    // A secret key's image may hold its value: it goes enciphered.
    IBaseCardAPI::CSecureMessaging sm(*m_api, object->TokenType() == SecretKeyObject);
    m_api->UpdateBinary(file, 0, length, image.get(), true);
}

void CCnsToken::InitializeCns0ContainerFromCert(IPKCSObject* object, const std::vector<unsigned int>& types)
{
    if (object == nullptr)
        throw ckeArgumentsBad();
    FidInCNSPathDFFID file(std::vector<uint16_t>{CnsLayout::kTokenDF}, CnsLayout::kCns0CertificateEF);
    const unsigned long size = m_api->GetFileSize(file);
    if (size == 0 || size > storage::kImageMaxLength)
        throw ckeGeneralError();
    std::unique_ptr<unsigned char[]> der(new unsigned char[size]);
    unsigned short length = static_cast<unsigned short>(size);
    m_api->ReadBinary(file, 0, &length, der.get());
    CCertificateData cert;
    cert.Init(der.get(), length);
    for (unsigned int type : types) {
        CAttribute* attr = object->GetAttribute(type);
        if (attr == nullptr)
            continue;
        switch (type) {
        case CKA_SUBJECT:
            attr->SetValue(cert.GetSubject(), cert.GetSubjectLength());
            break;
        case CKA_ISSUER:
            attr->SetValue(cert.GetIssuer(), cert.GetIssuerLength());
            break;
        case CKA_SERIAL_NUMBER:
            attr->SetValue(cert.GetSerial(), cert.GetSerialLength());
            break;
        case CKA_VALUE:
            attr->SetValue(cert.GetCertificate(), cert.GetCertificateLength());
            break;
        case CKA_START_DATE:
            attr->SetValue(&cert.GetNotBefore(), sizeof(CK_DATE));
            break;
        case CKA_END_DATE:
            attr->SetValue(&cert.GetNotAfter(), sizeof(CK_DATE));
            break;
        default:
            break;
        }
    }
}
