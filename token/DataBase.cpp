// The token database over the card and the shared area (see DataBase.h).
#include "token/DataBase.h"

#include <cstring>
#include <vector>

#include "cardapi/ICardAPI.h"
#include "platform/OSServices.h"
#include "token/FSSharedMemory.h"
#include "token/storage/PinPolicyRecords.h"
#include "platform/ckExcept.h"

using storage::DbFile;
using storage::TagBuffer;

namespace {

CDataBase::CPinsRestrictions Rules(const storage::CPinsRestrictions& r)
{
    return {r.minLength, r.maxLength, r.minUpper, r.minLower,
            r.minDigits,  r.minLetters, r.minAlphanumeric, r.minOther, r.maxRepeated, r.maxAscending};
}

}  // namespace

// Each of the three tag tests asks storage::FileOfTag which database file holds the tag, so a tag
// belongs to exactly one of EEED, EEEF or EEEE.
bool CDataBase::IsEeedTag(unsigned short tag)
{
    return storage::FileOfTag(tag) == DbFile::EEED;
}

bool CDataBase::IsEeefTag(unsigned short tag)
{
    return storage::FileOfTag(tag) == DbFile::EEEF;
}

bool CDataBase::IsEeeeTag(unsigned short tag)
{
    return storage::FileOfTag(tag) == DbFile::EEEE;
}

// Throws ckeGeneralError when there is no shared object or it yields no token memory, so every
// caller that touches the shared images either gets a real area or an exception, never a null
// reference.
storage::CFSTokenSharedMemory& CDataBase::Area() const
{
    storage::CFSTokenSharedMemory* area = m_shared ? m_shared->GetTokenSharedMemeory() : nullptr;
    if (area == nullptr)
        throw ckeGeneralError();
    return *area;
}

// Throws ckeGeneralError when no card interface is set. Several getters call this first only to
// fail early, even when the value they want is already cached.
ICardAPI& CDataBase::Api() const
{
    if (m_cardAPI == nullptr)
        throw ckeGeneralError();
    return *m_cardAPI;
}

// Gathers the pointers for one file in the FileCopy member order: shared image, image length,
// image valid flag, working buffer, working length and file id. EEED and any other value reach the
// default case, which has null image pointers, so callers treat such a file as working copy only.
CDataBase::FileCopy CDataBase::CopyOf(DbFile file)
{
    storage::CFSTokenSharedMemory& a = Area();
    switch (file) {
    case DbFile::EEEE:
        return {a.m_eeee, &a.m_eeeeLength, &a.m_eeeeValid, m_eeeeBuffer, &m_eeeeLength, m_eeee};
    case DbFile::EEEF:
        return {a.m_eeef, &a.m_eeefLength, &a.m_eeefValid, m_eeefBuffer, &m_eeefLength, m_eeef};
    default:
        return {nullptr, nullptr, nullptr, m_eeedBuffer, &m_eeedLength, m_eeed};
    }
}

// The file is read into the process's own 1000-byte copy first; only
// contents that fit the shared image are shared. A longer file stays in the
// working copy, so nothing is ever written past the 201 bytes of an image.
void CDataBase::ReadFile(const FileCopy& copy)
{
    // CopyOf always supplies the member file id, which may still be null if no id was set; reading
    // without one is refused.
    if (copy.fid == nullptr)
        throw ckeGeneralError();
    std::uint8_t local[storage::kDbWorkingSize];
    // length goes in as the buffer capacity; the result is clamped again below in case the card
    // reports more than fits.
    unsigned short length = sizeof(local);
    Api().ReadBinary(*copy.fid, 0, &length, local);
    // Only the bytes DbContentLength counts as content are copied on. The working copy is filled
    // before the shared image is offered the same bytes.
    const std::size_t used = storage::DbContentLength(local, std::min<std::size_t>(length, sizeof(local)));
    storage::KeepFileContents(local, used, copy.working, copy.workingLength);
    storage::ShareFileContents(local, used, copy.image, copy.imageLength, copy.imageValid);
}

