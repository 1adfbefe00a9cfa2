// The CNS token's part of PIN management: the card work of initialising
// and unblocking the user PIN, the PIN rules and history a new PIN is
// checked against, the PIN policy of C_Control in a card transaction, and
// the small PIN and card facts the vendor calls ask for.
#include "cns/CnsToken.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "cns/layout/CnsLayout.h"
#include "crypto/SHA1.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/api/ISlot.h"
#include "token/api/TokenTransaction.h"

namespace {

// Kind values of InitPINInternal: 1 is a typed PIN, 3 a fingerprint enrolment; any other kind is
// refused.
constexpr unsigned char kKindPin = 1;
constexpr unsigned char kKindFinger = 3;
// In the PIN restrictions and history length, 0xFF turns a limit off; 0 does the same for the
// repeat and ascending limits.
constexpr unsigned char kNoLimit = 0xFF;
// The PIN-history file keeps this many records at most.
constexpr unsigned kMaxHistory = 10;

// Looks the role up without creating it, and turns a missing identifier into a general error
// instead of a null reference.
IFID& RoleOf(CBaseToken& token, CBaseToken::EFileIdObjects role)
{
    IFID* fid = token.GetFileIdObject(role, false);
    if (fid == nullptr)
        throw ckeGeneralError();
    return *fid;
}

// The longest run of one character, and of characters each one above the
// one before.
void Runs(const unsigned char* pin, unsigned long len, unsigned& repeated, unsigned& ascending)
{
    // Trace for "1123": at i=1 rep becomes 2; at i=2 and i=3 asc grows to 2 and then 3. The result
    // is repeated=2, ascending=3. An empty PIN gives 0 for both, and a single character gives 1.
    repeated = ascending = len != 0 ? 1 : 0;
    unsigned rep = 1, asc = 1;
    for (unsigned long i = 1; i < len; ++i) {
        rep = pin[i] == pin[i - 1] ? rep + 1 : 1;
        asc = pin[i] == pin[i - 1] + 1 ? asc + 1 : 1;
        repeated = std::max(repeated, rep);
        ascending = std::max(ascending, asc);
    }
}

}  // namespace

