// User login in two calls around the PIN dialog: PreLogin refuses a login
// that cannot be and fills in what the dialog shows; LoginAsUser proves the
// user to the card, keeps the PIN or tickets for the transactions to come
// and records who is logged in. The ...2 forms serve C_Login2.
//
// A login leaves nothing verified on the card: its own transaction clears
// the user's state before it ends, on success and on failure.
#include <cstring>

#include "crypto/CryptoRSA.h"
#include "platform/OSServices.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/LoginRecord.h"
#include "token/LoginSteps.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"

using Steps = CLoginSteps;

namespace {

// Method codes shared by the card's verification type and the record. UsesPin and UsesFinger treat
// 5 as needing both PIN and finger; 4 counts as neither and is narrowed before a login.
constexpr unsigned char kPinMethod = 1;
constexpr unsigned char kFingerMethod = 3;
constexpr unsigned char kEitherMethod = 4;
constexpr unsigned char kBothMethods = 5;

// True for finger-only (3) and combined (5); 4 is not included, so callers narrow it first.
bool UsesFinger(unsigned long method)
{
    return method == kFingerMethod || method == kBothMethods;
}

bool UsesPin(unsigned long method)
{
    return method == kPinMethod || method == kBothMethods;
}

// Card verification type 4 narrowed by what is blocked and what the user
// prefers.
unsigned int NarrowEither(bool pinBlocked, bool fingerBlocked, unsigned char preference)
{
    // A blocked finger leaves only the PIN. With fingerBlocked and preference 1 the result is 1;
    // with preference 3, or with the PIN blocked too, the login is refused.
    if (fingerBlocked) {
        if (preference == kFingerMethod || pinBlocked)
            throw ckePinLocked();
        return kPinMethod;
    }
    // The mirror case: a blocked PIN leaves the finger unless the user prefers the PIN.
    if (pinBlocked) {
        if (preference == kPinMethod)
            throw ckePinLocked();
        return kFingerMethod;
    }
    // Neither is blocked, so the preference passes through unchanged.
    return preference;
}

// Whether the card's verification type can still be satisfied. Type 5 fails if either method is
// blocked, type 4 only if both are, and unknown types never fail.
bool Locked(unsigned char type, bool pinBlocked, bool fingerBlocked)
{
    switch (type) {
    case kPinMethod: return pinBlocked;
    case kFingerMethod: return fingerBlocked;
    case kBothMethods: return pinBlocked || fingerBlocked;
    case kEitherMethod: return pinBlocked && fingerBlocked;
    default: return false;
    }
}

}  // namespace

// ---- shared by the two forms ----------------------------------------------------

class CLoginSteps::UserLogin {
public:
    // Built as a temporary for a single Prepare or Login call made under the token's lock; second
    // selects the C_Login2 rules.
    UserLogin(CBaseToken& token, CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record,
               bool second)
        : t(token), type(type), pin(pin), len(len), record(record), second(second)
    {
    }

    void Prepare(bool& showDialog);
    void Login();

private:
    void PrepareRecord();
    void PrepareUser();
    void PrepareSignature();
    void KeepSignaturePin();
    void VerifyFinger();
    void VerifyPin();
    void Finish();
    // A PIN the caller gave, on a card that verifies PINs alone: its
    // verification answers for its tries, which are not asked beforehand.
    bool PinAskedInVerification() const
    {
        return type == CKU_USER && pin != nullptr && t.m_cardVerificationType == kPinMethod;
    }

    CBaseToken& t;
    CK_USER_TYPE type;
    unsigned char* pin;
    unsigned long len;
    // The dialog's record: Prepare fills it and Login reads it back.
    qorVerifyData& record;
    bool second;
    // The method Login verifies with. It stays PIN (1) when the caller gave a PIN; otherwise Login
    // takes it from the record.
    unsigned long method = kPinMethod;
};

