// The CNS token: construction, recognition, the reader connection, and the
// card places, names and access conditions of its files and objects.
#include "cns/CnsToken.h"

#include <algorithm>
#include <cstring>

#include "cns/CnsAdminFile.h"
#include "cns/CnsFiles.h"
#include "cns/TokenInfoFile.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/transport/QorTalk.h"
#include "crypto/CryptoRSA.h"
#include "objects/PKCSObject.h"
#include "platform/Logger.h"
#include "platform/ckExcept.h"
#include "token/FSSharedMemory.h"
#include "token/HashFile.h"
#include "token/MapFile.h"
#include "token/api/ISlot.h"
#include "token/storage/IdAllocation.h"

namespace {

// Protocol T=1, shared access: what every process of a reader uses.
constexpr unsigned char kProtocolT1 = 2;
constexpr unsigned char kShared = 1;
// The software key the token keeps for PIN changes.
constexpr unsigned kSoftwareKeyBits = 1024;

void PadText(CK_UTF8CHAR* out, size_t size, const std::string& text)
{
    std::memset(out, ' ', size);
    std::memcpy(out, text.data(), std::min(size, text.size()));
}

const BaseObjectId* AsBaseId(const IObjectId& id)
{
    return dynamic_cast<const BaseObjectId*>(&id);
}

}  // namespace

CCnsToken::CCnsToken(ISlot& slot, void* talker, CNSLib::CARD_TYPE type)
    : CBaseToken(slot, PathFID({CnsLayout::kTokenDF}), MFFID()), m_talker(talker)
{
    try {
        m_api.reset(new CnsCardAPI(talker, type));
        SetCardAPI(m_api.get());
        // The card API finds a private key's key object through the token.
        m_api->SetKeyFileLocator([this](IPKCSObject* object) -> IFID* {
            const BaseObjectId* id = object ? dynamic_cast<const BaseObjectId*>(object->TokenId()) : nullptr;
            if (id == nullptr)
                return nullptr;
            ShortFID fid(id->GetId());
            const unsigned char ref = id->IsDS() ? static_cast<unsigned char>(id->GetId()) : WEF2IEF(fid);
            return GetFIDFromObjectId(*id, ref, true);
        });
        // What a cut left half done in the backup's directories is put right
        // before anything there is read or written.
        m_api->SetLeftoverCheck([this](const std::vector<uint16_t>& dir) {
            if (dir == CnsFiles::ObjectDir(IObjectId::ScopePrivate))
                return RecoverOnFirstAccess(true);
            if (dir == CnsFiles::ObjectDir(IObjectId::ScopePublic))
                return RecoverOnFirstAccess(false);
            return true;
        });
        InitFileIdObjectsMap();
        MakeStorage();
    } catch (...) {
        DeleteStorage();
        SetCardAPI(nullptr);
        throw;
    }
}

CCnsToken::~CCnsToken()
{
    EndPendingChallenge();
    DeleteStorage();
    try {
        CloseConnection();
    } catch (...) {
    }
    SetCardAPI(nullptr);
}

// ---- recognition and connection ------------------------------------------------

void CCnsToken::CheckValidity()
{
    m_tokenState = kStateInRecognition;
    OpenConnection();
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    {
        // Reading the card's facts is one card transaction; nobody is
        // logged in yet, so no credentials are presented.
        BeginTokenTransaction(false, false);
        try {
            try {
                ReadTokenInfoAndCardType(info);
                m_tokenInfo = info;
                // What a user login verifies is the card's, kept in its
                // database since it was personalised (a card made elsewhere
                // may ask for fingers); unreadable, a PIN.
                try {
                    m_cardVerificationType = m_database.GetUserKeyType();
                } catch (const ckExcept&) {
                    m_cardVerificationType = 1;
                }
                // The user's part of the database (the PIN's age, the login
                // lifetime) is read with the rest: the token information and
                // the login ask for it, and the shared area keeps it until
                // the card's counter moves.
                if (m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) {
                    try {
                        m_userPinExpired = m_database.UserPINHasExpired(m_cardVerificationType);
                    } catch (const ckExcept&) {
                    }
                }
            } catch (const ckExcept&) {
                // A blank card has no token application: an uninitialised
                // token that C_InitToken can make.
                if (m_api->Selects(StringFID(CnsLayout::kTokenDFName)))
                    throw;
                ForgetTokenInformation();
            }
            FillSerialNumber();
            // What the card's operating system offers never changes: learnt
            // here with the card's other facts, no later call pays for it.
            try {
                m_api->CardOSSupportsBiometric();
            } catch (const ckExcept&) {
            }
        } catch (...) {
            EndTokenTransaction(false);
            throw;
        }
        EndTokenTransaction(false);
    }
    PadText(m_tokenInfo.model, sizeof m_tokenInfo.model, GetModelName());
    if (m_rsa == nullptr) {
        std::unique_ptr<CryptoServices::CCryptoRSA> rsa(new CryptoServices::CCryptoRSA());
        rsa->GenKey(kSoftwareKeyBits);
        m_rsa = rsa.release();
    }
    m_cardSupported = true;
    m_tokenState = kStateValid;
}