// Picks the copy a tag operation should use. For example, EEEE with its image not valid and
// readFromCard false gives the working copy. With readFromCard true the file is read; if its
// contents fit, the image becomes valid and is returned, otherwise the working copy is. EEED
// always gets its working copy and is never read from the card.
TagBuffer CDataBase::BufferOfFile(DbFile file, bool readFromCard)
{
    const FileCopy copy = CopyOf(file);
    if (copy.image == nullptr)  // "EEED" is never read here
        return TagBuffer(copy.working, storage::kDbWorkingSize, copy.workingLength);
    if (*copy.imageValid == 0 && readFromCard)
        ReadFile(copy);
    if (*copy.imageValid != 0)
        return TagBuffer(copy.image, storage::kSharedImageSize, copy.imageLength);
    return TagBuffer(copy.working, storage::kDbWorkingSize, copy.workingLength);
}

TagBuffer CDataBase::Buffer(unsigned short tag, bool readFromCard)
{
    return BufferOfFile(storage::FileOfTag(tag), readFromCard);
}

// Hands out raw pointers to the same bytes the TagBuffer from Buffer would use. Buffer is called
// only for its side effect of loading the file; its result is dropped. The pointers stay usable
// after that because they point into members and into the shared area.
void CDataBase::GetAppropriateBuffer(unsigned short tag, std::uint8_t*& buffer, std::uint16_t*& length,
                                     bool readFromCard)
{
    const FileCopy copy = CopyOf(storage::FileOfTag(tag));
    Buffer(tag, readFromCard);
    if (copy.image != nullptr && *copy.imageValid != 0) {
        // A length beyond the image (another process's corrupt write) is
        // bounded before anyone walks the image with it.
        *copy.imageLength = storage::SharedImageLength(*copy.imageLength);
        buffer = copy.image;
        length = copy.imageLength;
    } else {
        buffer = copy.working;
        length = copy.workingLength;
    }
}

// BufferOfFile is called with false so no card read happens here; it only supplies the length of
// the copy in use. The bytes come from the same copy it chose, the shared image when valid, else
// the working copy.
void CDataBase::WriteFile(DbFile file)
{
    const FileCopy copy = CopyOf(file);
    if (copy.fid == nullptr)
        throw ckeGeneralError();
    const TagBuffer b = BufferOfFile(file, false);
    std::uint8_t* data = copy.working;
    if (copy.image != nullptr && *copy.imageValid != 0)
        data = copy.image;
    Api().UpdateBinary(*copy.fid, 0, static_cast<unsigned short>(b.Length()), data, false);
}

// The size_t length from TagBuffer is narrowed to 32 bits for the caller. The returned pointer
// points into whichever copy Buffer chose.
const std::uint8_t* CDataBase::GetValue(unsigned short tag, std::uint32_t& length, bool readFromCard)
{
    Api();
    std::size_t n = 0;
    const std::uint8_t* v = Buffer(tag, readFromCard).GetValue(tag, &n);
    length = static_cast<std::uint32_t>(n);
    return v;
}

// Applies change to the in-memory copy and, if asked, writes the whole file to the card. Without
// writeToCard the change stays in memory only, shared with other processes when the image is
// valid.
void CDataBase::ChangeRecord(unsigned short tag, bool writeToCard, bool readFromCard,
                             const std::function<void(TagBuffer&)>& change)
{
    Api();
    std::uint8_t* buffer = nullptr;
    std::uint16_t* length = nullptr;
    GetAppropriateBuffer(tag, buffer, length, readFromCard);
    // A copy the card refuses to take is put back: no process may read a
    // value from it that the card does not hold.
    const std::vector<std::uint8_t> before(buffer, buffer + *length);
    // This TagBuffer wraps the same bytes and length that buffer and length point to, so the
    // rollback below undoes exactly what change did.
    TagBuffer b = Buffer(tag, readFromCard);
    change(b);
    if (!writeToCard)
        return;
    try {
        WriteFile(storage::FileOfTag(tag));
    } catch (...) {
        // Any exception from the write, not only card errors, restores the bytes and the length,
        // even if change grew the record, and is then rethrown.
        std::memcpy(buffer, before.data(), before.size());
        *length = static_cast<std::uint16_t>(before.size());
        throw;
    }
}

void CDataBase::SetValue(unsigned short tag, std::uint32_t length, const void* value, bool writeToCard,
                         bool readFromCard)
{
    ChangeRecord(tag, writeToCard, readFromCard, [&](TagBuffer& b) { b.SetValue(tag, value, length); });
}

std::uint8_t CDataBase::GetUnsignedChar(unsigned short tag, bool readFromCard)
{
    Api();
    return Buffer(tag, readFromCard).GetUnsignedChar(tag);
}

