// PIN change: the SO PIN when the security officer is logged in, the user
// PIN otherwise, with the PIN rules, the PIN history, the database's change
// bookkeeping, the PIN freshness and, when asked, the signature PIN and PUK
// kept equal to the changed PIN. SetPIN2 changes one named PIN.
#include "token/LoginRecord.h"
#include "token/BaseToken.h"

#include <cstring>
#include <exception>

#include "crypto/CryptoRSA.h"
#include "crypto/SHA1.h"
#include "platform/OSServices.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/api/ISlot.h"

namespace {

constexpr unsigned long kMaxNewPin = CBaseToken::kCredentialSize;
constexpr unsigned long kDialogPinRoom = 64;
constexpr unsigned long kTicketSize = 20;
constexpr unsigned long kMaxEncryptedTicket = 1024;

void CheckDialogResult(int result)
{
    switch (result) {
    case kQorDialogOk:
        return;
    case kQorDialogCancelled:
        throw ckeFunctionCancelled();
    case kQorDialogDeviceRemoved:
        throw ckeDeviceRemoved();
    default:
        throw ckeFunctionFailed();
    }
}

// The PINs a change dialog answered: a refused dialog or an answer longer
// than its record fails, a value the caller gave is kept over the dialog's,
// and a dialog that collected nothing (or a library that is missing) leaves
// the card alone.
void TakeDialogPins(qorInitPINData& record, unsigned char*& oldPin, unsigned long& oldLen,
                    unsigned char*& newPin, unsigned long& newLen)
{
    CheckDialogResult(record.result);
    if (record.newPinLen > kDialogPinRoom || record.oldPinLen > kDialogPinRoom)
        throw ckePinLenRange();
    if (oldPin == nullptr) {
        oldPin = record.oldPin;
        oldLen = record.oldPinLen;
    }
    if (newPin == nullptr) {
        newPin = record.newPin;
        newLen = record.newPinLen;
    }
    if (newLen > kMaxNewPin)
        throw ckePinLenRange();
    if (newLen == 0 || oldLen == 0)
        throw ckeFunctionFailed();
}

IFID& Role(CBaseToken& token, CBaseToken::EFileIdObjects role)
{
    IFID* fid = token.GetFileIdObject(role, false);
    if (fid == nullptr)
        throw ckeGeneralError();
    return *fid;
}

// Secure messaging for a scope, started on demand and ended on every exit.
class SmScope {
public:
    explicit SmScope(ICardAPI& api) : m_api(api) {}
    ~SmScope() { Off(); }
    void On()
    {
        if (!m_on) {
            m_api.StartSecureMessaging();
            m_on = true;
        }
    }
    void Off() noexcept
    {
        if (m_on) {
            m_on = false;
            m_api.EndSecureMessaging();
        }
    }

private:
    ICardAPI& m_api;
    bool m_on = false;
};

// Wipes the record whatever way the change ends.
struct RecordWiper {
    qorInitPINData& record;
    ~RecordWiper() { record.Clear(); }
};

}  // namespace

void CBaseToken::FillPinChangeRecord(qorInitPINData& record, unsigned char* oldPin, unsigned long oldLen, bool so)
{
    record.Clear();
    if (oldPin != nullptr && oldLen <= sizeof record.oldPin) {
        std::memcpy(record.oldPin, oldPin, oldLen);
        record.oldPinLen = oldLen;
    }
    record.verificationType = 1;
    record.adminPinRequest = so ? 1 : 0;
    record.changeRequest = 1;
    record.result = m_userMustChange ? 1 : 0;
    record.slotId = static_cast<unsigned int>(m_slot.Id());
    LoginRecord::CopyReaderName(m_slot.ReaderName(), record.readerName, sizeof record.readerName);
    record.cardHandle = static_cast<long>(GetPCSCCardHandle());
    record.cardContext = static_cast<long>(GetPCSCCardContext());
    if (m_rsa == nullptr)
        throw ckeGeneralError();
    record.rsaModulusLen = sizeof record.rsaModulus;
    m_rsa->GetModulus(record.rsaModulus, &record.rsaModulusLen);
    record.rsaPubExpLen = sizeof record.rsaPubExp;
    m_rsa->GetPubExp(record.rsaPubExp, &record.rsaPubExpLen);
    std::memcpy(record.tokenLabel, m_tokenInfo.label, sizeof record.tokenLabel);
    record.tokenLabelLen = 32;
    record.cardType = CardTypeForInitPINData();
}

