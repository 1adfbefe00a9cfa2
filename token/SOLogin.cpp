// Security-officer login (by PIN, or by a challenge-response key when the
// card API says the SO secret is one) and the small SO services of
// C_Control: SO PIN verification, SO retry information, and the challenge
// and external authentication that unblock a PIN.
#include "token/LoginRecord.h"
#include "token/BaseToken.h"

#include <cstring>

#include "crypto/Des.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/api/ISlot.h"

namespace {

// These match the verificationType values 1 and 2 that SODialog puts in the record, which
// LoginAsSOImpl then takes as the method.
constexpr unsigned long kMethodPin = 1;
constexpr unsigned long kMethodKey = 2;
// The file that holds a challenge for unblocking.
constexpr unsigned short kUnblockFile = 0x1111;
// The longest PIN a login keeps (the size of a kept credential).
constexpr unsigned long kMaxKeptPin = CBaseToken::kCredentialSize;

// The cryptogram of a card challenge under an 8-, 16- or 24-byte DES key:
// one ECB block. Other key lengths leave it zero, which the card refuses.
void Cryptogram(const unsigned char* key, unsigned long keyLen, const unsigned char challenge[8],
                unsigned char out[8])
{
    // Zeroing first gives the all-zero result for unsupported lengths, because no branch below
    // writes out.
    std::memset(out, 0, 8);
    unsigned char k[24];
    unsigned char in[8];
    std::memcpy(in, challenge, 8);
    Des des;
    // Adapts the byte buffers to the char pointers the Des API takes.
    auto c = [](unsigned char* p) { return reinterpret_cast<char*>(p); };
    if (keyLen == 8 || keyLen == 16 || keyLen == 24)
        std::memcpy(k, key, keyLen);
    // A 16-byte key is used as two 8-byte halves and a 24-byte key as three.
    if (keyLen == 8)
        des.DesEncryptECB(c(k), c(in), 8, c(out));
    else if (keyLen == 16)
        des.DesEncrypt2ECB(c(k), c(k + 8), c(in), 8, c(out));
    else if (keyLen == 24)
        des.DesEncrypt3ECB(c(k), c(k + 8), c(k + 16), c(in), 8, c(out));
    // The key copy is wiped on every path.
    WipeBytes(k, sizeof k);
}

void CheckDialogResult(int result)
{
    // OK and OK-with-change pass. Because SODialog sets the result to pending before the dialog, a
    // dialog that leaves it unchanged falls to the default and fails.
    switch (result) {
    case kQorDialogOk:
    case kQorDialogOkChangePin:
        return;
    case kQorDialogCancelled:
        throw ckeFunctionCancelled();
    case kQorDialogDeviceRemoved:
        throw ckeDeviceRemoved();
    default:
        throw ckeFunctionFailed();
    }
}

}  // namespace

// ---- kept credentials ------------------------------------------------------------

void CBaseToken::KeepCredential(ECredential slot, const unsigned char* value, unsigned long len)
{
    // The length is checked before the wipe, so a value that is too long leaves the slot's old
    // credential in place.
    if (len > kCredentialSize)
        throw ckePinLenRange();
    // The whole slot is wiped first, so a shorter value leaves no tail of the previous one. A zero
    // length leaves the slot all zero, and value is not read.
    WipeBytes(m_credentials[slot], kCredentialSize);
    if (len != 0)
        std::memcpy(m_credentials[slot], value, len);
    m_credentialLengths[slot] = static_cast<std::uint32_t>(len);
}

void CBaseToken::WipeCredential(ECredential slot)
{
    WipeBytes(m_credentials[slot], kCredentialSize);
    m_credentialLengths[slot] = 0;
}

// ---- the challenge left for ExtAuth ----------------------------------------------

void CBaseToken::EndPendingChallenge() noexcept
{
    // The check without the lock skips locking in the common case. The repeated check under the
    // lock covers another thread that ended the challenge in between.
    if (!m_challengePending)
        return;
    CLocker lock(*this);
    if (!m_challengePending)
        return;
    m_challengePending = false;
    // This ends the card transaction left open by GetChallengeForUnblockPIN, using the same call
    // the error paths use after BeginTokenTransaction.
    EndQuietly(true);
}

// ---- SO login ----------------------------------------------------------------------

void CBaseToken::LoginAsSO(CK_USER_TYPE type, unsigned char* pin, unsigned long len)
{
    LoginAsSOImpl(type, pin, len, false);
}