void CCnsToken::CheckPinRestrictions(EFileIdObjects role, const unsigned char* pin, unsigned long len)
{
    // A missing or empty PIN fails before the database is read.
    if (pin == nullptr || len == 0)
        throw ckePinLenRange();
    CDataBase::CPinsRestrictions rules{};
    unsigned char a = 0, b = 0;
    switch (role) {
    case eFidUserPin:
        m_database.GetUserPINRestrictions(rules);
        break;
    case eFidSOPin:
        m_database.GetSOPINRestrictions(rules);
        break;
    case eFidDsPin:
        m_database.GetDSPINRestrictions(rules, a, b);
        break;
    case eFidDsPuk:
        m_database.GetDSPUKRestrictions(rules, a, b);
        break;
    default:
        throw ckeArgumentsBad();
    }
    // A maxLen of 0 sets no policy ceiling, but the card's own maximum always applies.
    if (len < rules.minLen || (rules.maxLen != 0 && len > rules.maxLen) || len > CnsCardAPI::kMaxPinLength)
        throw ckePinLenRange();
    // Each byte falls in exactly one class, tested in this order under the C library's ctype
    // rules; anything that is not a digit or letter counts as other.
    unsigned digits = 0, upper = 0, lower = 0, other = 0;
    for (unsigned long i = 0; i < len; ++i) {
        const int c = pin[i];
        if (std::isdigit(c))
            ++digits;
        else if (std::isupper(c))
            ++upper;
        else if (std::islower(c))
            ++lower;
        else
            ++other;
    }
    const unsigned letters = upper + lower;
    // Letters are upper plus lower, and alphanumerics are digits plus letters. For example,
    // "Ab12!" has digits 2, letters 2, alphanumeric 4 and other 1.
    if (digits < rules.minDigits || upper < rules.minUpper || lower < rules.minLower || letters < rules.minLetters ||
        digits + letters < rules.minAlphanumeric || other < rules.minOther)
        throw ckePinInvalid();
    unsigned repeated = 0, ascending = 0;
    Runs(pin, len, repeated, ascending);
    // With maxAscending 2, "1123" is refused because its ascending run is 3.
    if ((rules.maxRepeat != kNoLimit && rules.maxRepeat != 0 && repeated > rules.maxRepeat) ||
        (rules.maxAscending != kNoLimit && rules.maxAscending != 0 && ascending > rules.maxAscending))
        throw ckePinInvalid();
    // Only the user PIN is checked against the history file.
    if (role != eFidUserPin)
        return;

    // A new user PIN may not be one of the last ones the history keeps.
    PINsComplexityStruct policy;
    // Zeroed first, so that userPinHistory stays 0 (no history check) unless the read sets it.
    std::memset(&policy, 0, sizeof policy);
    m_database.ReadPinComplexity(policy);
    // 0xFF means no history; any other value is capped at ten. A policy of 12 checks 10 records,
    // and 3 checks 3.
    const unsigned count = std::min<unsigned>(policy.userPinHistory == kNoLimit ? 0 : policy.userPinHistory,
                                              kMaxHistory);
    IFID* history = GetFileIdObject(eFidPinHistory, false);
    // No history check when the count is 0 or the history file has no identifier.
    if (count == 0 || history == nullptr)
        return;
    unsigned char digest[SHA1::kDigestLength];
    SHA1::ComputeDigest(pin, len, digest);
    bool reused = false;
    // Records are read from number 1 up. The first one the card will not return, by a false answer
    // or a card error, ends the search, so a shorter history is simply searched in full.
    for (unsigned n = 1; n <= count && !reused; ++n) {
        unsigned char record[32] = {};
        unsigned long recordLen = sizeof record;
        try {
            if (!m_api->ReadRecord(*history, static_cast<unsigned char>(n), record, &recordLen))
                break;
        } catch (const ckExcept&) {
            break;
        }
        // A match needs a record exactly the digest's length with equal bytes; the 32-byte buffer
        // leaves room for longer records, which never match.
        reused = recordLen == sizeof digest && std::memcmp(record, digest, sizeof digest) == 0;
    }
    // The digest is wiped before any refusal is thrown.
    WipeBytes(digest, sizeof digest);
    if (reused)
        throw ckePinInvalid();
}

void CCnsToken::InitPINInternal(unsigned char* pin, unsigned long len, unsigned char kind, qorInitPINData& record,
                                bool*, bool)
{
    // A fingerprint enrolment ignores the PIN arguments entirely.
    if (kind == kKindFinger) {
        EnrolOnCard(record);
        return;
    }
    if (kind != kKindPin)
        throw ckeArgumentsBad();
    if (pin == nullptr || len == 0)
        throw ckeArgumentsBad();
    // The rule check, reset, history record, freshness step and token-info update all run inside
    // one card transaction.
    InTokenTransaction(*this, true, [&] {
        CheckPinRestrictions(eFidUserPin, pin, len);
        IFID& user = RoleOf(*this, eFidUserPin);
        {
            // The secure-messaging session is scoped to the reset alone, ending at the closing
            // brace before the history write.
            std::unique_ptr<IBaseCardAPI::CSecureMessaging> sm;
            if (PinsAreProtectedBySM())
                sm.reset(new IBaseCardAPI::CSecureMessaging(*m_api));
            m_api->ResetPIN(user, pin, len);
        }
        // The PIN is set; its history record is written where the card lets
        // the security officer (the file can be the user's to append to).
        unsigned char digest[SHA1::kDigestLength];
        SHA1::ComputeDigest(pin, len, digest);
        // The PIN is already reset at this point, so a missing or refused history record does not
        // fail InitPIN.
        try {
            IFID* history = GetFileIdObject(eFidPinHistory, false);
            if (history != nullptr)
                m_api->AppendRecord(*history, sizeof digest, digest, true);
        } catch (const ckExcept&) {
        }
        WipeBytes(digest, sizeof digest);
        // A new PIN generation: tickets and kept PINs of the old one are
        // told apart by it.
        unsigned char freshness = 0;
        // The freshness is read, advanced, and when the SO is logged in, kept as the login's
        // generation.
        ReadPinFreshness(freshness);
        AdvancePinFreshness(freshness);
        if (m_loginUser == kLoginSO)
            m_pinFreshnessAtLogin = freshness;
        // A user PIN once set shows in the token information; a blocked one
        // is no longer blocked.
        const CK_FLAGS gone = CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
        // The token information is rewritten only when the initialised flag is missing or a lock
        // flag is set. Both the card's copy and the cached one get the initialised flag and lose
        // the three lock flags.
        if (!(m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) || (m_tokenInfo.flags & gone)) {
            CK_TOKEN_INFO info;
            std::memset(&info, 0, sizeof info);
            ReadTokenInfo(info);
            info.flags = (info.flags | CKF_USER_PIN_INITIALIZED) & ~gone;
            WriteTokenInfo(info);
            m_tokenInfo.flags = (m_tokenInfo.flags | CKF_USER_PIN_INITIALIZED) & ~gone;
        }
    });
}

