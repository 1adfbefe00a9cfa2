// The card's cache counter and PIN freshness, and their two mirrors: the
// token's own copy and the copy in the token shared area that every process
// of the reader sees. Every writer of the card advances the counter, so a
// process that remembers another value knows its caches are stale.
//
// Card file: the PIN freshness at offset 3, the counter at offsets 4-7,
// least significant byte first. The backup file holds the counter alone.
#include "token/BaseToken.h"

#include <memory>

#include "platform/CallNotes.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/FSSharedMemory.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"
#include "token/api/TokenTransaction.h"
#include "token/storage/ByteOrder.h"

namespace {

constexpr unsigned short kFreshnessOffset = 3;
constexpr unsigned short kCounterOffset = 4;

}  // namespace

IFID& CBaseToken::CounterFile(EFileIdObjects role)
{
    IFID* file = GetFileIdObject(role, false);
    if (file == nullptr || m_cardAPI == nullptr)
        throw ckeGeneralError();
    return *file;
}

void CBaseToken::IncrementCacheCounter(unsigned long& counter)
{
    const unsigned long high = ((counter >> 16) + 1) & 0xFFFF;
    const unsigned long low = (counter + 1) & 0xFFFF;
    counter = high << 16 | low;
}

void CBaseToken::KeepCounter(unsigned long counter)
{
    m_cacheCounter = counter & 0xFFFFFFFFUL;
    m_cacheCounterHeld = true;
    if (m_sharedMemory != nullptr && m_sharedMemory->Area() != nullptr) {
        CLocker hold(*m_sharedMemory);
        m_sharedMemory->Area()->m_cacheCounter = static_cast<std::uint32_t>(counter);
        m_sharedMemory->Area()->m_cacheCounterValid = 1;
    }
}

void CBaseToken::ReadCacheCounter(unsigned long& counter, bool fromCard)
{
    if (!fromCard) {
        if (m_useMemoryCacheCounter) {
            if (m_cacheCounterHeld) {
                counter = m_cacheCounter;
                return;
            }
        } else if (m_sharedMemory != nullptr && m_sharedMemory->Area() != nullptr) {
            CLocker hold(*m_sharedMemory);
            const CFSTokenSharedMemory* area = m_sharedMemory->Area();
            if (area->m_cacheCounterValid) {
                counter = area->m_cacheCounter;
                m_cacheCounter = counter;
                m_cacheCounterHeld = true;
                return;
            }
        }
    }
    unsigned char bytes[4] = {};
    unsigned short length = sizeof bytes;
    m_cardAPI->ReadBinary(CounterFile(eFidCacheCounter), kCounterOffset, &length, bytes);
    // A short file would give a counter made up of missing bytes.
    if (length < sizeof bytes)
        throw ckeDeviceError();
    counter = storage::GetLE32(bytes);
    KeepCounter(counter);
}

void CBaseToken::WriteCacheCounter(unsigned long counter)
{
    unsigned char bytes[4];
    storage::PutLE32(bytes, counter);
    IFID& file = CounterFile(eFidCacheCounter);
    try {
        m_cardAPI->UpdateBinary(file, kCounterOffset, sizeof bytes, bytes, false);
    } catch (...) {
        VerifyTransportation2Key();
        m_cardAPI->UpdateBinary(file, kCounterOffset, sizeof bytes, bytes, false);
    }
    KeepCounter(counter);
}

void CBaseToken::ReadPinFreshness(unsigned char& freshness)
{
    if (m_sharedMemory != nullptr && m_sharedMemory->Area() != nullptr) {
        CLocker hold(*m_sharedMemory);
        if (m_sharedMemory->Area()->m_pinFreshnessValid) {
            freshness = m_sharedMemory->Area()->m_pinFreshness;
            return;
        }
    }
    unsigned char byte = 0;
    unsigned short length = 1;
    m_cardAPI->ReadBinary(CounterFile(eFidCacheCounter), kFreshnessOffset, &length, &byte);
    if (length < 1)
        return;
    freshness = byte;
    KeepPinFreshness(byte);
}

void CBaseToken::KeepPinFreshness(unsigned char freshness)
{
    if (m_sharedMemory != nullptr && m_sharedMemory->Area() != nullptr) {
        CLocker hold(*m_sharedMemory);
        m_sharedMemory->Area()->m_pinFreshness = freshness;
        m_sharedMemory->Area()->m_pinFreshnessValid = 1;
    }
}

void CBaseToken::WritePinFreshness(unsigned char freshness)
{
    IFID& file = CounterFile(eFidCacheCounter);
    try {
        m_cardAPI->UpdateBinary(file, kFreshnessOffset, 1, &freshness, false);
    } catch (...) {
        VerifyTransportation2Key();
        m_cardAPI->UpdateBinary(file, kFreshnessOffset, 1, &freshness, false);
    }
    KeepPinFreshness(freshness);
}

void CBaseToken::AdvancePinFreshness(unsigned char& freshness)
{
    // One byte: 255 is followed by 0.
    const unsigned char next = static_cast<unsigned char>(freshness + 1);
    WritePinFreshness(next);
    freshness = next;
}