void CBaseToken::LoginAsSO2(CK_USER_TYPE type, unsigned char* pin, unsigned long len)
{
    // The second form lets an SO who is already logged in log in again, and keeps the
    // challenge-response flag until the card is asked.
    LoginAsSOImpl(type, pin, len, true);
}

void CBaseToken::LoginAsSOImpl(CK_USER_TYPE type, unsigned char* pin, unsigned long len, bool second)
{
    CheckForTokenAccessibility();
    bool changeAsked = false;
    qorVerifyData record;
    {
        CLocker lock(*this);
        EndPendingChallenge();
        // Only the security officer logs in here: the user has a login of
        // its own, and a user type here would verify nothing.
        if (type != CKU_SO)
            throw ckeArgumentsBad();
        // A logged-in user always blocks this. A logged-in SO blocks only the first form.
        if (m_loginUser == kLoginSO || m_loginUser == kLoginUser) {
            if (m_loginUser != kLoginSO)
                throw ckeUserAnotherAlreadyLoggedIn();
            if (!second)
                throw ckeUserAlreadyLoggedIn();
        }
        // The earlier login state decides later whether the sessions' states are switched.
        const unsigned long before = m_loginUser;
        if (!second)
            m_soChallengeResponse = false;
        if (m_sessions.FindIf(SessionFlagPredicate) != 0)
            throw ckeSessionReadOnlyExists();
        // A null PIN with a zero length means the dialog asks for the PIN.
        if (pin == nullptr && len != 0)
            throw ckeArgumentsBad();
        if (len > kMaxKeptPin)
            throw ckePinLenRange();

        record.cardHandle = static_cast<long>(GetPCSCCardHandle());
        record.cardContext = static_cast<long>(GetPCSCCardContext());
        std::memcpy(record.tokenLabel, m_tokenInfo.label, sizeof record.tokenLabel);
        record.tokenLabelLen = 32;
        LoginRecord::CopyReaderName(m_slot.ReaderName(), record.readerName, sizeof record.readerName);
        unsigned long method = kMethodPin;

        const bool dialog = pin == nullptr;
        // open records whether this function still owns a transaction to end on failure. The
        // dialog may end the transaction, and the PIN path without a dialog ends it and reopens
        // it, so every path reaches the card login with a transaction open.
        BeginTokenTransaction(true, true);
        bool open = true;
        try {
            m_soChallengeResponse = m_cardAPI->IsSOPINChalResp();
            if (dialog) {
                SODialog(record, open);
                changeAsked = record.result == kQorDialogOkChangePin;
                method = record.verificationType;
            } else if (m_soChallengeResponse) {
                method = kMethodKey;
            } else {
                open = false;
                EndTokenTransaction(true);
            }
            if (!open)
                BeginTokenTransaction(true, true);
            // The card login ends the transaction on every path.
            open = false;
            SOCardLogin(pin, len, method, record, dialog);
        } catch (...) {
            if (open)
                EndQuietly(true);
            throw;
        }
        // On a repeated SO login the sessions keep their state, unless nobody was logged in
        // before.
        if (!second || before == kLoginNobody)
            m_sessions.ForEach_NoLock(SetSessionStatePredicate{CKS_RO_USER_FUNCTIONS, CKS_RW_SO_FUNCTIONS});
        // This is set only after the card login succeeds. Any failure before it leaves the earlier
        // login state as it was.
        m_loginUser = kLoginSO;
    }
    // The PIN change runs after the lock is released. Its failure is reported through
    // qorSetPinError and does not undo the login.
    if (changeAsked) {
        try {
            if (pin != nullptr)
                SetPIN(pin, len, nullptr, 0);
            else
                SetPIN(record.pin, record.pinLen, nullptr, 0);
        } catch (...) {
            qorSetPinError();
        }
    }
}

