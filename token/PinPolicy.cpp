// The PIN policy record: its upgrade from older versions, storing and
// reading it through the token database, merging the platform's policy
// over the card's, the single settings of C_Control, the user's
// verification type and the blocked test of the signature PIN.
#include "token/BaseToken.h"

#include <cstring>
#include <memory>

#include "platform/OSServices.h"
#include "platform/ckExcept.h"
#include "token/api/ISlot.h"
#include "token/api/TokenTransaction.h"

namespace {

// Records shorter than this cannot carry the four-byte version that UpgradePolicyRecord reads, so
// both the write and the read reject them before any copy.
constexpr unsigned long kMinRecord = 4;
// GetCardVerificationType uses this value to mean "no answer yet, ask the card's file". It is the
// start value when the platform is skipped, and it replaces the platform's all-ones reply.
constexpr unsigned char kTypeAsk = 16;

// The not-set value of a field: all bits one for its width.
template <class T>
bool IsSet(T v)
{
    // Integer promotion makes ~T(0) an int of -1 for narrow types. The cast brings it back to the
    // field's width: 0xFF for a byte, 0xFFFF for a 16-bit field.
    return v != static_cast<T>(~T(0));
}

// An unset platform value leaves the card's value untouched, so the platform's policy overrides
// field by field and never clears a field.
template <class T>
void Take(T& current, T platform)
{
    if (IsSet(platform))
        current = platform;
}

// An out-of-range platform value becomes the replacement, not the limit. For example, with limit
// 127 and replacement 10, a platform retry limit of 200 is stored as 10, while 100 is stored as
// 100.
template <class T>
void TakeCapped(T& current, T platform, T limit, T replacement)
{
    if (IsSet(platform))
        current = platform > limit ? replacement : platform;
}

// The image-quality byte: 0 means the platform's threshold, and a platform
// without one gives the character '3'.
void FillImageQuality(PINsComplexityStruct& p)
{
    if (p.bioImageQuality == 0) {
        const unsigned int q = OSServices::GetBioImageQuality();
        p.bioImageQuality = q != 0 ? static_cast<std::uint8_t>(q) : '3';
    }
}

// A setting of four bytes in the caller's byte order.
std::uint32_t FourByteSetting(const unsigned char* buffer, unsigned long length)
{
    // Only the first four bytes are used, and any longer buffer is accepted. memcpy also reads a
    // buffer that is not aligned for a 32-bit load.
    if (buffer == nullptr || length < 4)
        throw ckeArgumentsBad();
    std::uint32_t value;
    std::memcpy(&value, buffer, sizeof value);
    return value;
}

void CheckPresent(ISlot& slot)
{
    if (!slot.TokenPresent())
        throw ckeTokenNotPresent();
}

}  // namespace

void CBaseToken::UpgradePolicyRecord(const unsigned char* record, unsigned long length, PINsComplexityStruct& out)
{
    // Bytes a shorter record does not carry and no upgrade step sets read
    // as "no limit" or "unset", never as leftovers.
    std::memset(&out, 0xFF, sizeof out);
    // A record longer than the structure is cut to its size. Callers pass only lengths from 4 up
    // to the full size.
    std::memcpy(&out, record, std::min<unsigned long>(length, sizeof out));
    unsigned char* b = reinterpret_cast<unsigned char*>(&out);
    // The zero version applies only to a caller that copied fewer than four bytes. It then runs
    // every upgrade step.
    const std::uint32_t version = length >= 4 ? out.version : 0;
    // The steps test version ranges. A version 7 record passes all three blocks, version 9 passes
    // the first two, version 10 only the first, and version 11 or later none. Bytes 82 and 83 are
    // zeroed for every version, current ones included.
    if (version < 11) {
        std::memset(b + 85, 0xFF, 4);
        b[89] = 0;
    }
    if (version <= 9)
        b[84] = 0;
    if (version < 8) {
        b[72] = 1;
        b[73] = b[74] = b[75] = 0;
        out.bioMatcherParameter = 214748;
        b[80] = 1;
        b[81] = 0;
    }
    b[82] = b[83] = 0;
}

