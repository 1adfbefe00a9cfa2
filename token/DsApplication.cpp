// The digital-signature application: which new keys are signature keys, the
// signature PIN counters, activating and deactivating the application, and
// its existence map on the card.
#include <cstdio>
#include <cstring>
#include <memory>

#include "objects/Attribute.h"
#include "objects/PKCSObject.h"
#include "platform/OSServices.h"
#include "platform/QorVendor.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/FSSharedMemory.h"
#include "token/api/ISlot.h"
#include "token/api/TokenTransaction.h"

namespace {

// UpdateDSExistanceMap's image on the stack holds 4 bytes per entry, so 250 entries fill 1000
// bytes. Any larger count is refused before anything is built.
constexpr unsigned short kMaxMapEntries = 250;
// The number of deliberately wrong verifications that DeactivateDS sends with the inverted PIN
// after a successful deactivation.
constexpr unsigned kInvertedTries = 3;

// Rejects a null output or length pointer, and a stated length below minimum, with
// ckeArgumentsBad. *length is only read, never updated to the number of bytes written.
void RequireBuffer(const unsigned char* out, const unsigned long* length, unsigned long minimum)
{
    if (out == nullptr || length == nullptr || *length < minimum)
        throw ckeArgumentsBad();
}

// True only for a present one-byte CK_BBOOL equal to CK_FALSE. A missing, empty or wider attribute
// counts as not false, so IsDSKey treats it as set.
bool IsFalse(const CK_ATTRIBUTE* a)
{
    return a != nullptr && a->pValue != nullptr && a->ulValueLen == 1 &&
           *static_cast<const CK_BBOOL*>(a->pValue) == CK_FALSE;
}

}  // namespace

// Writes 1 or 0 to out[0]. Any exception from the database read inside the transaction yields 0
// rather than an error, and EndTransaction runs on both paths.
void CBaseToken::CheckIfDSIsSupported(unsigned char* out, unsigned long* length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    RequireBuffer(out, length, 1);
    BeginTransaction(nullptr, false, true);
    try {
        out[0] = m_database.IsDSSupported() ? 1 : 0;
    } catch (...) {
        out[0] = 0;
    }
    EndTransaction(nullptr, false);
}

// Only the low byte of the OS option is returned. There is no transaction and no card access here.
void CBaseToken::GetDSSynchOption(unsigned char* out, unsigned long* length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    RequireBuffer(out, length, 1);
    out[0] = static_cast<unsigned char>(OSServices::GetDSSynchOption() & 0xFF);
}

namespace {

// Runs the counter read in its own transaction and writes two bytes: out[0] is always 1 once read
// returns, and out[1] is the remaining tries it reported.
template <class Read>
void CounterInfo(CBaseToken& token, unsigned char* out, Read read)
{
    CTokenTransaction transaction(token, nullptr, false, true);
    unsigned char tries = 0;
    read(tries);
    out[0] = 1;
    out[1] = tries;
    transaction.End();
}

}  // namespace

// Needs a two-byte buffer: a marker byte, then the DS PIN's remaining attempts from the card.
void CBaseToken::GetDSPINInfo(unsigned char* out, unsigned long* length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    RequireBuffer(out, length, 2);
    CounterInfo(*this, out, [this](unsigned char& tries) { m_cardAPI->GetDSPINRemainingAttempts(tries); });
}

// The same two-byte answer as GetDSPINInfo, but for the DS PUK counter.
void CBaseToken::GetDSPUKInfo(unsigned char* out, unsigned long* length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    RequireBuffer(out, length, 2);
    CounterInfo(*this, out, [this](unsigned char& tries) { m_cardAPI->GetDSPUKRemainingAttempts(tries); });
}

namespace {

// Runs body inside a token transaction with a secure-messaging session;
// both are ended on every path, the first failure passed on.
template <class Body>
void InSecureTransaction(CBaseToken& token, ICardAPI& api, Body body)
{
    CTokenTransaction transaction(token, nullptr, true, true);
    {
        IBaseCardAPI::CSecureMessaging session(api);
        body();
    }
    transaction.End();
}

}  // namespace