void CCnsToken::ReadTokenInfoAndCardType(CK_TOKEN_INFO& info)
{
    IFID* file = GetFileIdObject(eFidTokenInfo, false);
    if (file == nullptr)
        throw ckeGeneralError();
    unsigned char image[CnsTokenInfo::kCardTypeOffset + 1] = {};
    unsigned short length = sizeof image;
    m_api->ReadBinary(*file, 0, &length, image);
    CnsTokenInfo::Decode(image, length, info);
    // The card type the token was told at personalisation names the model.
    const unsigned char type = image[CnsTokenInfo::kCardTypeOffset];
    if (length > CnsTokenInfo::kCardTypeOffset && type >= CNSLib::CARD_TYPE_1 && type <= CNSLib::CARD_TYPE_12 &&
        m_api->CardType() == CNSLib::CARD_TYPE_UNKNOWN)
        m_api->SetCardType(static_cast<CNSLib::CARD_TYPE>(type));
}

void CCnsToken::FillSerialNumber()
{
    // A binary (chip) serial number shows as 16 hexadecimal digits of its
    // first 8 bytes; a text one as its first 16 characters, blank-padded.
    unsigned char serial[128] = {};
    unsigned int length = sizeof serial;
    const bool binary = GetSerialNumberFromCard(serial, &length);
    std::string text;
    if (binary) {
        static const char kHex[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < 8; ++i) {
            const unsigned char b = i < length ? serial[i] : 0;
            text += kHex[b >> 4];
            text += kHex[b & 0x0F];
        }
    } else {
        text.assign(reinterpret_cast<const char*>(serial), std::min<unsigned int>(length, 16));
    }
    PadText(m_tokenInfo.serialNumber, sizeof m_tokenInfo.serialNumber, text);
    m_serialNumber.assign(reinterpret_cast<const char*>(m_tokenInfo.serialNumber), sizeof m_tokenInfo.serialNumber);
}

void CCnsToken::OpenConnection()
{
    if (m_connected)
        return;
    const unsigned rc = QORTalkOpenReader(m_talker, kProtocolT1, kShared);
    if (rc != CNSLib::kTalkOk && rc != CNSLib::kTalkReaderAlreadyOpen)
        throw ckeDeviceError();
    m_connected = true;
}

void CCnsToken::CloseConnection()
{
    if (!m_connected)
        return;
    m_connected = false;
    if (m_pcscDepth > 0) {
        while (m_pcscDepth > 0) {
            --m_pcscDepth;
            CardTransactionEnded();
        }
        if (m_api)
            m_api->CardTransaction(false);
        QORTalkEndTransaction(m_talker);
    }
    QORTalkCloseReader(m_talker);
}

void CCnsToken::SetReaderAsDisconnected()
{
    QORTalkSetReaderAsDisconnected(m_talker);
}

unsigned long CCnsToken::GetPCSCCardHandle()
{
    unsigned long handle = 0;
    if (QORTalkGetPCSCCardHandle(m_talker, &handle) != CNSLib::kTalkOk)
        throw ckeDeviceError();
    return handle;
}