void CBaseToken::SetPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin, unsigned long newLen)
{
    CheckForTokenAccessibility();
    EndPendingChallenge();
    const bool so = m_loginUser == kLoginSO;
    if ((oldPin == nullptr && oldLen != 0) || (newPin == nullptr && newLen != 0))
        throw ckeArgumentsBad();
    if (newPin != nullptr && newLen > kMaxNewPin)
        throw ckePinLenRange();
    if (!(m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) && !so)
        throw ckeUserPinNotInitialized();
    const bool missing = oldPin == nullptr || newPin == nullptr;

    unsigned char keyType = 1;
    // The tries are read as the logged-in user: the kept credentials are
    // presented first (and cleared at the end).
    BeginTransaction(nullptr, true, false);
    try {
        keyType = m_database.GetUserKeyType();
        m_userMustChange = m_database.CheckIfUserPINMustBeChanged();
        if (missing && keyType == 3)
            throw ckeFunctionFailed();
        if (!so) {
            // A blocked user PIN is the security officer's to unblock
            // (C_InitPIN): no value given here is tried on the card.
            unsigned char tries[2] = {};
            m_cardAPI->GetUserPINRemainingAttempts(tries, 2);
            if (tries[0] == 0 && keyType != 3)
                throw ckePinLocked();
        }
    } catch (...) {
        EndTransaction(nullptr, true);
        throw;
    }
    EndTransaction(nullptr, true);

    qorInitPINData record;
    RecordWiper wiper{record};
    record.verificationType = 1;
    if (missing) {
        FillPinChangeRecord(record, oldPin, oldLen, so);
        qorSetPIN(record);
        TakeDialogPins(record, oldPin, oldLen, newPin, newLen);
    }
    // Only a PIN is changed here; asking for a fingerprint fails before the
    // card is touched.
    if (!so && record.verificationType != 1)
        throw ckeFunctionFailed();

    BeginTransaction(nullptr, true, false);
    try {
        if (so)
            ChangeSOPin(oldPin, oldLen, newPin, newLen);
        else
            ChangeUserPin(oldPin, oldLen, newPin, newLen, missing ? &record : nullptr, true);
    } catch (...) {
        EndTransaction(nullptr, true);
        throw;
    }
    EndTransaction(nullptr, true);
}

void CBaseToken::ChangeSOPin(const unsigned char* oldPin, unsigned long oldLen, const unsigned char* newPin,
                             unsigned long newLen)
{
    SmScope sm(*m_cardAPI);
    if (PinsAreProtectedBySM())
        sm.On();
    IFID& so = Role(*this, eFidSOPin);
    m_cardAPI->VerifyPIN(so, oldPin, oldLen);
    CheckPinRestrictions(eFidSOPin, newPin, newLen);
    m_cardAPI->ChangePIN(so, newPin, newLen, false, nullptr, 0, nullptr, 0);
    unsigned char ticket[kCredentialSize] = {};
    unsigned int ticketLen = kCredentialSize;
    m_cardAPI->VerifyPINAndGetTicket(so, newPin, newLen, ticket, &ticketLen);
    KeepCredential(eCredUserTicket, ticket, ticketLen);
    WipeBytes(ticket, sizeof ticket);
    KeepCredential(eCredUserPin, newPin, newLen);

    bool synchFailed = false;
    if (IsDSSupported() && OSServices::GetDSSynchOption() == 1) {
        IFID* puk = GetFileIdObject(eFidDsPuk, false);
        try {
            if (puk == nullptr)
                throw ckeGeneralError();
            if (m_cardAPI->PinExists(*puk)) {
                // The signature application's PINs travel wrapped on every card.
                sm.On();
                m_cardAPI->VerifyPIN(*puk, oldPin, oldLen);
                CheckPinRestrictions(eFidDsPuk, newPin, newLen);
                m_cardAPI->ChangePIN(*puk, newPin, newLen, false, nullptr, 0, nullptr, 0);
            }
            m_cardAPI->InvalidatePINByFID2(GetDsKeysLevel(), *puk);
        } catch (...) {
            synchFailed = true;
            try {
                if (puk != nullptr)
                    m_cardAPI->InvalidatePINByFID2(GetDsKeysLevel(), *puk);
            } catch (...) {
            }
        }
    }
    sm.Off();
    // The SO PIN did change: its freshness moves on even when the signature
    // PUK could not follow, and a freshness that cannot be written is
    // reported.
    AdvancePinFreshness(m_pinFreshnessAtLogin);
    if (synchFailed)
        throw ckeQorSynchPinChangeFailed();
}