void CBaseToken::SODialog(qorVerifyData& record, bool& open)
{
    record.verificationType = 1;
    record.adminPinRequest = 1;
    record.slotId = static_cast<unsigned int>(m_slot.Id());
    // The diversify data is read once and cached. A short read or card error leaves the buffer
    // zeroed and the flag false, so the next dialog tries again.
    if (!m_diversifyHeld) {
        IFID* file = GetFileIdObject(eFidDiversifyData, false);
        unsigned short n = kDiversifySize;
        try {
            if (file == nullptr)
                throw ckeGeneralError();
            m_cardAPI->ReadBinary(*file, 0, &n, m_diversifyData);
            m_diversifyHeld = n == kDiversifySize;
        } catch (const ckExcept&) {
            m_diversifyHeld = false;
        }
        if (!m_diversifyHeld)
            WipeBytes(m_diversifyData, kDiversifySize);
    }
    std::memcpy(record.soKeyData, m_diversifyData, kDiversifySize);
    record.soKeyDataLen = kDiversifySize;
    // In challenge-response mode the SO file is selected and an 8-byte challenge fetched, and the
    // dialog returns a cryptogram of it in the record.
    if (m_soChallengeResponse) {
        // The card keeps the challenge for the cryptogram: the
        // transaction stays open across the dialog.
        record.verificationType = 2;
        IFID* so = GetFileIdObject(eFidSOPin, false);
        if (so == nullptr)
            throw ckeGeneralError();
        m_cardAPI->SelectEF(*so);
        m_cardAPI->GetRandom(8, record.challenge);
        record.challengeLen = 8;
    } else {
        open = false;
        EndTokenTransaction(true);
    }
    record.result = kQorDialogPending;
    qorLogin(record);
    CheckDialogResult(record.result);
    // These limits let the card login use the record's PIN and cryptogram lengths without further
    // checks.
    if (record.pinLen > kMaxKeptPin || record.cryptogramLen > sizeof record.cryptogram)
        throw ckePinLenRange();
}

void CBaseToken::SOCardLogin(unsigned char* pin, unsigned long len, unsigned long method, qorVerifyData& record,
                             bool dialog)
{
    // sm tells the error path whether secure messaging must still be ended.
    bool sm = false;
    try {
        if (PinsAreProtectedBySM()) {
            m_cardAPI->StartSecureMessaging();
            sm = true;
        }
        IFID* so = GetFileIdObject(eFidSOPin, false);
        unsigned char ticket[kCredentialSize] = {};
        // The key path runs only when the card reports challenge-response. A dialog answer of
        // method 2 on a card without it falls to the PIN path below.
        if (method == kMethodKey && m_soChallengeResponse) {
            unsigned long ticketLen = kCredentialSize;
            if (dialog) {
                m_cardAPI->ExternalAuthenticateAndGetTicket(record.cryptogram, record.cryptogramLen, ticket,
                                                            &ticketLen, nullptr);
                // A dialog login gives no key to keep, so the old one is wiped from the slot.
                WipeCredential(eCredUserPin);
            } else {
                if (so == nullptr)
                    throw ckeGeneralError();
                unsigned char challenge[8];
                unsigned char cryptogram[8];
                m_cardAPI->SelectEF(*so);
                m_cardAPI->GetRandom(8, challenge);
                // Here the caller's PIN is the DES key. A length other than 8, 16 or 24 gives the
                // zero cryptogram.
                Cryptogram(pin, len, challenge, cryptogram);
                m_cardAPI->SelectEF(*so);
                try {
                    m_cardAPI->ExternalAuthenticateAndGetTicket(cryptogram, 8, ticket, &ticketLen, nullptr);
                } catch (...) {
                    WipeBytes(cryptogram, sizeof cryptogram);
                    throw;
                }
                WipeBytes(cryptogram, sizeof cryptogram);
                KeepCredential(eCredUserPin, pin, len);
            }
            KeepCredential(eCredUserTicket, ticket, ticketLen);
        } else {
            const unsigned char* value = pin != nullptr ? pin : record.pin;
            const unsigned long valueLen = pin != nullptr ? len : record.pinLen;
            // An empty PIN from the caller or the dialog fails before the card is asked.
            if (valueLen == 0)
                throw ckeFunctionFailed();
            if (so == nullptr)
                throw ckeGeneralError();
            unsigned int ticketLen = kCredentialSize;
            m_cardAPI->VerifyPINAndGetTicket(*so, value, valueLen, ticket, &ticketLen);
            // Both are kept only after the card has verified the PIN and returned the ticket.
            KeepCredential(eCredUserTicket, ticket, ticketLen);
            KeepCredential(eCredUserPin, value, valueLen);
        }
        WipeBytes(ticket, sizeof ticket);
        if (sm) {
            // The flag is cleared first, so a failure in EndSecureMessaging does not make the
            // error path end it a second time.
            sm = false;
            m_cardAPI->EndSecureMessaging();
        }
        // The SO's login has no lifetime.
        m_loginLifetimeInForce = false;
        ReadPinFreshness(m_pinFreshnessAtLogin);
        // The card's SO verification is dropped once the ticket is kept, and the transaction is
        // then ended.
        m_cardAPI->InvalidatePIN(CKU_SO);
        EndTokenTransaction(true);
    } catch (...) {
        // Any failure logs everyone out and wipes all four credential slots, even on a repeated SO
        // login. The transaction ends here, so callers must not end it again.
        m_loginUser = kLoginNobody;
        for (ECredential c : {eCredUserPin, eCredUserTicket, eCredBioTicket, eCredDialogTicket})
            WipeCredential(c);
        if (sm)
            m_cardAPI->EndSecureMessaging();
        EndQuietly(true);
        throw;
    }
}