void CCnsToken::EnrolOnCard(qorInitPINData& record)
{
    // Biometric support is checked before any transaction starts.
    if (!m_api->CardOSSupportsBiometric())
        throw ckeQorBiometricNotSupported();
    // The templates are the dialog library's: it writes the captured finger
    // to the card itself, in this transaction, where the SO's credentials
    // have been presented.
    InTokenTransaction(*this, true, [&] {
        // The biometric role's object must already be on the card.
        if (!m_api->PinExists(RoleOf(*this, eFidBiometric)))
            throw ckeFunctionFailed();
        // The card handle and context travel in the record to qorCardInit; any nonzero answer is a
        // failure.
        record.cardHandle = static_cast<long>(GetPCSCCardHandle());
        record.cardContext = static_cast<long>(GetPCSCCardContext());
        if (qorCardInit(record, CardTypeForInitPINData()) != 0)
            throw ckeFunctionFailed();
    });
}

bool CCnsToken::CanUnblockUserPin()
{
    // Any card error while asking reads as "cannot be unblocked".
    bool can = false;
    try {
        InTokenTransaction(*this, true, [&] { can = m_api->CanBeUnlocked(RoleOf(*this, eFidUserPin)); });
    } catch (const ckExcept&) {
        can = false;
    }
    return can;
}

void CCnsToken::InitPIN(unsigned char* pin, unsigned long len)
{
    CheckForTokenAccessibility();
    // InitPIN and InitPIN3 ask the card whether the user PIN can be unblocked; InitPIN2 passes
    // false and a different final flag.
    InitPINImpl(pin, len, CanUnblockUserPin(), 0, true);
}

void CCnsToken::InitPIN2(unsigned char* pin, unsigned long len, unsigned char dialogFlag)
{
    CheckForTokenAccessibility();
    InitPINImpl(pin, len, false, dialogFlag, false);
}

void CCnsToken::InitPIN3(unsigned char* pin, unsigned long len, unsigned char dialogFlag)
{
    CheckForTokenAccessibility();
    InitPINImpl(pin, len, CanUnblockUserPin(), dialogFlag, true);
}

void CCnsToken::SetPINsComplexity(unsigned char* buffer, unsigned long length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (buffer == nullptr)
        throw ckeArgumentsBad();
    InTokenTransaction(*this, true, [&] { WritePINsComplexity(buffer, length); });
}