// The activation PIN is verified inside a secure-messaging session. ActivateDF runs after that
// session's scope has closed, though still inside the transaction. The activation PIN's verified
// state is then dropped, with failures ignored.
void CBaseToken::ActivateDS(unsigned char* pin, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (pin == nullptr || len == 0)
        throw ckeArgumentsBad();
    IFID* activation = GetFileIdObject(eFidDsActivationPin, false);
    IFID* ds = GetFileIdObject(eFidDsPin, false);
    if (activation == nullptr || ds == nullptr || m_cardAPI == nullptr)
        throw ckeGeneralError();
    CTokenTransaction transaction(*this, nullptr, true, true);
    {
        IBaseCardAPI::CSecureMessaging session(*m_cardAPI);
        m_cardAPI->VerifyPIN(*activation, pin, len);
    }
    m_cardAPI->ActivateDF(*ds);
    // The activation PIN's verified state is not left behind.
    try {
        m_cardAPI->InvalidatePINByFID2(GetDsKeysLevel(), *activation);
    } catch (...) {
    }
    // The shared deactivated flag is cleared only when the shared token-information cache is
    // marked valid, so other processes reading that cache see the change.
    if (m_sharedMemory != nullptr && m_sharedMemory->Area() != nullptr && m_sharedMemory->Area()->m_tokenInfoValid)
        m_sharedMemory->Area()->m_deactivated = 0;
    transaction.End();
}

// Unlike ActivateDS, the verification, DeactivateDF and the follow-up wrong tries all run inside
// one secure-messaging session.
void CBaseToken::DeactivateDS(unsigned char* pin, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (pin == nullptr || len == 0)
        throw ckeArgumentsBad();
    IFID* deactivation = GetFileIdObject(eFidDsDeactivationPin, false);
    IFID* ds = GetFileIdObject(eFidDsPin, false);
    if (deactivation == nullptr || ds == nullptr || m_cardAPI == nullptr)
        throw ckeGeneralError();
    InSecureTransaction(*this, *m_cardAPI, [&] {
        m_cardAPI->VerifyPIN(*deactivation, pin, len);
        m_cardAPI->DeactivateDF(*ds);
        // The deactivation PIN's tries are used up with a PIN that cannot
        // be right, so that it serves once.
        std::unique_ptr<unsigned char[]> inverted(new unsigned char[len]);
        std::memcpy(inverted.get(), pin, len);
        // Only the first byte is complemented, so the copy always differs from the verified PIN.
        // For example, a first byte of 0x31 becomes 0xCE, and the rest is unchanged.
        inverted[0] = static_cast<unsigned char>(~inverted[0]);
        for (unsigned i = 0; i < kInvertedTries; ++i) {
            try {
                m_cardAPI->VerifyPIN(*deactivation, inverted.get(), len);
            } catch (...) {
            }
        }
        // Clears the PIN copy before the unique_ptr frees it. Each wrong verification's exception
        // was swallowed above, so this line is reached.
        WipeBytes(inverted.get(), len);
        if (m_sharedMemory != nullptr && m_sharedMemory->Area() != nullptr && m_sharedMemory->Area()->m_tokenInfoValid)
            m_sharedMemory->Area()->m_deactivated = 1;
    });
}