void CBaseToken::WritePINsComplexity(unsigned char* record, unsigned long length)
{
    // Both shorter and full records are accepted. A shorter one is widened to the current layout
    // before it is checked, so every check sees full-size fields.
    if (record == nullptr || length < kMinRecord || length > kPINsComplexitySize)
        throw ckeArgumentsBad();
    PINsComplexityStruct p;
    if (length != kPINsComplexitySize)
        UpgradePolicyRecord(record, length, p);
    else
        std::memcpy(&p, record, sizeof p);
    FillImageQuality(p);
    // A record whose cardOptions has both bits set, as in 0x06, is refused as invalid data. Either
    // bit alone passes.
    if ((p.cardOptions & 0x02) && (p.cardOptions & 0x04))
        throw ckeDataInvalid();
    // Verification types 3, 4 and 5 are accepted only when the card OS reports biometric support.
    if ((p.verificationType == 3 || p.verificationType == 4 || p.verificationType == 5) &&
        !m_cardAPI->CardOSSupportsBiometric())
        throw ckeQorBiometricNotSupported();
    if (p.x931KeyGeneration != 0 && !CardOSSupportX931RsaKeyGeneration())
        throw ckeQorX931RsaNotSupported();
    // The records include the default finger's reset. They are kept in the
    // token's database images only: the card's files get them when the
    // token is next initialised, which writes the whole database.
    m_database.WritePinComplexity(p, false);
}

// The caller's record is the baseline that the database then fills. Only *length bytes go back, so
// a short caller gets the prefix of the current layout with the version set to the current one.
void CBaseToken::ReadPINsComplexity(unsigned char* record, unsigned long* length, bool)
{
    if (record == nullptr || length == nullptr || *length < kMinRecord || *length > kPINsComplexitySize)
        throw ckeArgumentsBad();
    PINsComplexityStruct p;
    if (*length != kPINsComplexitySize)
        UpgradePolicyRecord(record, *length, p);
    else
        std::memcpy(&p, record, sizeof p);
    // The version is forced to the current one, so the copy back always reports the current layout
    // whatever the caller sent.
    p.version = kPINsComplexityVersion;
    FillImageQuality(p);
    m_database.ReadPinComplexity(p);
    // *length is neither updated nor read again, so the caller's buffer size is the number of
    // bytes returned.
    std::memcpy(record, &p, *length);
}