std::uint32_t CDataBase::GetUnsignedInt(unsigned short tag, bool readFromCard)
{
    Api();
    return Buffer(tag, readFromCard).GetUnsignedInt(tag);
}

const std::uint8_t* CDataBase::GetCharBuffer(unsigned short tag, std::uint32_t& length, bool readFromCard)
{
    return GetValue(tag, length, readFromCard);
}

// A one-byte value is stored through SetValue with length 1.
void CDataBase::SetUnsignedChar(unsigned short tag, std::uint8_t value, bool writeToCard, bool readFromCard)
{
    SetValue(tag, 1, &value, writeToCard, readFromCard);
}

// The integer goes through TagBuffer::SetUnsignedInt, so its byte encoding is whatever TagBuffer
// uses.
void CDataBase::SetUnsignedInt(unsigned short tag, std::uint32_t value, bool writeToCard, bool readFromCard)
{
    ChangeRecord(tag, writeToCard, readFromCard, [&](TagBuffer& b) { b.SetUnsignedInt(tag, value); });
}

void CDataBase::SetCharBuffer(unsigned short tag, const std::uint8_t* value, std::uint32_t length, bool writeToCard,
                              bool readFromCard)
{
    SetValue(tag, length, value, writeToCard, readFromCard);
}

void CDataBase::WritePinComplexity(const PINsComplexityStruct& s, bool writeToCard)
{
    Api();
    // The two files are read first when not shared yet, so that what is
    // written back keeps every record the card already held.
    TagBuffer eeee = BufferOfFile(DbFile::EEEE, true);
    TagBuffer eeef = BufferOfFile(DbFile::EEEF, true);
    // EEED is taken with false because BufferOfFile never reads it from the card anyway.
    TagBuffer eeed = BufferOfFile(DbFile::EEED, false);
    // The policy records are spread over the three files, passed in the order EEED, EEEE, EEEF.
    storage::WritePinComplexityRecords(s, {&eeed, &eeee, &eeef});
    // Files are written in the order EEEE, EEEF, EEED. A failed write throws, which skips the
    // later writes and the backup below.
    if (writeToCard) {
        WriteFile(DbFile::EEEE);
        WriteFile(DbFile::EEEF);
        WriteFile(DbFile::EEED);
    }
    // The backup runs even when writeToCard is false, so the working copies pick up the new
    // records held in the shared images.
    BackupToMemory();
}

void CDataBase::ReadPinComplexity(PINsComplexityStruct& s)
{
    Api();
    TagBuffer eeee = BufferOfFile(DbFile::EEEE, true);
    TagBuffer eeef = BufferOfFile(DbFile::EEEF, true);
    TagBuffer eeed = BufferOfFile(DbFile::EEED, false);
    storage::ReadPinComplexityRecords({&eeed, &eeee, &eeef}, s);
}

// Copies each valid shared image into the process's working copy, with its length bounded by
// SharedImageLength. EEED has no image, so its working copy is left alone.
void CDataBase::BackupToMemory()
{
    storage::CFSTokenSharedMemory& a = Area();
    if (a.m_eeeeValid)
        storage::KeepFileContents(a.m_eeee, storage::SharedImageLength(a.m_eeeeLength), m_eeeeBuffer, &m_eeeeLength);
    if (a.m_eeefValid)
        storage::KeepFileContents(a.m_eeef, storage::SharedImageLength(a.m_eeefLength), m_eeefBuffer, &m_eeefLength);
}

// Reads the policy from the working copies only, with no card or shared-area access. The struct is
// zeroed first, so fields without a record come out as zero, and the version is always set to
// kPINsComplexityVersion.
PINsComplexityStruct CDataBase::MemoryPolicy()
{
    PINsComplexityStruct p;
    std::memset(&p, 0, sizeof p);
    TagBuffer bEeed(m_eeedBuffer, kBufferSize, &m_eeedLength), bEeee(m_eeeeBuffer, kBufferSize, &m_eeeeLength),
        bEeef(m_eeefBuffer, kBufferSize, &m_eeefLength);
    storage::ReadPinComplexityRecords({&bEeed, &bEeee, &bEeef}, p);
    p.version = kPINsComplexityVersion;
    return p;
}

// Writes into the working copies only; nothing reaches the card until RestoreFromMemory or
// WriteFile sends it.
void CDataBase::SetMemoryPolicy(const PINsComplexityStruct& policy)
{
    TagBuffer bEeed(m_eeedBuffer, kBufferSize, &m_eeedLength), bEeee(m_eeeeBuffer, kBufferSize, &m_eeeeLength),
        bEeef(m_eeefBuffer, kBufferSize, &m_eeefLength);
    storage::WritePinComplexityRecords(policy, {&bEeed, &bEeee, &bEeef});
}

