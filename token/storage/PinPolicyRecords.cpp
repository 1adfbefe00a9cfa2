// The PIN policy's tagged values (see PinPolicyRecords.h).
#include "token/storage/PinPolicyRecords.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/ckExcept.h"
#include "token/storage/ByteOrder.h"

namespace storage {

namespace {

// The signature application's settings are the record's last 63 bytes as they are.
constexpr std::size_t kDsSettingsOffset = offsetof(PINsComplexityStruct, dsBlock);
constexpr std::size_t kDsSettingsSize = 63;
// The assert ties the raw 63-byte copy in the writer and the reader to the struct's layout. A
// field added after dsBlock, or a resized dsBlock, stops the build instead of being copied short
// or long.
static_assert(kDsSettingsOffset + kDsSettingsSize == sizeof(PINsComplexityStruct), "settings end the record");
// Each signature-application PIN in the settings is 16 value bytes followed by one length byte.
// DSActivationPinOf reads that length at value[16].
constexpr std::size_t kDsPinValueSize = 16;
// Fallbacks shared by ReadPinComplexityRecords and the single getters, so both answer the same
// when a tag is missing.
constexpr unsigned char kDefaultFinger = 100;
constexpr unsigned char kDefaultBioQuality = 51;
constexpr std::uint32_t kDefaultBioPrecision = 214748;

// Gives a raw byte view of the record, so the numeric offsets below (6, 22, 24, 28, 44 and the
// settings offset) address fields by byte position.
const unsigned char* Bytes(const PINsComplexityStruct& s)
{
    return reinterpret_cast<const unsigned char*>(&s);
}

unsigned char* Bytes(PINsComplexityStruct& s)
{
    return reinterpret_cast<unsigned char*>(&s);
}

// memcpy reads an unaligned 16-bit field in host byte order, as the struct itself stores it; the
// card order is applied only where PutBE16/GetBE16 are used.
std::int16_t Signed16(const PINsComplexityStruct& s, std::size_t offset)
{
    std::int16_t v;
    std::memcpy(&v, Bytes(s) + offset, sizeof(v));
    return v;
}

void SetU16(PINsComplexityStruct& s, std::size_t offset, std::uint16_t v)
{
    std::memcpy(Bytes(s) + offset, &v, sizeof(v));
}

// A policy value for the card: nothing below 0, nothing above the limit.
unsigned char Bounded(std::int16_t v, int limit)
{
    // Examples: -3 gives 0, 7 with limit 16 gives 7, 20 with limit 16 gives 16. The limit must fit
    // a byte.
    return static_cast<unsigned char>(v <= 0 ? 0 : std::min<int>(v, limit));
}

// The value of a tag when it holds at least `need` bytes.
const unsigned char* ValueOf(const TagBuffer& b, unsigned short tag, std::size_t need, std::size_t* len = nullptr)
{
    // Answers nullptr both for an absent tag and for a value shorter than need. *len receives the
    // real length, which may exceed need.
    const unsigned char* v = nullptr;
    std::size_t n = 0;
    if (!b.Find(tag, &v, &n) || n < need)
        return nullptr;
    if (len != nullptr)
        *len = n;
    return v;
}

// Folds the bytes most significant first: {0x01, 0x02} gives 0x0102 = 258.
std::uint32_t BigEndian(const unsigned char* v, std::size_t n)
{
    std::uint32_t out = 0;
    for (std::size_t i = 0; i < n; ++i)
        out = out << 8 | v[i];
    return out;
}

unsigned char ByteOr(const TagBuffer& b, unsigned short tag, unsigned char fallback)
{
    const unsigned char* v = ValueOf(b, tag, 1);
    return v ? v[0] : fallback;
}

// Any value of one byte or more is taken as a big-endian integer of its own length.
std::uint32_t IntOr(const TagBuffer& b, unsigned short tag, std::uint32_t fallback)
{
    std::size_t n = 0;
    const unsigned char* v = ValueOf(b, tag, 1, &n);
    return v ? BigEndian(v, n) : fallback;
}

// The PIN rules record of a user (base 6) or security officer (base 28).
void EncodeRules(const PINsComplexityStruct& s, std::size_t base, unsigned char last, unsigned char out[10])
{
    // Maps the eight 16-bit fields at base+offset, in table order, to out[1..8], each clamped to
    // 0..16. out[0] is always 0 and out[9] is the caller's byte. For the user record, out[1] comes
    // from offset 8 (base 6 + 2), which RulesOf reads as minLength.
    static const std::size_t kOffsets[8] = {2, 0, 14, 6, 12, 10, 4, 8};
    out[0] = 0;
    for (int i = 0; i < 8; ++i)
        out[1 + i] = Bounded(Signed16(s, base + kOffsets[i]), 16);
    out[9] = last;
}

void DecodeRules(const TagBuffer& b, unsigned short tag, std::size_t base, PINsComplexityStruct& s)
{
    // The table must stay identical to EncodeRules' table, or fields come back at swapped offsets.
    static const std::size_t kOffsets[8] = {2, 0, 14, 6, 12, 10, 4, 8};
    std::size_t n = 0;
    const unsigned char* v = ValueOf(b, tag, 8, &n);
    for (int i = 0; i < 8; ++i)
        SetU16(s, base + kOffsets[i], 0);
    SetU16(s, base + 2, 4);
    SetU16(s, base + 0, 16);
    if (v == nullptr)
        return;
    // Copies v[1..] while the value still holds the byte. With n = 8, the first seven fields are
    // set and the last keeps 0; n >= 9 fills all eight.
    for (int i = 0; i < 8 && static_cast<std::size_t>(i + 1) < n; ++i)
        SetU16(s, base + kOffsets[i], v[1 + i]);
    // Only the user record carries history in byte 9; the SO record's byte 9 is not kept in the
    // struct.
    if (tag == kTagUserPinRules && n >= 10)
        s.userPinHistory = v[9];
}

CPinsRestrictions DefaultRestrictions()
{
    // In field order: minLength 4, maxLength 255, the six character minimums 0, maxRepeated 255,
    // maxAscending 255.
    return CPinsRestrictions{4, 255, 0, 0, 0, 0, 0, 0, 255, 255};
}

CPinsRestrictions RulesOf(const TagBuffer& b, unsigned short rulesTag, unsigned short limitsTag)
{
    // Rules and limits are read independently: a record with limits but no rules keeps the default
    // lengths and takes only the two limits.
    CPinsRestrictions r = DefaultRestrictions();
    // Byte 0 is skipped, matching the constant 0 EncodeRules writes there.
    if (const unsigned char* v = ValueOf(b, rulesTag, 9)) {
        r.minLength = v[1];
        r.maxLength = v[2];
        r.minLetters = v[3];
        r.minAlphanumeric = v[4];
        r.minUpper = v[5];
        r.minLower = v[6];
        r.minDigits = v[7];
        r.minOther = v[8];
    }
    if (const unsigned char* v = ValueOf(b, limitsTag, 2)) {
        r.maxRepeated = v[0];
        r.maxAscending = v[1];
    }
    return r;
}

// A rules group of the signature application's settings (12 bytes).
void DsGroup(const TagBuffer& b, std::size_t at, std::size_t need, unsigned char defA, unsigned char defB,
             CPinsRestrictions& r, unsigned char& x, unsigned char& y)
{
    r = DefaultRestrictions();
    x = defA;
    y = defB;
    const unsigned char* v = ValueOf(b, kTagDsSettings, need);
    if (v == nullptr)
        return;
    const unsigned char* g = v + at;
    r = CPinsRestrictions{g[1], g[0], g[6], g[5], g[2], g[7], g[3], g[4], g[8], g[9]};
    x = g[10];
    y = g[11];
}

}  // namespace

void WritePinComplexityRecords(const PINsComplexityStruct& s, const DbBuffers& db)
{
    // All three buffers are checked before the first write, so a missing buffer throws with none
    // of them changed.
    if (db.eeed == nullptr || db.eeee == nullptr || db.eeef == nullptr)
        throw ckeGeneralError();
    TagBuffer& e = *db.eeee;
    unsigned char card[7];
    // The 7-byte card settings are a big-endian value (0 when valuePresent is false), three
    // clamped counters from offsets 24 (0..15), 22 (0..255) and 44 (0..15), attemptCount2, and the
    // verification type with 0 stored as 1.
    const std::uint16_t value = s.valuePresent ? static_cast<std::uint16_t>(s.value) : 0;
    PutBE16(card, value);
    card[2] = Bounded(Signed16(s, 24), 15);
    card[3] = Bounded(Signed16(s, 22), 255);
    card[4] = Bounded(Signed16(s, 44), 15);
    card[5] = s.attemptCount2;
    card[6] = s.verificationType ? s.verificationType : 1;
    e.SetValue(kTagCardSettings, card, sizeof(card));
    unsigned char rules[10];
    EncodeRules(s, 6, s.userPinHistory, rules);
    e.SetValue(kTagUserPinRules, rules, sizeof(rules));
    EncodeRules(s, 28, 0, rules);
    e.SetValue(kTagSoPinRules, rules, sizeof(rules));
    e.SetUnsignedChar(kTagCardType, s.cardOptions);
    e.SetUnsignedInt(kTagTicketLifetime, s.loginMinutes);
    e.SetUnsignedInt(kTagUserPinValidity, s.pinValidityDays);
    e.SetUnsignedChar(kTagBio712, s.bioSetting);
    e.SetUnsignedChar(kTagBioImageQuality, s.bioImageQuality);
    e.SetUnsignedInt(kTagBioPrecision, s.bioMatcherParameter);
    e.SetUnsignedChar(kTagBioMaxFingers, s.maxFingers);
    e.SetUnsignedChar(kTagBio716, s.x931KeyGeneration);
    e.SetUnsignedChar(kTagBioUnlockLimit, static_cast<unsigned char>(s.bioUnlockLimit));
    e.SetUnsignedChar(kTagChangeAfterUnlock, s.mustChangeAfterUnblock);
    // Writes the two bytes beginning at userMaxRepeated. The reader splits them back into
    // userMaxRepeated and userMaxAscending; the SO pair below works the same way.
    e.SetValue(kTagUserPinRepeatLimits, &s.userMaxRepeated, 2);
    e.SetValue(kTagSoPinRepeatLimits, &s.soMaxRepeated, 2);
    e.SetValue(kTagDsSettings, Bytes(s) + kDsSettingsOffset, kDsSettingsSize);
    // Only the low four bits are kept, the same mask the reader applies.
    db.eeef->SetUnsignedChar(kTagUserPinChangeState, static_cast<unsigned char>(s.userMustChange & 0x0F));
    db.eeef->SetValue(kTagUserPinStartDate, &s.pinStartDate, sizeof(s.pinStartDate));
    // The default finger is always written as the constant 100, not taken from the record.
    db.eeed->SetUnsignedChar(kTagDefaultFinger, kDefaultFinger);
}

void ReadPinComplexityRecords(const DbBuffers& db, PINsComplexityStruct& s)
{
    // eeed is not needed here; only the writer uses it.
    if (db.eeee == nullptr || db.eeef == nullptr)
        throw ckeGeneralError();
    const TagBuffer& e = *db.eeee;
    std::size_t n = 0;
    const unsigned char* card = ValueOf(e, kTagCardSettings, 7, &n);
    // The card settings are used only when exactly 7 bytes long; a longer value falls to the
    // defaults as if absent.
    if (card != nullptr && n == 7) {
        s.value = GetBE16(card);
        // valuePresent is derived from the value, so a present value of 0 reads back as absent.
        s.valuePresent = s.value != 0;
        SetU16(s, 24, card[2]);
        SetU16(s, 22, card[3]);
        SetU16(s, 44, card[4]);
        s.attemptCount2 = card[5];
        s.verificationType = card[6] ? card[6] : 1;
    } else {
        s.valuePresent = 0;
        s.value = 0;
        SetU16(s, 24, 10);
        SetU16(s, 22, 0);
        // This default 255 exceeds the writer's limit of 15 for offset 44, so writing the defaults
        // back stores 15.
        SetU16(s, 44, 255);
        s.attemptCount2 = 0;
        s.verificationType = 1;
    }
    s.cardOptions = ByteOr(e, kTagCardType, 0);
    DecodeRules(e, kTagUserPinRules, 6, s);
    DecodeRules(e, kTagSoPinRules, 28, s);
    s.notStored73 = 0;
    s.loginMinutes = IntOr(e, kTagTicketLifetime, 0);
    s.pinValidityDays = IntOr(e, kTagUserPinValidity, 0);
    s.bioSetting = ByteOr(e, kTagBio712, 0);
    s.bioImageQuality = ByteOr(e, kTagBioImageQuality, kDefaultBioQuality);
    s.bioMatcherParameter = IntOr(e, kTagBioPrecision, kDefaultBioPrecision);
    s.maxFingers = ByteOr(e, kTagBioMaxFingers, 1);
    s.x931KeyGeneration = ByteOr(e, kTagBio716, 0);
    s.bioUnlockLimit = ByteOr(e, kTagBioUnlockLimit, 0);
    s.mustChangeAfterUnblock = ByteOr(e, kTagChangeAfterUnlock, 0);
    const unsigned char* user = ValueOf(e, kTagUserPinRepeatLimits, 2);
    s.userMaxRepeated = user ? user[0] : 0xFF;
    s.userMaxAscending = user ? user[1] : 0xFF;
    const unsigned char* so = ValueOf(e, kTagSoPinRepeatLimits, 2);
    s.soMaxRepeated = so ? so[0] : 0xFF;
    s.soMaxAscending = so ? so[1] : 0xFF;
    // Short or missing settings clear only dsBlock[0], the support byte IsDSSupportedIn tests; the
    // rest of the block keeps what s held.
    if (const unsigned char* ds = ValueOf(e, kTagDsSettings, kDsSettingsSize))
        std::memcpy(Bytes(s) + kDsSettingsOffset, ds, kDsSettingsSize);
    else
        s.dsBlock[0] = 0;
    s.userMustChange = ByteOr(*db.eeef, kTagUserPinChangeState, 0) & 0x0F;
    // A start date shorter than the field counts as missing and is zeroed.
    if (const unsigned char* date = ValueOf(*db.eeef, kTagUserPinStartDate, sizeof(s.pinStartDate)))
        std::memcpy(&s.pinStartDate, date, sizeof(s.pinStartDate));
    else
        std::memset(&s.pinStartDate, 0, sizeof(s.pinStartDate));
}

unsigned char CardTypeOf(const TagBuffer& eeee)
{
    return ByteOr(eeee, kTagCardType, 0);
}

unsigned char UserKeyTypeOf(const TagBuffer& eeee)
{
    // Unlike the reader, any value of 7 or more bytes is accepted. A type byte of 0 or 6 gives 1.
    const unsigned char* v = ValueOf(eeee, kTagCardSettings, 7);
    return v && v[6] >= 1 && v[6] <= 5 ? v[6] : 1;
}

std::uint32_t PinsMaxAttemptsInfoOf(const TagBuffer& eeee)
{
    // Packs card-settings bytes 2-5 (the three counters and attemptCount2) into one 32-bit word
    // through GetBE32.
    const unsigned char* v = ValueOf(eeee, kTagCardSettings, 6);
    return v ? GetBE32(v + 2) : 0;
}

CPinsRestrictions UserPinRestrictionsOf(const TagBuffer& eeee)
{
    return RulesOf(eeee, kTagUserPinRules, kTagUserPinRepeatLimits);
}

CPinsRestrictions SoPinRestrictionsOf(const TagBuffer& eeee)
{
    return RulesOf(eeee, kTagSoPinRules, kTagSoPinRepeatLimits);
}

bool SoPinHistoryCountOf(const TagBuffer& eeee)
{
    // After this module's writer, byte 9 of the SO record is 0, so this answers false.
    const unsigned char* v = ValueOf(eeee, kTagSoPinRules, 10);
    return v && v[9] != 0;
}

bool IsDSSupportedIn(const TagBuffer& eeee)
{
    // The first settings byte is the support flag.
    return ByteOr(eeee, kTagDsSettings, 0) != 0;
}

void DSMaxNumOfKeysOf(const TagBuffer& eeee, unsigned char& first, unsigned char& second)
{
    // Settings bytes 1 and 2; both 0 when the value holds fewer than 3 bytes.
    const unsigned char* v = ValueOf(eeee, kTagDsSettings, 3);
    first = v ? v[1] : 0;
    second = v ? v[2] : 0;
}

void DSPinRestrictionsOf(const TagBuffer& eeee, CPinsRestrictions& r, unsigned char& a, unsigned char& b)
{
    // The PIN group spans settings bytes 3-14, and its x and y default to 3 each.
    DsGroup(eeee, 3, 15, 3, 3, r, a, b);
}

void DSPukRestrictionsOf(const TagBuffer& eeee, CPinsRestrictions& r, unsigned char& a, unsigned char& b)
{
    // The PUK group starts at byte 15, and its x and y default to 0.
    DsGroup(eeee, 15, 28, 0, 0, r, a, b);
}

void DSActivationPinOf(const TagBuffer& eeee, bool deactivation, unsigned char* buffer, unsigned char* len)
{
    if (len == nullptr)
        throw ckeArgumentsBad();
    const unsigned char room = *len;
    *len = 0;
    const unsigned char* v = ValueOf(eeee, kTagDsSettings, kDsSettingsSize);
    if (v == nullptr)
        return;
    // The activation PIN sits at 29-44 with its length at 45, and the deactivation PIN at 46-61
    // with its length at 62. A stored length of 20 is bounded to 16.
    const unsigned char* value = v + (deactivation ? 46 : 29);
    const unsigned char n = static_cast<unsigned char>(std::min<std::size_t>(value[kDsPinValueSize], kDsPinValueSize));
    *len = n;
    // A null buffer always throws once *len is set, which lets a caller ask for the length first.
    if (buffer == nullptr || room < n)
        throw ckeBufferTooSmall();
    std::memcpy(buffer, value, n);
}

void PreciseParamsOf(const TagBuffer& eeee, unsigned int platformQuality, unsigned char& quality,
                     std::uint32_t& precision)
{
    // A nonzero platform quality is cut to its low byte (300 gives 44). Precision always comes
    // from the database.
    quality = platformQuality != 0 ? static_cast<unsigned char>(platformQuality)
                                   : ByteOr(eeee, kTagBioImageQuality, kDefaultBioQuality);
    precision = IntOr(eeee, kTagBioPrecision, kDefaultBioPrecision);
}

unsigned char MaxBioFingersOf(const TagBuffer& eeee)
{
    return ByteOr(eeee, kTagBioMaxFingers, 1);
}

unsigned char BioMaxUnlockOf(const TagBuffer& eeee)
{
    return ByteOr(eeee, kTagBioUnlockLimit, 0);
}

bool ChangeAfterUnlockOf(const TagBuffer& eeee)
{
    return ByteOr(eeee, kTagChangeAfterUnlock, 0) != 0;
}

unsigned char DefaultFingerOf(const TagBuffer& eeed)
{
    // Reads eeed, the file the writer puts the default finger into.
    return ByteOr(eeed, kTagDefaultFinger, kDefaultFinger);
}

}  // namespace storage