unsigned long CBaseToken::BackupCacheCounter()
{
    unsigned long value = 0;
    try {
        ReadCacheCounter(value, false);
    } catch (...) {
        value = 0;
        try {
            unsigned char bytes[4] = {};
            unsigned short length = sizeof bytes;
            m_cardAPI->ReadBinary(CounterFile(eFidCacheCounterBackup), 0, &length, bytes);
            if (length == sizeof bytes)
                value = storage::GetLE32(bytes);
        } catch (...) {
        }
    }
    try {
        unsigned char bytes[4];
        storage::PutLE32(bytes, value);
        IFID& backup = CounterFile(eFidCacheCounterBackup);
        try {
            m_cardAPI->UpdateBinary(backup, 0, sizeof bytes, bytes, false);
        } catch (...) {
            std::unique_ptr<IEFAccessCondition> ac(CreateEFAccessCondition(IEFAccessCondition::Type1));
            if (ac)
                m_cardAPI->CreateBinary(backup, sizeof bytes, *ac);
            m_cardAPI->UpdateBinary(backup, 0, sizeof bytes, bytes, false);
        }
    } catch (...) {
    }
    return value;
}

void CBaseToken::RefreshCacheCounterFromCard()
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    CTokenTransaction transaction(*this, nullptr, false);
    try {
        unsigned long value = 0;
        ReadCacheCounter(value, true);
    } catch (...) {
    }
    transaction.End();
}

void CBaseToken::SetUseMemoryCacheCounter(bool use)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    CTokenTransaction transaction(*this, nullptr, false);
    m_useMemoryCacheCounter = use;
    transaction.End();
}

void CBaseToken::StartUsingMemoryCacheCounter()
{
    SetUseMemoryCacheCounter(true);
}

void CBaseToken::EndUsingMemoryCacheCounter()
{
    SetUseMemoryCacheCounter(false);
}

void CBaseToken::AdvanceCounterGeneration(unsigned long& counter)
{
    counter = ((((counter >> 16) + 1) & 0xFFFF) << 16) | (counter & 0xFFFF);
}

void CBaseToken::FollowCardCounter()
{
    if (m_useMemoryCacheCounter || m_cardAPI == nullptr)
        return;
    IFID* file = GetFileIdObject(eFidCacheCounter, false);
    if (file == nullptr)
        return;
    // The PIN freshness and the counter in one read.
    unsigned char bytes[5] = {};
    unsigned short length = sizeof bytes;
    try {
        m_cardAPI->ReadBinary(*file, kFreshnessOffset, &length, bytes);
    } catch (const ckExcept&) {
        return;  // not personalised: nothing is cached against a counter
    }
    if (length < sizeof bytes)
        return;
    const std::uint32_t card = storage::GetLE32(bytes + 1);
    // Personalised since this token, or since the user's area, last knew
    // the card: the token's own copy tells for a card made anew by another
    // process of the same user, the area's for one made by another user.
    bool replaced = m_cacheCounterHeld && CounterGeneration(m_cacheCounter) != CounterGeneration(card);
    CFSTokenSharedMemory* area = m_sharedMemory != nullptr ? m_sharedMemory->Area() : nullptr;
    if (area != nullptr) {
        CLocker hold(*m_sharedMemory);
        const bool held = area->m_cacheCounterValid != 0;
        if (held && area->m_cacheCounter == card && !replaced) {
            m_cacheCounter = card;
            m_cacheCounterHeld = true;
            return;
        }
        if (held && area->m_cacheCounter != card) {
            const bool areaReplaced = CounterGeneration(area->m_cacheCounter) != CounterGeneration(card);
            if (areaReplaced)
                area->Reset();
            replaced = replaced || areaReplaced;
            // What is cached without a counter of its own goes.
            area->m_eeeeValid = 0;
            area->m_eeefValid = 0;
            area->m_tokenInfoValid = 0;
        }
        area->m_pinFreshness = bytes[0];
        area->m_pinFreshnessValid = 1;
        area->m_cacheCounter = card;
        area->m_cacheCounterValid = 1;
    } else if (m_cacheCounterHeld && m_cacheCounter == card) {
        return;
    }
    m_cacheCounter = card;
    m_cacheCounterHeld = true;
    m_dsSupportedKnown = false;
    if (replaced)
        ForgetReplacedToken();
}

void CBaseToken::FollowCardCounterOncePerCall()
{
    const unsigned long call = CallNotes::CurrentCall();
    m_counterLookSpared = call != 0 && call == m_counterLookCall;
    if (m_counterLookSpared)
        return;
    m_counterLookCall = 0;
    FollowCardCounter();
    m_counterLookCall = call;
}

void CBaseToken::ConfirmCardCounter()
{
    if (!m_counterLookSpared)
        return;
    m_counterLookSpared = false;
    FollowCardCounter();
}

void CBaseToken::ForgetReplacedToken()
{
    m_counterLookCall = 0;
    // The kept PIN belongs to the card as it was: presented to the new one
    // it would only use up its tries.
    WipeCredentials();
    m_credentialsPresented = false;
    m_loginUser = kLoginNobody;
    m_tokenState = kStateInRecognition;
    {
        ISharedMemory& segment = m_slot.SharedMemory();
        CLocker hold(segment);
        segment.SetBioTicketLen(0);
        segment.SetUserPinTicketLen(0);
        // The slot keeps the version it built its token with, so the
        // listeners of every process of this user, this one's included,
        // see the change and build the token anew. A version that moved
        // already (the user's own C_InitToken, or another process that
        // found the new card first) has that on its way.
        if (segment.GetInitTokenVersion() == m_slot.InitTokenVersion())
            segment.SetInitTokenVersion(static_cast<std::uint8_t>(segment.GetInitTokenVersion() + 1));
    }
    throw ckeDeviceRemoved();
}

void CBaseToken::ResetAdminFiles()
{
    for (CAdminFile* admin : m_admins)
        if (admin != nullptr)
            admin->Reset();
}