void CLoginSteps::UserLogin::Prepare(bool& showDialog)
{
    showDialog = true;
    // Only CKU_SO, CKU_USER and CKU_CONTEXT_SPECIFIC are accepted, and the second form also
    // refuses a context-specific login.
    if (type > CKU_CONTEXT_SPECIFIC || (second && type == CKU_CONTEXT_SPECIFIC))
        throw ckeArgumentsBad();
    // A context-specific login skips the check that nobody else is logged in.
    if (type != CKU_CONTEXT_SPECIFIC)
        Steps::CheckNobodyElse(t, type, second);
    // A security officer login is refused while any read-only session exists; the first form also
    // resets the challenge-response flag.
    if (type == CKU_SO) {
        if (!second)
            t.m_soChallengeResponse = false;
        if (Steps::AnyReadOnlySession(t))
            throw ckeSessionReadOnlyExists();
    }
    if (type == CKU_USER && second) {
        record.dsPinKnown = 0;
        record.dsVerificationPolicy = static_cast<unsigned char>(OSServices::GetDSVerificationPolicy());
    }
    if (type == CKU_USER)
        Steps::RequireUserPinInitialized(t);
    PrepareRecord();
    if (type == CKU_USER)
        PrepareUser();
    // The second form stops here, before the finger-enrollment check and the signature
    // preparation.
    if (second)
        return;
    // A finger method with no nonzero entry in enrolledFingers has nothing to verify against, so
    // it is reported as an uninitialized user PIN.
    if (UsesFinger(record.verificationType)) {
        bool any = false;
        for (unsigned char f : record.enrolledFingers)
            any = any || f != 0;
        if (!any)
            throw ckeUserPinNotInitialized();
    }
    if (type == CKU_CONTEXT_SPECIFIC)
        PrepareSignature();
}

// Fills what every dialog shows: the card handles, the token's RSA public key, its label and the
// reader name.
void CLoginSteps::UserLogin::PrepareRecord()
{
    record.cardHandle = static_cast<long>(t.GetPCSCCardHandle());
    record.cardContext = static_cast<long>(t.GetPCSCCardContext());
    LoginRecord::PutPublicKey(t.m_rsa, record);
    LoginRecord::PutLabel(t.m_tokenInfo.label, record);
    LoginRecord::PutReaderName(t.m_slot.ReaderName(), record);
}

void CLoginSteps::UserLogin::PrepareUser()
{
    record.dsPinKnown = 0;
    record.dsVerificationPolicy = static_cast<unsigned char>(OSServices::GetDSVerificationPolicy());
    // With a caller PIN on a PIN-only card nothing more is read: no tries, no lifetime and no
    // fingers.
    if (PinAskedInVerification())
        return;
    // tries[0] holds the PIN's remaining tries and tries[1] the finger's; zero means blocked.
    unsigned char tries[2] = {};
    unsigned char preference = t.m_cardVerificationType;
    {
        Steps::CardTransaction transaction(t);
        t.m_loginLifetime = t.m_database.GetUnsignedInt(CDataBase::TagTicketLifetime, true);
        t.m_cardAPI->GetUserPINRemainingAttempts(tries, sizeof tries);
        // Dialog data is gathered only when the caller gave no PIN.
        if (pin == nullptr) {
            // Only the either-or type consults the user's preference.
            if (t.m_cardVerificationType == kEitherMethod)
                preference = t.GetCardVerificationType(false);
            if (t.m_cardVerificationType != kPinMethod) {
                bool enrolled[kQorFingerCount] = {};
                t.m_cardAPI->GetFinger(enrolled);
                for (int i = 0; i < kQorFingerCount; ++i) {
                    record.enrolledFingers[i] = enrolled[i] ? 1 : 0;
                    // Each enrolled finger passes the full buffer size as its in/out length, and
                    // the card reduces it to what it wrote. A finger that is not enrolled keeps
                    // length 0 and no data.
                    unsigned int length = enrolled[i] ? static_cast<unsigned int>(kQorFingerDataSize) : 0;
                    if (enrolled[i])
                        t.m_cardAPI->GetBiometricKeyPublicData(static_cast<unsigned char>(i + 1), record.fingerData[i],
                                                               &length);
                    record.fingerDataLen[i] = length;
                }
                record.defaultFinger = t.m_database.GetDefaultFinger();
            }
            // The cached bio ticket is checked only when logins carry no lifetime and the shared
            // memory's time has not run out, and the check holds the segment's own lock.
            if (t.m_loginLifetime == 0 && !t.SharedMemoryTimeElapsed(true)) {
                ISharedMemory& segment = t.m_slot.SharedMemory();
                CLocker hold(segment);
                record.bioTicketCached = segment.GetBioTicketLen() != 0 ? 1 : 0;
            }
        }
        transaction.End();
    }
    // The lock check runs after the transaction ends, for caller and dialog logins alike.
    const bool pinBlocked = tries[0] == 0, fingerBlocked = tries[1] == 0;
    if (Locked(t.m_cardVerificationType, pinBlocked, fingerBlocked))
        throw ckePinLocked();
    // A caller PIN needs no dialog fields, so the method and slot stay as they were.
    if (pin != nullptr)
        return;
    record.adminPinRequest = 0;
    // Type 4 is narrowed to one method from what is blocked and the user's preference; any other
    // type is passed on unchanged.
    record.verificationType = t.m_cardVerificationType == kEitherMethod
                                  ? NarrowEither(pinBlocked, fingerBlocked, preference)
                                  : t.m_cardVerificationType;
    record.slotId = static_cast<unsigned int>(t.m_slot.Id());
}