// ---- SO services ----------------------------------------------------------------------

void CBaseToken::VerifySOPin(unsigned char* pin, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    // The length is checked before the pointer, so a null PIN with length 0 reports a length
    // error. The check only verifies: no credential is kept and no login state changes.
    if (len == 0 || len > 16)
        throw ckeDataLenRange();
    if (pin == nullptr)
        throw ckeArgumentsBad();
    EndPendingChallenge();
    BeginTransaction(nullptr, true, true);
    try {
        IFID* so = GetFileIdObject(eFidSOPin, false);
        if (so == nullptr)
            throw ckeGeneralError();
        if (PinsAreProtectedBySM()) {
            // The secure-messaging session object lives only around the verify.
            IBaseCardAPI::CSecureMessaging session(*m_cardAPI);
            m_cardAPI->VerifyPIN(*so, pin, len);
        } else {
            m_cardAPI->VerifyPIN(*so, pin, len);
        }
    } catch (...) {
        EndTransaction(nullptr, true);
        throw;
    }
    EndTransaction(nullptr, true);
}

void CBaseToken::ExtAuth(unsigned char* data, unsigned long length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (data == nullptr || length == 0)
        throw ckeArgumentsBad();
    CLocker lock(*this);
    // The pending flag is cleared before the attempt, so a failed authentication needs a fresh
    // challenge.
    if (m_challengePending) {
        // Join the transaction the challenge was fetched in: the card keeps
        // its challenge only while no other command came between.
        m_challengePending = false;
        try {
            m_cardAPI->ExternalAuthenticate(data, length, nullptr);
        } catch (...) {
            EndQuietly(true);
            throw;
        }
        EndTokenTransaction(true);
        return;
    }
    // Without a pending challenge the authentication runs in a transaction of its own.
    BeginTransaction(nullptr, true, true);
    try {
        m_cardAPI->ExternalAuthenticate(data, length, nullptr);
    } catch (...) {
        EndTransaction(nullptr, true);
        throw;
    }
    EndTransaction(nullptr, true);
}

void CBaseToken::GetChallengeForUnblockPIN(unsigned char* buffer, unsigned long length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (buffer == nullptr || length == 0)
        throw ckeArgumentsBad();
    CLocker lock(*this);
    EndPendingChallenge();
    BeginTokenTransaction(true, true);
    try {
        m_cardAPI->SelectMF();
        m_cardAPI->SelectEF(ShortFID(kUnblockFile));
        // length random bytes are fetched into the caller's buffer. On failure the flag stays
        // false.
        m_cardAPI->GetRandom(length, buffer);
    } catch (...) {
        EndQuietly(true);
        throw;
    }
    // The card transaction stays open for ExtAuth; the token lock does not.
    m_challengePending = true;
}

void CBaseToken::GetSOPINInfo(unsigned char* out, unsigned long* length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (out == nullptr || length == nullptr || *length < 2)
        throw ckeArgumentsBad();
    EndPendingChallenge();
    BeginTransaction(nullptr, false, true);
    try {
        // out[0] is 2 for a challenge-response SO secret and 1 for a PIN. out[1] receives one byte
        // of remaining attempts, and *length is not updated.
        out[0] = m_cardAPI->IsSOPINChalResp() ? 2 : 1;
        m_cardAPI->GetSOPINRemainingAttempts(out + 1, 1, out[0] == 2);
    } catch (...) {
        EndTransaction(nullptr, false);
        throw;
    }
    EndTransaction(nullptr, false);
}