// Builds the policy records in zeroed scratch files, then copies each one only into a working copy
// whose length is still zero. For example, with m_eeeeLength at 40 and the others at 0, EEED and
// EEEF are seeded and EEEE is kept whole.
void CDataBase::SeedMemory(const PINsComplexityStruct& policy)
{
    std::uint8_t eeed[kBufferSize] = {}, eeee[kBufferSize] = {}, eeef[kBufferSize] = {};
    std::uint16_t eeedLen = 0, eeeeLen = 0, eeefLen = 0;
    TagBuffer bEeed(eeed, sizeof eeed, &eeedLen), bEeee(eeee, sizeof eeee, &eeeeLen), bEeef(eeef, sizeof eeef, &eeefLen);
    storage::WritePinComplexityRecords(policy, {&bEeed, &bEeee, &bEeef});
    const struct {
        const std::uint8_t* from;
        std::uint16_t length;
        std::uint8_t* to;
        std::uint16_t* toLength;
    } files[] = {{eeed, static_cast<std::uint16_t>(bEeed.Length()), m_eeedBuffer, &m_eeedLength},
                 {eeee, static_cast<std::uint16_t>(bEeee.Length()), m_eeeeBuffer, &m_eeeeLength},
                 {eeef, static_cast<std::uint16_t>(bEeef.Length()), m_eeefBuffer, &m_eeefLength}};
    for (const auto& f : files)
        if (*f.toLength == 0) {
            std::memcpy(f.to, f.from, f.length);
            *f.toLength = f.length;
        }
}

// Recreates the three files on the card from the working copies in the order EEEE, EEEF, EEED.
// EEEE and EEED get ac and EEEF gets eeefAc. The EEEE and EEEF valid flags are cleared, so the
// next use rereads those files from the card.
void CDataBase::RestoreFromMemory(IFID& eeee, IFID& eeef, IFID& eeed, IEFAccessCondition& ac,
                                  IEFAccessCondition& eeefAc)
{
    storage::CFSTokenSharedMemory& a = Area();
    ICardAPI& api = Api();
    api.CreateBinary(eeee, m_eeeeLength, ac);
    api.UpdateBinary(eeee, 0, m_eeeeLength, m_eeeeBuffer, false);
    a.m_eeeeValid = 0;

    TagBuffer working(m_eeefBuffer, storage::kDbWorkingSize, &m_eeefLength);
    const unsigned char* state = nullptr;
    std::size_t stateLen = 0;
    // A non-zero low nibble of the state byte means a change is required.
    if (working.Find(storage::kTagUserPinChangeState, &state, &stateLen) && stateLen > 0 && (state[0] & 0x0F) != 0) {
        // A must-change PIN gets its grace counted from now.
        const std::uint8_t marked = static_cast<std::uint8_t>(state[0] | 0xA0);
        CK_DATE date;
        unsigned char hour[2], minute[2];
        OSServices::GetTheCurrentTime(date, hour, minute);
        // The 12-byte layout is year 4, month 2, day 2, hour 2, minute 2, the same offsets
        // CheckIfUserPINMustBeChanged reads back.
        std::uint8_t moment[12];
        std::memcpy(moment, date.year, 4);
        std::memcpy(moment + 4, date.month, 2);
        std::memcpy(moment + 6, date.day, 2);
        std::memcpy(moment + 8, hour, 2);
        std::memcpy(moment + 10, minute, 2);
        // Both values go into the working copy through the TagBuffer over m_eeefLength, so the
        // EEEF file created next uses the updated length and carries them.
        working.SetValue(storage::kTagForcedChangeMoment, moment, sizeof(moment));
        working.SetValue(storage::kTagUserPinChangeState, &marked, 1);
    }
    api.CreateBinary(eeef, m_eeefLength, eeefAc);
    api.UpdateBinary(eeef, 0, m_eeefLength, m_eeefBuffer, false);
    a.m_eeefValid = 0;

    api.CreateBinary(eeed, m_eeedLength, ac);
    api.UpdateBinary(eeed, 0, m_eeedLength, m_eeedBuffer, false);
}

// --- Settings ---------------------------------------------------------------