// The card's policy is read in full, platform fields are laid over it, and the result goes through
// WritePINsComplexity, so the merged record meets the same checks and upgrade rules as any
// caller's.
void CBaseToken::WritePINsComplexity2()
{
    PINsComplexityStruct cur;
    std::memset(&cur, 0, sizeof cur);
    unsigned long len = sizeof cur;
    ReadPINsComplexity(reinterpret_cast<unsigned char*>(&cur), &len, true);
    PINsComplexityStruct reg;
    OSServices::GetRegistryPinComplexity(reg);

    // Verification types above 4 become 1. A platform value of 5 is therefore stored as 1, even
    // though the write would accept 5 on a biometric card.
    if (IsSet(reg.verificationType))
        cur.verificationType = reg.verificationType > 4 ? 1 : reg.verificationType;
    Take(cur.userMaxLen, reg.userMaxLen);
    // Each length and character-count field is capped at 16. A platform minimum of 20 is stored as
    // 16.
    for (std::uint16_t PINsComplexityStruct::*f :
         {&PINsComplexityStruct::userMinLen, &PINsComplexityStruct::userMinDigits,
          &PINsComplexityStruct::userMinAlphanumeric, &PINsComplexityStruct::userMinOther,
          &PINsComplexityStruct::userMinLower, &PINsComplexityStruct::userMinUpper,
          &PINsComplexityStruct::userMinLetters, &PINsComplexityStruct::soMaxLen, &PINsComplexityStruct::soMinLen,
          &PINsComplexityStruct::soMinDigits, &PINsComplexityStruct::soMinAlphanumeric,
          &PINsComplexityStruct::soMinOther, &PINsComplexityStruct::soMinLower, &PINsComplexityStruct::soMinUpper,
          &PINsComplexityStruct::soMinLetters})
        TakeCapped<std::uint16_t>(cur.*f, reg.*f, 16, 16);
    // Attempt counts above 255 fall to 0, SO retry limits above 127 become 0xFF, and user retry
    // limits above 127 become 10.
    TakeCapped<std::uint16_t>(cur.attemptCount, reg.attemptCount, 255, 0);
    TakeCapped<std::uint16_t>(cur.userRetryLimit, reg.userRetryLimit, 127, 10);
    TakeCapped<std::uint16_t>(cur.soRetryLimit, reg.soRetryLimit, 127, 0xFF);
    for (std::uint8_t PINsComplexityStruct::*f :
         {&PINsComplexityStruct::userMustChange, &PINsComplexityStruct::attemptCount2,
          &PINsComplexityStruct::valuePresent, &PINsComplexityStruct::cardOptions,
          &PINsComplexityStruct::userPinHistory, &PINsComplexityStruct::notStored73,
          &PINsComplexityStruct::bioSetting, &PINsComplexityStruct::x931KeyGeneration,
          &PINsComplexityStruct::mustChangeAfterUnblock, &PINsComplexityStruct::userMaxRepeated,
          &PINsComplexityStruct::userMaxAscending, &PINsComplexityStruct::soMaxRepeated,
          &PINsComplexityStruct::soMaxAscending})
        Take(cur.*f, reg.*f);
    Take(cur.value, reg.value);
    Take(cur.loginMinutes, reg.loginMinutes);
    Take(cur.bioMatcherParameter, reg.bioMatcherParameter);
    Take(cur.bioUnlockLimit, reg.bioUnlockLimit);
    // A non-zero validity restarts its period from today. A validity of 0 is stored but keeps the
    // old start date.
    if (IsSet(reg.pinValidityDays)) {
        cur.pinValidityDays = reg.pinValidityDays;
        if (cur.pinValidityDays != 0)
            OSServices::GetTheCurrentTimeAsCKDATE(cur.pinStartDate);
    }
    // A quality above 100 becomes 0, which the following write replaces with the platform's
    // threshold or '3'. More than ten fingers becomes 1.
    TakeCapped<std::uint8_t>(cur.bioImageQuality, reg.bioImageQuality, 100, 0);
    TakeCapped<std::uint8_t>(cur.maxFingers, reg.maxFingers, 10, 1);
    // The signature application's block (offsets 89-117 of the record).
    for (unsigned i = 0; i < 29; ++i) {
        const unsigned off = 89 + i;
        const std::uint8_t v = reg.dsBlock[i];
        // Each block byte is tested on its own, so 0xFF skips only that byte.
        if (!IsSet(v))
            continue;
        // Offsets 103 and 115 that have the top bit set become 10. For offsets 116 and 117 the
        // platform can only lower the card's value: with a card value of 5, a platform 3 gives 3
        // and a platform 8 keeps 5.
        if ((off >= 93 && off <= 99) || (off >= 105 && off <= 111))
            cur.dsBlock[i] = v > 16 ? 16 : v;
        else if (off == 103 || off == 115)
            cur.dsBlock[i] = (v & 0x80) ? 10 : v;
        else if (off == 116 || off == 117)
            cur.dsBlock[i] = v <= cur.dsBlock[i] ? v : cur.dsBlock[i];
        else
            cur.dsBlock[i] = v;
    }
    WritePINsComplexity(reinterpret_cast<unsigned char*>(&cur), sizeof cur);
}

// ---- single settings -----------------------------------------------------------------

void CBaseToken::SetUserMustChange()
{
    CheckPresent(m_slot);
    // A challenge still pending from GetChallengeForUnblockPIN is closed first, so its card
    // transaction does not stay open under this one.
    EndPendingChallenge();
    InTokenTransaction(*this, true, [this] {
        m_database.SetUnsignedChar(CDataBase::TagUserPinChangeState, 1, true, true);
        // The cached flag changes only after the database write inside the transaction has
        // returned.
        m_userMustChange = true;
    });
}

void CBaseToken::SetUserMustChangeAfterUnlock(unsigned char* buffer, unsigned long length)
{
    CheckPresent(m_slot);
    if (buffer == nullptr || length == 0)
        throw ckeArgumentsBad();
    EndPendingChallenge();
    InTokenTransaction(*this, true, [this, buffer] {
        // Only the first byte is stored; the rest of the buffer is ignored.
        m_database.SetUnsignedChar(CDataBase::TagChangeAfterUnlock, buffer[0], true, true);
    });
}