void CBaseToken::SynchroniseDsPin(EFileIdObjects role, const unsigned char* oldPin, unsigned long oldLen,
                                  const unsigned char* newPin, unsigned long newLen, bool keepAsSignaturePin)
{
    IFID& pin = Role(*this, role);
    try {
        m_cardAPI->VerifyPIN(pin, oldPin, oldLen);
        CheckPinRestrictions(role, newPin, newLen);
        m_cardAPI->ChangePIN(pin, newPin, newLen, false, nullptr, 0, nullptr, 0);
        if (keepAsSignaturePin && OSServices::GetDSVerificationPolicy() != 0 &&
            (m_credentialLengths[eCredSignaturePin] != 0 || m_credentialLengths[eCredSignatureTicket] != 0)) {
            WipeCredential(eCredSignatureTicket);
            KeepCredential(eCredSignaturePin, newPin, newLen);
            ReadPinFreshness(m_dsPinFreshness);
        }
        m_cardAPI->InvalidatePINByFID2(GetDsKeysLevel(), pin);
    } catch (...) {
        try {
            m_cardAPI->InvalidatePINByFID2(GetDsKeysLevel(), pin);
        } catch (...) {
        }
        throw;
    }
}

void CBaseToken::ChangeUserPin(const unsigned char* oldPin, unsigned long oldLen, const unsigned char* newPin,
                               unsigned long newLen, qorInitPINData* record, bool syncDs)
{
    if (!(m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED))
        throw ckeUserPinNotInitialized();
    const bool dialogChanged = record != nullptr && record->dialogChanged != 0;
    bool synchFailed = false;
    try {
        SmScope sm(*m_cardAPI);
        // The named-PIN form (no DS synchronisation) wraps on every card.
        if (PinsAreProtectedBySM() || !syncDs)
            sm.On();
        IFID& user = Role(*this, eFidUserPin);
        if (!dialogChanged)
            m_cardAPI->VerifyPIN(user, oldPin, oldLen);
        // Through the first form the rules hold for a PIN the dialog set on
        // the card as well; the second form leaves those to the dialog.
        if (!dialogChanged || syncDs)
            CheckPinRestrictions(eFidUserPin, newPin, newLen);
        if (!dialogChanged) {
            m_cardAPI->ChangePIN(user, newPin, newLen, false, nullptr, 0, nullptr, 0);
            if (m_loginUser == kLoginUser) {
                WipeCredential(eCredUserTicket);
                KeepCredential(eCredUserPin, newPin, newLen);
            }
        } else {
            // The dialog changed the PIN itself and hands back the card's
            // tickets encrypted under the token's key.
            struct Enc {
                unsigned char* data;
                unsigned int len;
                ECredential slot;
            } tickets[2] = {{record->encTicket1, record->encTicket1Len, eCredDialogTicket},
                            {record->encTicket2, record->encTicket2Len, eCredBioTicket}};
            for (unsigned i = 0; i < 2; ++i) {
                if (i == 1 && tickets[i].len == 0)
                    break;
                WipedBytes plain(tickets[i].data, tickets[i].data + std::min<unsigned long>(tickets[i].len, kMaxEncryptedTicket));
                unsigned long plainLen = plain.size();
                bool ok = m_rsa != nullptr && tickets[i].len <= kMaxEncryptedTicket && plainLen != 0;
                if (ok) {
                    try {
                        m_rsa->Decrypt(plain.data(), &plainLen);
                    } catch (const ckExcept&) {
                        ok = false;
                    }
                }
                if (!ok || plainLen != kTicketSize) {
                    WipeCredential(eCredBioTicket);
                    WipeCredential(eCredDialogTicket);
                    throw ckeGeneralError();
                }
                KeepCredential(tickets[i].slot, plain.data(), kTicketSize);
            }
        }
        if (syncDs && !dialogChanged && IsDSSupported() && OSServices::GetDSSynchOption() == 1) {
            sm.On();  // the signature PIN travels wrapped on every card
            try {
                SynchroniseDsPin(eFidDsPin, oldPin, oldLen, newPin, newLen, true);
            } catch (...) {
                synchFailed = true;
            }
        }
        sm.Off();
        FinishUserPinChange(newPin, newLen, true);
    } catch (...) {
        try {
            m_cardAPI->InvalidatePIN(CKU_USER);
        } catch (...) {
        }
        throw;
    }
    m_cardAPI->InvalidatePIN(CKU_USER);
    if (synchFailed)
        throw ckeQorSynchPinChangeFailed();
}