unsigned long CCnsToken::GetPCSCCardContext()
{
    unsigned long context = 0;
    if (QORTalkGetPCSCCardContext(m_talker, &context) != CNSLib::kTalkOk)
        throw ckeDeviceError();
    return context;
}

void CCnsToken::ClearCurrentPasswords()
{
    WipeCredentials();
}

// ---- card facts -------------------------------------------------------------------

bool CCnsToken::GetSerialNumberFromCard(unsigned char* buffer, unsigned int* length)
{
    return m_api->GetSerialNumber(buffer, length);
}

std::string CCnsToken::GetModelName()
{
    return m_api->GetModelName();
}

bool CCnsToken::IsIdOfRSAKey(IObjectId& id)
{
    return m_api->IsIdOfRSAKey(id);
}

// ---- files, names, access conditions -----------------------------------------------

void CCnsToken::InitFileIdObjectsMap()
{
    for (int role = eFidPrivateDF; role <= eFidRole30; ++role) {
        auto fids = CnsFiles::RoleFIDs(role);
        if (fids.first != nullptr)
            SetFileIdObject(static_cast<EFileIdObjects>(role), fids.first, fids.second);
    }
}

bool CCnsToken::IsMapfile(IObjectId& id)
{
    const BaseObjectId* base = AsBaseId(id);
    return base != nullptr && CnsFiles::IsMapfileId(base->GetId());
}

IFID* CCnsToken::GetFIDFromObjectId(const BaseObjectId& id, unsigned short fileOrKey, bool key)
{
    if (key)
        return CnsFiles::KeyFile(id.GetType(), static_cast<unsigned char>(fileOrKey));
    return CnsFiles::ObjectFile(id.GetType(), fileOrKey);
}

IFID* CCnsToken::GetFIDFromObjectId(const BaseObjectId& id)
{
    return CnsFiles::ObjectFile(id.GetType(), id.GetId());
}

IFID* CCnsToken::GetHPKCSFID(unsigned short fileId, bool ds, const char*)
{
    return CnsFiles::CompanionFile(fileId, ds);
}

IFID* CCnsToken::GetGeneralFID(bool isPrivate, unsigned short fid, const unsigned char*)
{
    return CnsFiles::GeneralFile(isPrivate, fid);
}

unsigned short CCnsToken::GetBackupId(IEFAccessCondition* ac)
{
    return CnsFiles::BackupId(ac);
}

IEFAccessCondition* CCnsToken::GetFileAc(IFID& file)
{
    // An object file's access follows from its directory alone.
    return CnsFiles::ObjectFileAccessCondition(file);
}

void CCnsToken::GetFileName(IFID& fid, char* name, unsigned int& length, BaseObjectId* id)
{
    if (name == nullptr)
        throw ckeArgumentsBad();
    std::string text = id != nullptr ? id->GetFileName() : std::string();
    if (text.empty())
        text = CnsFiles::FileNameFromFID(fid.Id());
    const unsigned int room = std::min<unsigned int>(length, CnsFiles::kMaxFileName + 1);
    const unsigned int n = std::min<unsigned int>(room, static_cast<unsigned int>(text.size()));
    std::memcpy(name, text.data(), n);
    if (n < room)
        name[n] = '\0';
    length = n;
}

unsigned char CCnsToken::WEF2IEF(ShortFID& fid)
{
    if (const unsigned char low = storage::LowSecretKeyReference(fid))
        return low;
    return CnsCardAPI::WEF2IEF(fid);
}

IEFAccessCondition* CCnsToken::CreateEFAccessCondition(IEFAccessCondition::ETypes type)
{
    return CnsFiles::EFAccessCondition(type);
}

IIEFAccessCondition* CCnsToken::CreateIEFAccessCondition(IIEFAccessCondition::ETypes acType, unsigned int,
                                                         IBaseCardAPI::ESMTypes smType)
{
    // The key access blocks ask for what the key's use needs; the
    // secure-messaging block asks a private key's parts to be written
    // wrapped (the token writes them inside a session).
    return CnsFiles::KeyAccessCondition(acType, smType);
}

IEFAccessCondition* CCnsToken::CreateDFAccessCondition(int type)
{
    return CnsFiles::EFAccessCondition(type);
}