void CLoginSteps::UserLogin::PrepareSignature()
{
    {
        // The signature PIN's lock state is read in its own transaction, before any signature
        // field of the record is set.
        Steps::CardTransaction transaction(t);
        if (t.IsDsPINLocked())
            throw ckeQorDSPinIsLocked();
        transaction.End();
    }
    const unsigned long policy = OSServices::GetDSVerificationPolicy();
    record.verificationType = kPinMethod;
    record.dsFlag = t.m_signingCounter != 0 ? 1 : 0;
    record.slotId = static_cast<unsigned int>(t.m_slot.Id());
    record.pinKind = 3;
    // Policy 0 drops any kept signature PIN and ticket before dsPinKnown is derived from what is
    // still held.
    if (policy == 0)
        Steps::EmptySignatureCredentials(t);
    // dsPinKnown is 1 when a signature PIN or ticket is held; KeepSignaturePin then accepts a
    // dialog that typed no PIN.
    record.dsPinKnown = (Steps::Held(t, CBaseToken::eCredSignaturePin) ||
                         Steps::Held(t, CBaseToken::eCredSignatureTicket))
                            ? 1
                            : 0;
    record.dsVerificationPolicy = static_cast<unsigned char>(policy);
    t.m_signatureDialogOpened = true;
}

// ---- the login itself -------------------------------------------------------------

void CLoginSteps::UserLogin::Login()
{
    // The user type is never the security officer's here: that login has
    // its own path, and taking it here would verify the wrong PIN.
    if (type == CKU_SO)
        throw ckeUserTypeInvalid();
    // Only CKU_USER passes in both forms; CKU_CONTEXT_SPECIFIC passes only in the first.
    if (type != CKU_USER && (second || type != CKU_CONTEXT_SPECIFIC))
        throw ckeArgumentsBad();
    if (type != CKU_CONTEXT_SPECIFIC)
        Steps::CheckNobodyElse(t, type, second);
    if (type == CKU_USER)
        Steps::RequireUserPinInitialized(t);
    // A PIN the dialog typed longer than the token keeps is refused before
    // the card hears of it.
    if (pin == nullptr && !record.dialogVerified && record.pinLen > Steps::kMaxKept)
        throw ckePinLenRange();
    // A context-specific login keeps the signature PIN and returns without the PIN or finger
    // verification below.
    if (type == CKU_CONTEXT_SPECIFIC) {
        KeepSignaturePin();
        return;
    }
    if (pin == nullptr) {
        method = record.verificationType;
        // A record without a method (no dialog ran) asks for the PIN.
        if (method == 0 || method == 2 || method == kEitherMethod || method > kBothMethods)
            method = kPinMethod;
    }
    // A combined method verifies the finger first, then the PIN. VerifyPin also runs for
    // finger-only logins, where it skips the PIN check but still sets up the logged-in state.
    try {
        if (UsesFinger(method))
            VerifyFinger();
        VerifyPin();
    } catch (...) {
        // On any failure a finger login in the first form is reported as failed, and a dialog
        // record is cleaned before the exception goes on.
        if (UsesFinger(method) && !second)
            OSServices::reportReg(false);
        if (pin == nullptr)
            qorLoginCleanup(record);
        throw;
    }
}

void CLoginSteps::UserLogin::KeepSignaturePin()
{
    // One transaction covers keeping the PIN and reading its freshness; End is reached only on
    // success.
    Steps::CardTransaction transaction(t);
    try {
        // A dialog login needs either a typed PIN or a signature credential that is already held.
        if (pin == nullptr && record.pinLen == 0 && !record.dsPinKnown)
            throw ckeFunctionFailed();
        // A caller PIN always replaces the kept one. A dialog PIN replaces it only when none was
        // known, and the signature ticket is emptied either way.
        if (pin != nullptr)
            Steps::Keep(t, CBaseToken::eCredSignaturePin, pin, len);
        else if (!record.dsPinKnown)
            Steps::Keep(t, CBaseToken::eCredSignaturePin, record.pin, record.pinLen);
        Steps::Empty(t, CBaseToken::eCredSignatureTicket);
        t.ReadPinFreshness(t.m_dsPinFreshness);
        transaction.End();
    } catch (const ckExcept& e) {
        // On a token error the signature credentials are dropped and the pending signature is
        // finished, with any failure of that ignored. A locked PIN is then reported as the
        // signature PIN's lock.
        Steps::EmptySignatureCredentials(t);
        try {
            t.SignFinish();
        } catch (...) {
        }
        if (e.code() == CKR_PIN_LOCKED)
            throw ckeQorDSPinIsLocked();
        throw;
    } catch (...) {
        // Other exceptions only drop the signature credentials.
        Steps::EmptySignatureCredentials(t);
        throw;
    }
}