void CBaseToken::SetUserHowManyDays(unsigned char* buffer, unsigned long length)
{
    CheckPresent(m_slot);
    const std::uint32_t value = FourByteSetting(buffer, length);
    EndPendingChallenge();
    InTokenTransaction(*this, true, [this, value] {
        m_database.SetUnsignedInt(CDataBase::TagUserPinValidityDays, value, true, true);
    });
}

void CBaseToken::SetUserHowManyMinutes(unsigned char* buffer, unsigned long length)
{
    CheckPresent(m_slot);
    const std::uint32_t value = FourByteSetting(buffer, length);
    EndPendingChallenge();
    InTokenTransaction(*this, true, [this, value] {
        m_database.SetUnsignedInt(CDataBase::TagTicketLifetime, value, true, true);
    });
}

// ---- verification type ---------------------------------------------------------------

unsigned char CBaseToken::GetCardVerificationType(bool flag)
{
    const unsigned char keyType = m_database.GetUserKeyType();
    // Only key type 4 defers to the platform and the card. Any other key type is the answer.
    if (keyType != 4)
        return keyType;
    unsigned long value = kTypeAsk;
    // A true flag skips the platform and goes straight to the card's file.
    if (!flag) {
        value = OSServices::GetBioKeyVal(true, "verificationType");
        if (value == 0xFFFFFFFFUL)
            value = kTypeAsk;
    }
    // A platform value such as 3 is returned as its low byte without touching the card.
    if (value != kTypeAsk)
        return static_cast<unsigned char>(value & 0xFF);
    IFID* file = GetFileIdObject(eFidVerificationType, false);
    if (file == nullptr)
        return 4;
    try {
        unsigned char b = 0;
        unsigned short n = 1;
        m_cardAPI->ReadBinary(*file, 0, &n, &b);
        // Only 1, 3 or 4 is taken from the card. A short read, any other byte (such as 2) or a
        // card error gives 4, as does an absent file.
        if (n == 1 && (b == 1 || b == 3 || b == 4))
            return b;
    } catch (const ckExcept&) {
    }
    return 4;
}

void CBaseToken::SetCardVerificationType(unsigned char type)
{
    IFID* file = GetFileIdObject(eFidVerificationType, false);
    if (file == nullptr)
        throw ckeGeneralError();
    try {
        // The update succeeds once the file exists. Any card error is taken as the cue to create
        // the file.
        m_cardAPI->UpdateBinary(*file, 0, 1, &type, true);
        return;
    } catch (const ckExcept&) {
    }
    // The file is made on first use, under the transport key.
    VerifyTransportationKey();
    try {
        std::unique_ptr<IEFAccessCondition> ac(CreateEFAccessCondition(IEFAccessCondition::Type1));
        m_cardAPI->CreateBinary(*file, 1, *ac);
        m_cardAPI->WriteBinary(*file, 0, 1, &type);
    } catch (...) {
        // Invalidation errors are swallowed so that the rethrow carries the create or write error.
        try {
            InvalidateTransportationKey();
        } catch (...) {
        }
        throw;
    }
    InvalidateTransportationKey();
}

void CBaseToken::GetVerificationType(unsigned char* out, unsigned long* length, bool flag)
{
    CheckPresent(m_slot);
    if (out == nullptr || length == nullptr || *length == 0)
        throw ckeArgumentsBad();
    EndPendingChallenge();
    // The transaction is ended on both the error and the normal path. Only out[0] is written, and
    // *length is left as given.
    BeginTransaction(nullptr, false, true);
    try {
        out[0] = GetCardVerificationType(flag);
    } catch (...) {
        EndTransaction(nullptr, false);
        throw;
    }
    EndTransaction(nullptr, false);
}

bool CBaseToken::IsDsPINLocked()
{
    unsigned char info[2] = {};
    unsigned long len = sizeof info;
    GetDSPINInfo(info, &len);
    // info starts zeroed, so a second byte that GetDSPINInfo leaves unwritten also reads as
    // blocked.
    return info[1] == 0;
}