template <class F>
auto CDataBase::FromEeee(F&& getter) -> decltype(getter(std::declval<const TagBuffer&>()))
{
    try {
        return getter(BufferOfFile(DbFile::EEEE, true));
    } catch (const ckExcept&) {
        std::uint16_t none = 0;
        std::uint8_t nothing[1];
        return getter(TagBuffer(nothing, 0, &none));
    }
}

void CDataBase::SetUserPINAsChanged()
{
    // No state recorded, or nothing to clear: the card is not written. A
    // state that the card refuses to clear is passed on, so that nobody
    // takes the PIN for changed while every new process sees it must be.
    const std::uint8_t* state = nullptr;
    std::uint32_t len = 0;
    try {
        state = GetValue(storage::kTagUserPinChangeState, len, true);
    } catch (const ckExcept&) {
        return;
    }
    // state[0] is read only once len shows at least one byte.
    if (len == 0 || state[0] == 0)
        return;
    // Writes 0 to the card; a refusal is thrown on after ChangeRecord has put the old state back.
    SetUnsignedChar(storage::kTagUserPinChangeState, 0, true, true);
}

void CDataBase::SetUserPINStartDate()
{
    CK_DATE date;
    OSServices::GetTheCurrentTimeAsCKDATE(date);
    // The raw CK_DATE bytes are stored; UserPINHasExpired later requires at least 8 bytes and
    // copies sizeof(CK_DATE) back.
    SetValue(storage::kTagUserPinStartDate, sizeof(date), &date, true, true);
}

// An existing settings record of at least 7 bytes is replaced with kPinUser; a missing or shorter
// one gets kNewPinUser. Only ckeDataInvalid is absorbed; other errors from the read propagate.
void CDataBase::SetCardUserToPIN()
{
    static const std::uint8_t kPinUser[7] = {0, 0, 10, 0, 0xFF, 0, 1};
    static const std::uint8_t kNewPinUser[7] = {0, 0, 0, 0, 0, 0, 1};
    std::uint32_t len = 0;
    bool existing = false;
    try {
        GetValue(storage::kTagCardSettings, len, true);
        existing = len >= sizeof(kPinUser);
    } catch (const ckeDataInvalid&) {
    }
    SetValue(storage::kTagCardSettings, sizeof(kPinUser), existing ? kPinUser : kNewPinUser, true, true);
}

// State 0, or no readable state, means no change is needed. A high nibble of 0 means the change is
// due at once. Otherwise the high nibble gives grace minutes counted from the stored moment, and a
// missing or short moment, or any error reading it, counts as due.
bool CDataBase::CheckIfUserPINMustBeChanged()
{
    std::uint8_t state = 0;
    try {
        state = GetUnsignedChar(storage::kTagUserPinChangeState, true);
    } catch (const ckExcept&) {
        return false;
    }
    if (state == 0)
        return false;
    const unsigned minutes = state >> 4;
    if (minutes == 0)
        return true;
    try {
        std::uint32_t len = 0;
        const std::uint8_t* m = GetValue(storage::kTagForcedChangeMoment, len, true);
        if (len < 12)
            return true;
        CK_DATE date;
        std::memcpy(date.year, m, 4);
        std::memcpy(date.month, m + 4, 2);
        std::memcpy(date.day, m + 6, 2);
        return OSServices::TimeHasElapsed(date, m + 8, m + 10, minutes);
    } catch (const ckExcept&) {
        return true;
    }
}

// userType 3 never expires. Otherwise the PIN expires when a change is forced, or when the
// validity days from the start date have passed. A start date under 8 bytes, zero validity or any
// ckExcept counts as not expired.
bool CDataBase::UserPINHasExpired(unsigned char userType)
{
    if (userType == 3)
        return false;
    if (CheckIfUserPINMustBeChanged())
        return true;
    try {
        std::uint32_t len = 0;
        const std::uint8_t* d = GetValue(storage::kTagUserPinStartDate, len, true);
        if (len < 8)
            return false;
        CK_DATE start;
        std::memcpy(&start, d, sizeof(start));
        const std::uint32_t days = GetUnsignedInt(storage::kTagUserPinValidity, true);
        if (days == 0)
            return false;
        return OSServices::TimeHasElapsed(start, days);
    } catch (const ckExcept&) {
        return false;
    }
}