void CLoginSteps::UserLogin::VerifyFinger()
{
    // The card callback's answer is read from record.bioStatusWord. 0x6983 means locked; 0x6985,
    // 0x6300 and 0x63C0 to 0x63CF mean incorrect; anything other than 0x9000 is a failure.
    myQorCardVerify(record, t.CardTypeForInitPINData());
    const unsigned int sw = record.bioStatusWord;
    if (sw == 0x6983)
        throw ckePinLocked();
    if (sw == 0x6985 || sw == 0x6300 || (sw >= 0x63C0 && sw <= 0x63CF))
        throw ckePinIncorrect();
    if (sw != 0x9000)
        throw ckeFunctionFailed();
    // The plain ticket exists only in this buffer until it is kept, then it is wiped. A failed
    // decryption empties any bio ticket held before.
    unsigned char ticket[LoginRecord::kTicketSize];
    try {
        LoginRecord::DecryptTicket(t.m_rsa, record.encBioTicket, record.encBioTicketLen, ticket);
    } catch (...) {
        Steps::Empty(t, CBaseToken::eCredBioTicket);
        throw;
    }
    Steps::Keep(t, CBaseToken::eCredBioTicket, ticket, sizeof ticket);
    WipeBytes(ticket);
    // The finger the dialog ended on is stored as the default, in a separate transaction after the
    // ticket is kept.
    Steps::CardTransaction transaction(t);
    t.m_database.SetDefaultFinger(record.defaultFinger);
    transaction.End();
}

void CLoginSteps::UserLogin::VerifyPin()
{
    // Read before anything changes, so the second form can tell whether this login is the first.
    const bool wasNobody = t.m_loginUser == IToken::kLoginNobody;
    // A PIN given here is not preceded by a look at its tries: the VERIFY
    // answers for them (blocked, or wrong with the tries left).
    Steps::CardTransaction transaction(t);
    IFID* object = t.GetFileIdObject(CBaseToken::eFidUserPin, false);
    try {
        // Without the user PIN file object there is nothing to verify against.
        if (object == nullptr)
            throw ckeGeneralError();
        if (UsesPin(method)) {
            // A caller PIN, or a dialog PIN the dialog did not verify itself, goes to the card.
            // The user ticket is emptied first, and the PIN is kept only after the card accepts
            // it.
            if (pin != nullptr || !record.dialogVerified) {
                const unsigned char* value = pin != nullptr ? pin : record.pin;
                const unsigned long length = pin != nullptr ? len : record.pinLen;
                if (pin == nullptr && length == 0)
                    throw ckeFunctionFailed();
                Steps::Empty(t, CBaseToken::eCredUserTicket);
                t.m_cardAPI->SecureVerifyPIN(*object, value, length);
                Steps::Keep(t, CBaseToken::eCredUserPin, value, length);
            } else {
                // A dialog that verified the PIN supplies an encrypted ticket instead. It is
                // decrypted, kept as the dialog ticket and presented from the kept copy; a failed
                // decryption empties both the bio and dialog tickets.
                unsigned char ticket[LoginRecord::kTicketSize];
                try {
                    LoginRecord::DecryptTicket(t.m_rsa, record.encPinTicket, record.encPinTicketLen, ticket);
                } catch (...) {
                    Steps::Empty(t, CBaseToken::eCredBioTicket);
                    Steps::Empty(t, CBaseToken::eCredDialogTicket);
                    throw;
                }
                Steps::Keep(t, CBaseToken::eCredDialogTicket, ticket, sizeof ticket);
                WipeBytes(ticket);
                t.m_cardAPI->VerifyTicket(*object, t.m_credentials[CBaseToken::eCredDialogTicket],
                                          LoginRecord::kTicketSize);
            }
        }
        // Runs for every method, finger-only included: the lifetime starts, and the PIN's
        // freshness and expiry are read.
        Steps::StartLifetime(t);
        t.ReadPinFreshness(t.m_pinFreshnessAtLogin);
        t.m_userPinExpired = t.m_database.UserPINHasExpired(t.m_cardVerificationType);
        // KeepImagesAtLogin runs only for PIN logins with an unexpired PIN, and m_loginVerifying
        // is raised only around that call.
        if (UsesPin(method) && !t.m_userPinExpired) {
            t.m_loginVerifying = true;
            t.KeepImagesAtLogin();
            t.m_loginVerifying = false;
        }
        // With signature support, synch option 1 and a nonzero policy, any login other than
        // finger-only copies the kept user PIN to the signature PIN and drops the signature
        // ticket.
        if (t.IsDSSupported() && OSServices::GetDSSynchOption() == 1 && method != kFingerMethod &&
            OSServices::GetDSVerificationPolicy() != 0) {
            Steps::Keep(t, CBaseToken::eCredSignaturePin, t.m_credentials[CBaseToken::eCredUserPin],
                        t.m_credentialLengths[CBaseToken::eCredUserPin]);
            Steps::Empty(t, CBaseToken::eCredSignatureTicket);
            t.ReadPinFreshness(t.m_dsPinFreshness);
        }
        // The card's verification is revoked while the transaction is still open; what the login
        // keeps is only the PIN or ticket held above.
        t.m_cardAPI->InvalidatePIN(CKU_USER);
        transaction.End();
    } catch (...) {
        // Whatever the card verified goes with the transaction, and so does
        // everything kept of this user.
        t.m_loginUser = IToken::kLoginNobody;
        t.m_loginVerifying = false;
        t.DropImagesFromLogin();
        Steps::EmptyUserCredentials(t);
        Steps::ClearUserOnCard(t);
        throw;
    }
    // Success is reported only after the transaction ends, and only for finger logins in the first
    // form.
    if (UsesFinger(method) && !second)
        OSServices::reportReg(true);
    // The first form always moves sessions to user states; the second form does so only when
    // nobody was logged in before.
    if (!second || wasNobody)
        Steps::SetSessionStates(t, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS);
    t.m_loginUser = IToken::kLoginUser;
    // Only the first form clears the challenge-response flag.
    if (!second)
        t.m_soChallengeResponse = false;
}