// The decision runs in order. Without DS support, or with a class other than CKO_PRIVATE_KEY, the
// answer is false. A set CKA_ALWAYS_AUTHENTICATE gives true. A decrypting key gives false. After
// that, m_dsCreationPolicy decides: 1 gives true for every remaining key, 2 checks the ID prefix,
// and any other value gives false.
bool CBaseToken::IsDSKey(const CK_ATTRIBUTE* pTemplate, unsigned long count)
{
    bool supported = false;
    CTokenTransaction transaction(*this, nullptr, true, true);
    supported = IsDSSupported();
    transaction.End();
    if (!supported)
        return false;
    // A missing CKA_CLASS does not rule the key out. A present class with a malformed value is an
    // error, not a false answer.
    if (const CK_ATTRIBUTE* cls = FindAttributeInTemplate(pTemplate, count, CKA_CLASS)) {
        if (cls->pValue == nullptr || cls->ulValueLen != sizeof(CK_ULONG))
            throw ckeAttributeValueInvalid();
        if (*static_cast<const CK_ULONG*>(cls->pValue) != CKO_PRIVATE_KEY)
            return false;
    }
    // Decryption is assumed unless CKA_DECRYPT is explicitly false. For example, a template
    // without CKA_DECRYPT under policy 1 still answers false.
    bool decrypts = !IsFalse(FindAttributeInTemplate(pTemplate, count, CKA_DECRYPT));
    const CK_ATTRIBUTE* name = FindAttributeInTemplate(pTemplate, count, CKA_QOR_FILE_NAME);
    // A file name beginning "kss" overrides CKA_DECRYPT, so such a key can still reach the policy
    // check below.
    if (name != nullptr && name->pValue != nullptr && name->ulValueLen > 2 &&
        std::memcmp(name->pValue, "kss", 3) == 0)
        decrypts = false;
    // Any present CKA_ALWAYS_AUTHENTICATE that is not a one-byte false answers true, ahead of the
    // decrypt and policy checks.
    const CK_ATTRIBUTE* always = FindAttributeInTemplate(pTemplate, count, CKA_ALWAYS_AUTHENTICATE);
    if (always != nullptr && !IsFalse(always))
        return true;
    if (decrypts)
        return false;
    if (m_dsCreationPolicy == 1)
        return true;
    if (m_dsCreationPolicy == 2)
        return DsPrefixMatch(FindAttributeInTemplate(pTemplate, count, CKA_ID),
                             FindAttributeInTemplate(pTemplate, count, CKA_LABEL));
    return false;
}

// The label is ignored. The ID must be at least as long as the prefix and start with its bytes.
// With prefix "DS" of length 2, ID "DS01" matches and ID "D" does not.
bool CBaseToken::DsPrefixMatch(const CK_ATTRIBUTE* id, const CK_ATTRIBUTE*)
{
    if (m_dsCreationPolicy != 2 || id == nullptr || id->pValue == nullptr || m_dsNamePrefix == nullptr ||
        m_dsNamePrefixLen == 0)
        return false;
    return id->ulValueLen >= m_dsNamePrefixLen && std::memcmp(id->pValue, m_dsNamePrefix, m_dsNamePrefixLen) == 0;
}

// Each entry takes 4 bytes. Byte 0 stays zero, byte 1 is the object id's low 7 bits (0 without an
// id), byte 2 is the container id, and byte 3 is 1 if the entry is valid.
void CBaseToken::UpdateDSExistanceMap(CDsData* entries, unsigned short count, const BaseObjectId& keyId,
                                      IPKCSObject& object)
{
    // The map's buffer holds 250 entries; more would be written past it.
    if (count > kMaxMapEntries || (count != 0 && entries == nullptr))
        throw ckeGeneralError();
    IFID* file = GetFileIdObject(eFidDsExistenceMap, false);
    if (file == nullptr || m_cardAPI == nullptr)
        throw ckeGeneralError();
    unsigned char map[4 * kMaxMapEntries] = {};
    for (unsigned short i = 0; i < count; ++i) {
        unsigned char* e = map + 4 * i;
        if (BaseObjectId* id = entries[i].GetId()) {
            e[1] = static_cast<unsigned char>(id->GetId() & 0x7F);
            // The entry matching keyId's low 7 bits also renames the given object's
            // CKA_QOR_FILE_NAME to "kss" plus the container id in lowercase hex. For example,
            // container 0x1A gives "kss1a", with length n = 5.
            if (id->GetId() == (keyId.GetId() & 0x7F)) {
                char name[8];
                const int n = std::snprintf(name, sizeof name, "%s%x", "kss", entries[i].GetContainerId());
                if (CAttribute* attr = object.GetAttribute(CKA_QOR_FILE_NAME))
                    attr->SetValue(name, static_cast<CK_ULONG>(n));
            }
        }
        e[2] = entries[i].GetContainerId();
        e[3] = entries[i].IsValid() ? 1 : 0;
    }
    // Only 4*count bytes are written, starting at offset 0 of the existence-map file.
    m_cardAPI->UpdateBinary(*file, 0, static_cast<unsigned short>(4 * count), map, false);
}
