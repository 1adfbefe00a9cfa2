// Token information for C_GetTokenInfo, the token label, write protection,
// whether the card is initialised, the serial number and the card's random
// bytes.
#include <algorithm>
#include <cstring>

#include "platform/ckExcept.h"
#include "token/FSSharedMemory.h"
#include "token/LoginSteps.h"
#include "token/api/ISession.h"
#include "token/api/ISlot.h"
#include "token/api/TokenTransaction.h"

namespace {

// The label is the first 32 bytes of the token information image; ReadTokenLabel copies from
// offset 0.
constexpr unsigned long kLabelSize = 32;
// The token flags sit at this offset as four bytes, least significant first.
constexpr unsigned long kFlagsOffset = 96;
// The token information says "initialised" only when its flags were read.
constexpr unsigned short kInitialisedMinimum = kFlagsOffset + 4;
// The card is asked for at most this many random bytes per call.
constexpr unsigned long kRandomPiece = 128;

CK_FLAGS SoCounterFlags(CK_FLAGS answer)
{
    // Only the SO PIN counter bits of the card's answer are kept, so the other flags cannot be
    // overwritten.
    return answer & (CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED);
}

CK_FLAGS UserCounterFlags(CK_FLAGS answer)
{
    return answer & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
}

}  // namespace

void CBaseToken::CheckPinLength(unsigned long len) const
{
    // The bounds of the card's token information; 0 sets none.
    const CK_ULONG minLen = m_tokenInfo.ulMinPinLen, maxLen = m_tokenInfo.ulMaxPinLen;
    // Example: with a minimum of 4 and a maximum of 0, a length of 3 fails and a length of 100
    // passes.
    if (len < minLen || (maxLen != 0 && len > maxLen))
        throw ckePinLenRange();
}

void CBaseToken::GetInfo(CK_TOKEN_INFO* info)
{
    if (info == nullptr)
        throw ckeArgumentsBad();
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    CK_ULONG sessions = 0, rwSessions = 0;
    {
        // The cached information and the session counts are taken together under a shared sessions
        // lock and the token lock.
        CSharedLocker holdSessions(m_sessions);
        CLocker holdToken(*this);
        *info = m_tokenInfo;
        m_sessions.ForEach_NoLock([&](CHandleObject* element) {
            ++sessions;
            // Every element counts as a session, but only an ISession reporting ReadWrite adds to
            // the read-write count.
            const ISession* session = dynamic_cast<const ISession*>(element);
            if (session != nullptr && session->ReadWrite())
                ++rwSessions;
        });
    }
    // These fields are fixed values, whatever the card says.
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion.major = 1;
    info->firmwareVersion.major = 1;
    info->firmwareVersion.minor = 0;
    info->ulMaxSessionCount = 1000;
    info->ulMaxRwSessionCount = 1000;
    info->ulSessionCount = sessions;
    info->ulRwSessionCount = rwSessions;
    info->flags |= CKF_RNG | CKF_LOGIN_REQUIRED;

    CTokenTransaction transaction(*this, nullptr, false, true);
    try {
        // Any failure here, an unsupported card included, is reported as ckeTokenNotRecognized.
        if (!CardSupportedByLibrary())
            throw ckeTokenNotRecognized();
        info->ulFreePublicMemory = info->ulFreePrivateMemory = m_cardAPI->GetFreeMemory();
        // A card OS with biometric support raises the firmware major version to 2.
        if (m_cardAPI->CardOSSupportsBiometric())
            info->firmwareVersion.major = 2;
    } catch (...) {
        throw ckeTokenNotRecognized();
    }
    try {
        CK_TOKEN_INFO card;
        std::memset(&card, 0, sizeof card);
        // If the card's token information cannot be read, the cached label and flags stand. On
        // success the cache keeps the card's raw flags, without the RNG and login bits added for
        // the caller.
        ReadTokenInfo(card);
        std::memcpy(info->label, card.label, sizeof info->label);
        info->flags = card.flags | CKF_RNG | CKF_LOGIN_REQUIRED;
        m_tokenInfo.flags = card.flags;
    } catch (...) {
    }
    try {
        if (m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) {
            // Once the user has a PIN, the flag says what the database says
            // now (must change, or validity over), not what the card's token
            // information kept from personalisation: a change clears it.
            m_userPinExpired = m_database.UserPINHasExpired(m_cardVerificationType);
            m_tokenInfo.flags &= ~CK_FLAGS(CKF_USER_PIN_TO_BE_CHANGED);
            info->flags &= ~CK_FLAGS(CKF_USER_PIN_TO_BE_CHANGED);
            if (m_userPinExpired) {
                m_tokenInfo.flags |= CKF_USER_PIN_TO_BE_CHANGED;
                info->flags |= CKF_USER_PIN_TO_BE_CHANGED;
            }
        }
    } catch (...) {
        throw ckeTokenNotRecognized();
    }
    // An SO counter that cannot be read says nothing about whether the
    // card still waits for its first SO PIN.
    try {
        info->flags |= SoCounterFlags(m_cardAPI->GetPINRemainingAttempts(CKU_SO, true));
    } catch (...) {
    }
    // A token not yet initialised is always reported as still needing its SO PIN changed.
    if (!(info->flags & CKF_TOKEN_INITIALIZED))
        info->flags |= CKF_SO_PIN_TO_BE_CHANGED;
    try {
        info->flags |= UserCounterFlags(m_cardAPI->GetPINRemainingAttempts(CKU_USER, false));
    } catch (...) {
    }
    // The transaction is ended here only on the path where nothing above threw.
    transaction.End();
}