void CCnsToken::GetPINsComplexity(unsigned char* buffer, unsigned long* length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (buffer == nullptr || length == nullptr)
        throw ckeArgumentsBad();
    // Read-only calls open the transaction with false and end it on both the error and success
    // paths, rethrowing errors.
    BeginTransaction(nullptr, false, true);
    try {
        ReadPINsComplexity(buffer, length, false);
    } catch (...) {
        EndTransaction(nullptr, false);
        throw;
    }
    EndTransaction(nullptr, false);
}

void CCnsToken::GetUserPINInfo(unsigned char* out, unsigned long* length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    // At least two output bytes are required; *length becomes 2 only after the card answers.
    if (out == nullptr || length == nullptr || *length < 2)
        throw ckeArgumentsBad();
    BeginTransaction(nullptr, false, true);
    try {
        m_api->GetUserPINRemainingAttempts(out, 2);
    } catch (...) {
        EndTransaction(nullptr, false);
        throw;
    }
    EndTransaction(nullptr, false);
    *length = 2;
}

void CCnsToken::GetNumOfFingersEnrolled(unsigned char* out, unsigned long* length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (out == nullptr || length == nullptr || *length < 1)
        throw ckeArgumentsBad();
    unsigned char count = 0;
    BeginTransaction(nullptr, false, true);
    try {
        // Without the biometric object on the card, the answer is 0 fingers.
        if (m_api->PinExists(RoleOf(*this, eFidBiometric))) {
            bool fingers[kQorFingerCount] = {};
            m_api->GetFinger(fingers);
            for (bool f : fingers)
                count = static_cast<unsigned char>(count + (f ? 1 : 0));
        }
    } catch (...) {
        EndTransaction(nullptr, false);
        throw;
    }
    EndTransaction(nullptr, false);
    out[0] = count;
    *length = 1;
}

void CCnsToken::SetVerificationType(unsigned char* buffer, unsigned long length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (buffer == nullptr || length == 0)
        throw ckeArgumentsBad();
    const unsigned char type = buffer[0];
    // Only verification types 1, 3 and 4 reach the card.
    if (type != 1 && type != 3 && type != 4)
        throw ckeArgumentsBad();
    InTokenTransaction(*this, true, [&] { SetCardVerificationType(type); });
}

bool CCnsToken::CheckIfFIDExists(unsigned char* buffer, unsigned long length)
{
    // A path from the MF, two bytes (big-endian) per step.
    if (buffer == nullptr || length == 0 || length % 2 != 0 || length > 16)
        throw ckeArgumentsBad();
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    // Bytes 12 34 56 78 give path {0x1234} and last 0x5678. The length limit allows up to eight
    // ids.
    std::vector<uint16_t> path;
    for (unsigned long i = 0; i < length; i += 2)
        path.push_back(static_cast<uint16_t>(buffer[i] << 8 | buffer[i + 1]));
    const uint16_t last = path.back();
    path.pop_back();
    bool exists = false;
    BeginTransaction(nullptr, false, true);
    try {
        // A single id is looked for directly under the MF, which is selected first.
        if (path.empty())
            m_api->SelectMF();
        FidInCNSPathDFFID file(path, last);
        try {
            // A card error from the selection means "absent"; other exceptions end the transaction
            // and propagate.
            m_api->SelectEF(file);
            exists = true;
        } catch (const ckExcept&) {
            exists = false;
        }
    } catch (...) {
        EndTransaction(nullptr, false);
        throw;
    }
    EndTransaction(nullptr, false);
    return exists;
}

void CCnsToken::GetInfoStruct(unsigned char* out, unsigned long* length)
{
    if (length == nullptr)
        throw ckeArgumentsBad();
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    GetInfo(&info);
    // A null out asks only for the size. A buffer that is too small gets the size set, then an
    // error.
    if (out == nullptr) {
        *length = sizeof info;
        return;
    }
    if (*length < sizeof info) {
        *length = sizeof info;
        throw ckeBufferTooSmall();
    }
    std::memcpy(out, &info, sizeof info);
    *length = sizeof info;
}