void CBaseToken::FinishUserPinChange(const unsigned char* newPin, unsigned long newLen, bool recordHistory)
{
    // The card's PIN has changed already: the rest of the bookkeeping is
    // done whatever happens to the must-change state, and a state the card
    // would not let the user clear (a card laid out when only the security
    // officer could write it) is reported at the end. A start date that
    // cannot be written leaves only the validity count where it was.
    std::exception_ptr stateRefused;
    try {
        m_database.SetUserPINAsChanged();
        m_userMustChange = false;
    } catch (const ckExcept&) {
        stateRefused = std::current_exception();
    }
    try {
        m_database.SetUserPINStartDate();
    } catch (const ckExcept&) {
    }
    if (recordHistory) {
        unsigned char digest[SHA1::kDigestLength];
        SHA1::ComputeDigest(newPin, newLen, digest);
        try {
            m_cardAPI->AppendRecord(Role(*this, eFidPinHistory), sizeof digest, digest, true);
        } catch (...) {
            WipeBytes(digest, sizeof digest);
            throw;
        }
        WipeBytes(digest, sizeof digest);
    }
    unsigned char freshness = m_pinFreshnessAtLogin;
    if (m_loginUser != kLoginUser) {
        for (ECredential c : {eCredUserPin, eCredUserTicket, eCredBioTicket, eCredDialogTicket})
            WipeCredential(c);
        ReadPinFreshness(freshness);
    }
    AdvancePinFreshness(freshness);
    m_pinFreshnessAtLogin = freshness;
    if (stateRefused)
        std::rethrow_exception(stateRefused);
}

void CBaseToken::SetPIN2(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin, unsigned long newLen,
                         unsigned char kind)
{
    if (kind != 1 && kind != 3 && kind != 4)
        throw ckeUserTypeInvalid();
    CheckForTokenAccessibility();
    EndPendingChallenge();
    if ((oldPin == nullptr && oldLen != 0) || (newPin == nullptr && newLen != 0))
        throw ckeArgumentsBad();
    if (newPin != nullptr && newLen > kMaxNewPin)
        throw ckePinLenRange();
    if (kind == 3) {
        BeginTransaction(nullptr, true, false);
        try {
            IBaseCardAPI::CSecureMessaging sm(*m_cardAPI);
            unsigned char tries = 0;
            m_cardAPI->GetDSPINRemainingAttempts(tries);
            if (tries == 0)
                throw ckePinLocked();
        } catch (...) {
            EndTransaction(nullptr, true);
            throw;
        }
        EndTransaction(nullptr, true);
    }
    qorInitPINData record;
    RecordWiper wiper{record};
    const bool missing = oldPin == nullptr || newPin == nullptr;
    if (missing) {
        FillPinChangeRecord(record, oldPin, oldLen, false);
        record.result = 0;
        record.pinKind = kind;
        qorSetPIN(record);
        TakeDialogPins(record, oldPin, oldLen, newPin, newLen);
    }
    if (kind == 1 && record.verificationType > 1)
        throw ckeFunctionFailed();
    BeginTransaction(nullptr, true, false);
    try {
        // The signature application's PIN and PUK are changed wrapped on
        // every card; the user PIN's change opens its own scope.
        SmScope sm(*m_cardAPI);
        sm.On();
        if (kind == 3) {
            SynchroniseDsPin(eFidDsPin, oldPin, oldLen, newPin, newLen, true);
        } else if (kind == 4) {
            SynchroniseDsPin(eFidDsPuk, oldPin, oldLen, newPin, newLen, false);
        } else {
            sm.Off();
            ChangeUserPin(oldPin, oldLen, newPin, newLen, missing ? &record : nullptr, false);
        }
    } catch (...) {
        EndTransaction(nullptr, true);
        throw;
    }
    EndTransaction(nullptr, true);
}