// ---- the token-information file's image in the shared area ------------------------

namespace {

// Reads the file into a local buffer and keeps at most the image's size of
// it in the shared area with the count and the deactivation state.
void ReadImage(CFSTokenSharedMemory& area, ICardAPI& api, IFID& file, IFID* tokenDF, unsigned short want)
{
    unsigned char local[1000] = {};
    // The request is capped at 1000 bytes, and the length the card reports is capped again before
    // being used. At most kSharedImageSize bytes are kept in the shared image.
    unsigned short length = std::min<unsigned short>(want, sizeof local);
    api.ReadBinary(file, 0, &length, local);
    length = std::min<unsigned short>(length, sizeof local);
    const unsigned short kept = std::min<unsigned short>(length, storage::kSharedImageSize);
    std::memcpy(area.m_tokenInfo, local, kept);
    area.m_tokenInfoLength = kept;
    bool deactivated = false;
    if (tokenDF != nullptr) {
        try {
            // A failed deactivation check counts as not deactivated.
            deactivated = api.IsDeactivated(*tokenDF);
        } catch (...) {
        }
    }
    area.m_deactivated = deactivated ? 1 : 0;
    // The image is marked valid only after its bytes, length and deactivation state are in place.
    area.m_tokenInfoValid = 1;
}

}  // namespace

void CBaseToken::ReadTokenLabel(CK_TOKEN_INFO& info)
{
    IFID* file = GetFileIdObject(eFidTokenInfo, false);
    if (file == nullptr || m_sharedMemory == nullptr || m_sharedMemory->Area() == nullptr || m_cardAPI == nullptr)
        throw ckeGeneralError();
    CFSTokenSharedMemory& area = *m_sharedMemory->Area();
    // The card is read only while the shared image is not valid; later calls use the image.
    if (!area.m_tokenInfoValid)
        ReadImage(area, *m_cardAPI, *file, GetFileIdObject(eFidTokenDF, false), 200);
    // Example: an image of 10 bytes gives a label of those 10 bytes followed by 22 spaces.
    std::memset(info.label, ' ', sizeof info.label);
    std::memcpy(info.label, area.m_tokenInfo, std::min<size_t>(kLabelSize, area.m_tokenInfoLength));
}

void CBaseToken::WriteTokenLabel(unsigned char* label, unsigned long length)
{
    IFID* file = GetFileIdObject(eFidTokenInfo, false);
    if (label == nullptr || file == nullptr || m_cardAPI == nullptr || length > 0xFFFF)
        throw ckeArgumentsBad();
    // The card is written first. The shared image is updated only when it is already valid; an
    // image not yet read is later read from the card.
    m_cardAPI->UpdateBinary(*file, 0, static_cast<unsigned short>(length), label, true);
    if (m_sharedMemory != nullptr && m_sharedMemory->Area() != nullptr && m_sharedMemory->Area()->m_tokenInfoValid)
        std::memcpy(m_sharedMemory->Area()->m_tokenInfo, label,
                    std::min<unsigned long>(length, storage::kSharedImageSize));
}

void CBaseToken::SetTokenLabel(unsigned char* label, unsigned long length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    // The label must be exactly 32 bytes.
    if (length != kLabelSize || label == nullptr)
        throw ckeDataLenRange();
    CTokenTransaction transaction(*this, nullptr, true, true);
    try {
        WriteTokenLabel(label, kLabelSize);
    } catch (...) {
        // If writing the file fails, the full token information is read, its label replaced and
        // the whole structure written back; failures of this path reach the caller.
        CK_TOKEN_INFO info;
        std::memset(&info, 0, sizeof info);
        ReadTokenInfo(info);
        std::memcpy(info.label, label, kLabelSize);
        WriteTokenInfo(info);
    }
    transaction.End();
}