// Each settings getter reads EEEE, loading it from the card if it is not shared yet, through
// FromEeee, so a missing file yields the storage helper's result for an empty buffer.
bool CDataBase::GetSOPINHistoryCount()
{
    return FromEeee([](const TagBuffer& b) { return storage::SoPinHistoryCountOf(b); });
}

bool CDataBase::ShouldTheUserPINChangeAfterUnlock()
{
    return FromEeee([](const TagBuffer& b) { return storage::ChangeAfterUnlockOf(b); });
}

std::uint32_t CDataBase::GetPINsMaxAttemptsInfo()
{
    return FromEeee([](const TagBuffer& b) { return storage::PinsMaxAttemptsInfoOf(b); });
}

void CDataBase::GetUserPINRestrictions(CPinsRestrictions& r)
{
    r = Rules(FromEeee([](const TagBuffer& b) { return storage::UserPinRestrictionsOf(b); }));
}

void CDataBase::GetSOPINRestrictions(CPinsRestrictions& r)
{
    r = Rules(FromEeee([](const TagBuffer& b) { return storage::SoPinRestrictionsOf(b); }));
}

bool CDataBase::IsDSSupported()
{
    return FromEeee([](const TagBuffer& b) { return storage::IsDSSupportedIn(b); });
}

void CDataBase::GetActivationPINValue(std::uint8_t* buffer, std::uint8_t* length)
{
    // The same helper serves both PIN values; its bool argument is false here and true for the
    // deactivation value.
    FromEeee([&](const TagBuffer& b) { storage::DSActivationPinOf(b, false, buffer, length); });
}

void CDataBase::GetDeactivationPINValue(std::uint8_t* buffer, std::uint8_t* length)
{
    FromEeee([&](const TagBuffer& b) { storage::DSActivationPinOf(b, true, buffer, length); });
}

void CDataBase::GetDSMaxNumOfKeys(std::uint8_t& first, std::uint8_t& second)
{
    FromEeee([&](const TagBuffer& b) { storage::DSMaxNumOfKeysOf(b, first, second); });
}

void CDataBase::GetDSPINRestrictions(CPinsRestrictions& r, std::uint8_t& a, std::uint8_t& b)
{
    // rules starts value-initialized, so Rules never copies indeterminate fields.
    storage::CPinsRestrictions rules{};
    FromEeee([&](const TagBuffer& buf) { storage::DSPinRestrictionsOf(buf, rules, a, b); });
    r = Rules(rules);
}

void CDataBase::GetDSPUKRestrictions(CPinsRestrictions& r, std::uint8_t& a, std::uint8_t& b)
{
    storage::CPinsRestrictions rules{};
    FromEeee([&](const TagBuffer& buf) { storage::DSPukRestrictionsOf(buf, rules, a, b); });
    r = Rules(rules);
}

void CDataBase::GetPreciseParams(std::uint8_t& quality, std::uint32_t& precision)
{
    // The platform quality is fetched outside FromEeee, so its errors are not absorbed and it is
    // fetched only once, even when the getter runs twice.
    const unsigned int platformQuality = OSServices::GetBioImageQuality();
    FromEeee([&](const TagBuffer& b) { storage::PreciseParamsOf(b, platformQuality, quality, precision); });
}

std::uint8_t CDataBase::GetBioMaxUnlock()
{
    return FromEeee([](const TagBuffer& b) { return storage::BioMaxUnlockOf(b); });
}

std::uint8_t CDataBase::GetMaxBioFingers()
{
    return FromEeee([](const TagBuffer& b) { return storage::MaxBioFingersOf(b); });
}

void CDataBase::SetDefaultFinger(std::uint8_t finger)
{
    // Card errors are absorbed here; ChangeRecord has already restored the in-memory copy before
    // they reach this point.
    try {
        SetUnsignedChar(storage::kTagDefaultFinger, finger, true, true);
    } catch (const ckExcept&) {
    }
}

std::uint8_t CDataBase::GetDefaultFinger()
{
    try {
        // For EEED the true flag has no effect; the value comes from the working copy. Any
        // ckExcept yields 100.
        return storage::DefaultFingerOf(BufferOfFile(DbFile::EEED, true));
    } catch (const ckExcept&) {
        return 100;
    }
}

std::uint8_t CDataBase::GetCardType(bool)
{
    return FromEeee([](const TagBuffer& b) { return storage::CardTypeOf(b); });
}

std::uint8_t CDataBase::GetUserKeyType()
{
    return FromEeee([](const TagBuffer& b) { return storage::UserKeyTypeOf(b); });
}