// ---- the token's operations ---------------------------------------------------------

namespace {

void Prepare(CBaseToken& t, CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record,
             bool& showDialog, bool second)
{
    // Accessibility is checked before the token lock is taken.
    t.CheckForTokenAccessibility();
    CLocker hold(t);
    CLoginSteps::UserLogin(t, type, pin, len, record, second).Prepare(showDialog);
}

// After a dialog that asked for it, the PIN change runs once the login
// stands; its failure is the dialog's to show and leaves the login as it is.
void ChangeIfAsked(CBaseToken& t, unsigned char* pin, unsigned long len, qorVerifyData& record)
{
    // Runs only when the dialog asked for a change. SetPIN gets the caller's PIN if one was given,
    // otherwise the dialog's.
    if (record.result != kQorDialogOkChangePin)
        return;
    try {
        if (pin != nullptr)
            t.SetPIN(pin, len, nullptr, 0);
        else
            t.SetPIN(record.pin, record.pinLen, nullptr, 0);
    } catch (...) {
        // A failed change goes to the dialog's error report and is not rethrown, so the login
        // stands.
        qorSetPinError();
    }
}

}  // namespace

void CBaseToken::PreLogin(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record,
                          bool& showDialog)
{
    Prepare(*this, type, pin, len, record, showDialog, false);
}

void CBaseToken::PreLogin2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record,
                           bool& showDialog)
{
    Prepare(*this, type, pin, len, record, showDialog, true);
}

void CBaseToken::LoginAsUser(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record)
{
    CheckForTokenAccessibility();
    {
        CLocker hold(*this);
        // The lock covers only the login; any PIN change runs after it is released.
        CLoginSteps::UserLogin(*this, type, pin, len, record, false).Login();
    }
    // The first form offers the change only to CKU_USER, because context-specific logins also pass
    // through here.
    if (type == CKU_USER)
        ChangeIfAsked(*this, pin, len, record);
}

void CBaseToken::LoginAsUser2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record)
{
    CheckForTokenAccessibility();
    {
        CLocker hold(*this);
        CLoginSteps::UserLogin(*this, type, pin, len, record, true).Login();
    }
    // No type check is needed here: in the second form, Login admits only CKU_USER.
    ChangeIfAsked(*this, pin, len, record);
}