void CBaseToken::SetTokenWriteProtected()
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    CTokenTransaction transaction(*this, nullptr, true, true);
    // From the card, not the cache: the cached flags carry bits that
    // only the running token adds.
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    // The flag is set both on the card and in the cached flags.
    ReadTokenInfo(info);
    info.flags |= CKF_WRITE_PROTECTED;
    WriteTokenInfo(info);
    m_tokenInfo.flags |= CKF_WRITE_PROTECTED;
    transaction.End();
}

bool CBaseToken::TokenInitialized()
{
    IFID* file = GetFileIdObject(eFidTokenInfo, false);
    if (file == nullptr || m_sharedMemory == nullptr || m_sharedMemory->Area() == nullptr || m_cardAPI == nullptr)
        throw ckeGeneralError();
    CFSTokenSharedMemory& area = *m_sharedMemory->Area();
    if (!area.m_tokenInfoValid)
        ReadImage(area, *m_cardAPI, *file, GetFileIdObject(eFidTokenDF, false), 1000);
    // An image too short to hold the four flag bytes counts as not initialised.
    if (area.m_tokenInfoLength < kInitialisedMinimum)
        return false;
    const unsigned char* f = area.m_tokenInfo + kFlagsOffset;
    // The top byte is widened before its shift of 24, so the result cannot land in the sign bit of
    // an int.
    const std::uint32_t flags = f[0] | f[1] << 8 | f[2] << 16 | static_cast<std::uint32_t>(f[3]) << 24;
    return (flags & CKF_TOKEN_INITIALIZED) != 0;
}

bool CBaseToken::TokenInitialized(unsigned char* out, unsigned long* length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    // A length of at least one byte is required; one byte is written, 1 or 0, and *length is left
    // unchanged.
    if (out == nullptr || length == nullptr || *length == 0)
        throw ckeArgumentsBad();
    bool initialised = false;
    CTokenTransaction transaction(*this, nullptr, false, true);
    initialised = TokenInitialized();
    out[0] = initialised ? 1 : 0;
    transaction.End();
    return initialised;
}

std::string CBaseToken::GetSerialNumber(bool fromCard)
{
    if (fromCard) {
        m_serialNumber.clear();
        unsigned char buffer[128] = {};
        unsigned int length = sizeof buffer;
        const bool binary = GetSerialNumberFromCard(buffer, &length);
        length = std::min<unsigned int>(length, sizeof buffer);
        if (binary) {
            static const char kHex[] = "0123456789ABCDEF";
            // A binary serial becomes 16 hexadecimal characters from its first 8 bytes, missing
            // bytes counting as 0: the bytes 1A 2B give "1A2B000000000000".
            for (unsigned i = 0; i < 8; ++i) {
                const unsigned char b = i < length ? buffer[i] : 0;
                m_tokenInfo.serialNumber[2 * i] = static_cast<CK_UTF8CHAR>(kHex[b >> 4]);
                m_tokenInfo.serialNumber[2 * i + 1] = static_cast<CK_UTF8CHAR>(kHex[b & 0x0F]);
            }
        } else {
            // A text serial is copied up to the field's size; any remaining bytes of the field
            // keep their earlier contents.
            std::memcpy(m_tokenInfo.serialNumber, buffer,
                        std::min<size_t>(length, sizeof m_tokenInfo.serialNumber));
        }
    }
    // The cached field is returned in full whether or not the card was read, so fromCard false
    // gives the last known value.
    m_serialNumber.assign(reinterpret_cast<const char*>(m_tokenInfo.serialNumber), sizeof m_tokenInfo.serialNumber);
    return m_serialNumber;
}

bool CBaseToken::IsFromFactory()
{
    try {
        CK_TOKEN_INFO info;
        std::memset(&info, 0, sizeof info);
        ReadTokenInfo(info);
        return !(info.flags & CKF_TOKEN_INITIALIZED);
    } catch (...) {
        // Token information that cannot be read is treated as a card straight from the factory.
        return true;
    }
}

void CBaseToken::GenerateRandom(unsigned long count, unsigned char* buffer)
{
    // A count of 0 returns before the buffer is checked, so a null buffer is accepted then.
    if (count == 0)
        return;
    if (buffer == nullptr)
        throw ckeArgumentsBad();
    CheckForTokenAccessibility();
    CTokenTransaction transaction(*this, nullptr, false, true);
    // Example: 300 bytes are fetched as 128, 128 and 44.
    for (unsigned long done = 0; done < count; done += kRandomPiece)
        m_cardAPI->GetRandom(std::min(kRandomPiece, count - done), buffer + done);
    transaction.End();
}
