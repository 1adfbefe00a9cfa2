// User-PIN initialisation and unblocking by the security officer, with the
// re-enrolment of fingers on a fingerprint card, the PIN-initialisation
// dialog, and the dialog that collects a new SO PIN for token
// initialisation.
#include "token/LoginRecord.h"
#include "token/BaseToken.h"

#include <algorithm>
#include <cstring>

#include "platform/OSServices.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/api/ISlot.h"
#include "token/api/TokenTransaction.h"

namespace {

// The code treats 1 as a PIN-only card, 3 as a finger-only card and 4 as a card with both a PIN
// and a finger reference. These values are compared with GetCardVerificationType's result and
// passed as the dialog's verificationType.
constexpr unsigned char kTypePin = 1;
constexpr unsigned char kTypeFinger = 3;
constexpr unsigned char kTypeEither = 4;
constexpr const char kMatcherName[] = "Precise BioMatch 3.0";

// Local secrets wiped on every way out.
template <size_t N>
struct WipedArray {
    // The bytes start zeroed, so a dialog that writes fewer bytes leaves the rest at zero. The
    // destructor wipes all N bytes, on an exception too.
    unsigned char bytes[N] = {};
    ~WipedArray() { WipeBytes(bytes, N); }
};

// The record carries PINs and finger data between the dialogs and InitPINInternal. Clearing it in
// a destructor covers every return and every throw out of InitPINImpl.
struct InitRecordWiper {
    qorInitPINData& record;
    ~InitRecordWiper() { record.Clear(); }
};

}  // namespace

// The unnamed bool is ignored. On success the chosen outputs are filled from the dialog's record.
// Any dialog result other than OK becomes an exception, so callers see either filled outputs or a
// throw.
void CBaseToken::InitPINGui(unsigned char* pin, unsigned long len, bool enrolled[10], unsigned char dialogFlag,
                            unsigned char verificationType, qorInitPINData& record, bool,
                            unsigned char* pinOut, unsigned long* pinOutLen, unsigned char* algorithm,
                            unsigned long* algorithmLen, unsigned char* buffer1, unsigned long* buffer1Len,
                            unsigned char* buffer2, unsigned long* buffer2Len, unsigned char* defaultFinger,
                            unsigned char maxFingers)
{
    CheckForTokenAccessibility();
    // With a caller-supplied PIN the dialog runs only when dialogFlag is 1. Otherwise nothing is
    // collected and the output lengths report zero.
    if (pin != nullptr && dialogFlag != 1) {
        if (pinOutLen != nullptr)
            *pinOutLen = 0;
        if (buffer1Len != nullptr)
            *buffer1Len = 0;
        return;
    }
    // The same record is reused for the PIN step and for each finger round. Clearing it drops the
    // previous dialog's answers before this one fills it.
    record.Clear();
    record.cardType = CardTypeForInitPINData();
    // Only finger dialogs need the matcher's image quality and precision. These are read under a
    // token transaction that is ended quietly if the read throws.
    if (verificationType != kTypePin) {
        BeginTokenTransaction(false, true);
        try {
            std::uint32_t precision = 0;
            m_database.GetPreciseParams(record.imageQuality, precision);
            record.matcherParameter = precision;
        } catch (...) {
            EndQuietly(false);
            throw;
        }
        EndTokenTransaction(false);
    }
    record.cardHandle = static_cast<long>(GetPCSCCardHandle());
    record.cardContext = static_cast<long>(GetPCSCCardContext());
    LoginRecord::CopyReaderName(m_slot.ReaderName(), record.readerName, sizeof record.readerName);
    std::memcpy(record.tokenLabel, m_tokenInfo.label, sizeof record.tokenLabel);
    record.tokenLabelLen = 32;
    record.adminPinRequest = 0;
    record.verificationType = verificationType;
    record.maxFingers = maxFingers;
    for (int i = 0; i < kQorFingerCount; ++i)
        record.fingers[i] = enrolled != nullptr && enrolled[i] ? 1 : 0;
    record.slotId = static_cast<unsigned int>(m_slot.Id());
    // The result is preset to pending. If the dialog leaves it untouched, the switch sends it to
    // the default branch, and that counts as failure.
    record.result = kQorDialogPending;
    qorInitPIN(record);
    switch (record.result) {
    case kQorDialogOk:
        break;
    case kQorDialogCancelled:
        throw ckeFunctionCancelled();
    case kQorDialogDeviceRemoved:
        throw ckeDeviceRemoved();
    default:
        throw ckeFunctionFailed();
    }
    // The two template buffers have no source in the record: nothing is
    // handed on in them.
    if (buffer1Len != nullptr)
        *buffer1Len = 0;
    if (buffer2Len != nullptr)
        *buffer2Len = 0;
    if (verificationType == kTypePin) {
        if (algorithmLen != nullptr)
            *algorithmLen = 0;
    } else {
        // The name is copied without its terminating null, and only when the caller's room is
        // large enough. EnrolFingers offers 32 bytes of room in a 33-byte zeroed buffer, so the
        // copied name stays null-terminated there.
        const unsigned long nameLen = sizeof kMatcherName - 1;
        if (algorithm != nullptr && algorithmLen != nullptr && *algorithmLen >= nameLen) {
            std::memcpy(algorithm, kMatcherName, nameLen);
            *algorithmLen = nameLen;
        } else if (algorithmLen != nullptr) {
            *algorithmLen = 0;
        }
        // This picks the lowest-numbered finger the dialog marked. If none is marked, the caller's
        // value is left as it was; EnrolFingers passes 6.
        if (defaultFinger != nullptr) {
            for (unsigned char i = 0; i < kQorFingerCount; ++i) {
                if (record.fingers[i] != 0) {
                    *defaultFinger = i;
                    break;
                }
            }
        }
    }
    if (pinOutLen == nullptr)
        return;
    // A finger-only dialog collects no PIN, so the PIN output is reported empty.
    if (verificationType == kTypeFinger) {
        *pinOutLen = 0;
        return;
    }
    // What the dialog says it collected must fit where it goes.
    if (record.newPinLen > sizeof record.newPin || record.newPinLen > *pinOutLen || pinOut == nullptr)
        throw ckePinLenRange();
    // *pinOutLen comes in as the room in pinOut and goes out as the bytes copied. InitPINImpl
    // passes 64, so a 70-byte answer throws rather than overflowing the buffer.
    std::memcpy(pinOut, record.newPin, record.newPinLen);
    *pinOutLen = record.newPinLen;
}

// One transaction reads the card's state. The code then decides which references to set, writes
// the PIN and/or fingers, and finally applies the unblock rule when the PIN was blocked.
void CBaseToken::InitPINImpl(unsigned char* pin, unsigned long len, bool canBeUnblocked, unsigned char dialogFlag,
                             bool finalFlag)
{
    CheckForTokenAccessibility();
    EndPendingChallenge();
    if (pin == nullptr && len != 0)
        throw ckeArgumentsBad();
    if (pin != nullptr && len > kCredentialSize)
        throw ckePinLenRange();
    qorInitPINData record;
    InitRecordWiper wiper{record};
    record.cardType = CardTypeForInitPINData();

    // tries[0] is read as the PIN's remaining tries and tries[1] as the finger reference's.
    unsigned char tries[2] = {};
    unsigned char maxFingers = 1;
    unsigned char type = kTypePin;
    bool pinBlocked = false, bioBlocked = false, dsBlocked = false;
    BeginTransaction(nullptr, true, true);
    try {
        m_cardAPI->GetUserPINRemainingAttempts(tries, 2);
        maxFingers = m_database.GetMaxBioFingers();
        type = GetCardVerificationType(false);
        // A zero PIN count is ignored on a finger-only card, and a zero finger count on a PIN-only
        // card. For example, tries {0,2} on a type-3 card leaves both flags false.
        pinBlocked = (tries[0] == 0 && type != kTypeFinger) || PinIsLockedSpecificCard();
        bioBlocked = tries[1] == 0 && type != kTypePin;
        // The signature PIN is checked only when neither user reference is blocked and
        // synchronisation is on. The secured variant is used when PINs travel wrapped.
        if (!pinBlocked && !bioBlocked && IsDSSupported() && OSServices::GetDSSynchOption() == 1) {
            unsigned char dsTries = 1;
            if (PinsAreProtectedBySM())
                m_cardAPI->GetDSPINRemainingAttemptsSecured(dsTries);
            else
                m_cardAPI->GetDSPINRemainingAttempts(dsTries);
            dsBlocked = dsTries == 0;
        }
    } catch (...) {
        EndTransaction(nullptr, true);
        throw;
    }
    EndTransaction(nullptr, true);

    bool askPin = false, askBio = false;
    // These choices apply only when no PIN was passed. For example, a type-4 card with a blocked
    // PIN, working fingers and canBeUnblocked becomes PIN-only, so the fingers are left alone. An
    // initialised PIN-only card with nothing blocked throws ArgumentsBad.
    if (pin == nullptr) {
        if (pinBlocked || dsBlocked) {
            askPin = true;
            if (!bioBlocked && canBeUnblocked)
                type = kTypePin;
        } else if (bioBlocked) {
            type = kTypeFinger;
        } else {
            if (m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) {
                if (type == kTypePin)
                    throw ckeArgumentsBad();
                type = kTypeFinger;
            } else {
                // A first initialisation without a PIN: the dialog asks.
                askPin = true;
            }
            askBio = true;
        }
        // Here the PIN is blocked and may not be unblocked. Fingers are captured instead, and
        // skipPin below also skips the PIN, so only fingers are set.
        if (type == kTypeEither && !bioBlocked && pinBlocked && !canBeUnblocked)
            askBio = true;
    }

    bool enrolled[kQorFingerCount] = {};
    const bool skipPin = type == kTypeFinger || (pinBlocked && type == kTypeEither && !canBeUnblocked);
    if (!skipPin) {
        WipedArray<64> collected;
        unsigned long collectedLen = sizeof collected.bytes;
        const unsigned char* value = pin;
        unsigned long valueLen = len;
        // The PIN dialog runs only with no caller PIN and either askPin or a nonzero dialogFlag.
        // Otherwise value stays null and the next check throws.
        if (pin == nullptr && (askPin || dialogFlag != 0)) {
            InitPINGui(nullptr, 0, enrolled, dialogFlag, kTypePin, record, false, collected.bytes, &collectedLen,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, maxFingers);
            value = collected.bytes;
            valueLen = collectedLen;
        }
        if (value == nullptr || valueLen == 0)
            throw ckeArgumentsBad();
        if (valueLen > kCredentialSize)
            throw ckePinLenRange();
        InitPINInternal(const_cast<unsigned char*>(value), valueLen, kTypePin, record, enrolled, finalFlag);
    }

    // A false return means no finger was captured and nothing was blocked. The dialog state has
    // then been cleaned up, and the unblock rule is not applied.
    if (type != kTypePin && !EnrolFingers(record, enrolled, maxFingers, askBio || dialogFlag != 0, bioBlocked,
                                          dialogFlag, finalFlag))
        return;

    // The unblock rule runs in its own transaction, only after every reference has been written.
    if (pinBlocked) {
        BeginTransaction(nullptr, true, true);
        try {
            ApplyUnblockRule();
        } catch (...) {
            EndTransaction(nullptr, true);
            throw;
        }
        EndTransaction(nullptr, true);
    }
}

bool CBaseToken::EnrolFingers(qorInitPINData& record, bool enrolled[10], unsigned char maxFingers, bool capture,
                              bool bioBlocked, unsigned char dialogFlag, bool finalFlag)
{
    // At most one round per finger the card takes, and one round when
    // nothing is captured here (an unblock of the reference alone).
    const unsigned rounds = std::min<unsigned>(std::max<unsigned>(maxFingers, 1), kQorFingerCount);
    // count is the number of fingers enrolled so far. Without capture, the loop ends after one
    // InitPINInternal through the break below.
    unsigned count = 0;
    for (unsigned round = 0; round < rounds && count < maxFingers; ++round) {
        unsigned char algorithm[33] = {};
        unsigned long algorithmLen = 32;
        unsigned char defaultFinger = 6;
        if (capture)
            InitPINGui(nullptr, 0, enrolled, dialogFlag, kTypeFinger, record, false, nullptr, nullptr, algorithm,
                       &algorithmLen, nullptr, nullptr, nullptr, nullptr, &defaultFinger, maxFingers);
        // With no capture and no blocked finger reference there is nothing to unblock, so the
        // dialog's state is cleaned up and the caller is told to stop.
        if (!capture && !bioBlocked) {
            qorInitCleanup(record);
            return false;
        }
        // The fingers enrolled before are read first and removed only once
        // the new finger is on the card and its owner has verified it: a
        // refused or cancelled enrolment leaves them.
        bool before[kQorFingerCount] = {};
        if (round == 0 && capture)
            InTokenTransaction(*this, true, [&] { m_cardAPI->GetFinger(before); });
        // No PIN is passed, so InitPINInternal writes the finger the dialog collected in the
        // record.
        InitPINInternal(nullptr, 0, kTypeFinger, record, enrolled, finalFlag);
        if (!capture)
            break;
        VerifyBiometricPIN(algorithm, algorithmLen, nullptr, 0, defaultFinger);
        // The earlier fingers are removed only after the first round. Fingers enrolled in later
        // rounds of the same call stay.
        if (round == 0)
            RemoveEarlierFingers(before, defaultFinger);
        // defaultFinger may still be the preset 6 if the dialog marked none. The bound check keeps
        // the write inside enrolled.
        if (defaultFinger < kQorFingerCount)
            enrolled[defaultFinger] = true;
        ++count;
    }
    return true;
}

void CBaseToken::RemoveEarlierFingers(bool before[10], unsigned char kept)
{
    // The finger just enrolled replaced its own earlier template.
    if (kept < kQorFingerCount)
        before[kept] = false;
    // The fingers are removed and the database's default finger is set in one token transaction.
    InTokenTransaction(*this, true, [&] {
        m_cardAPI->RemoveFingers(before);
        m_database.SetDefaultFinger(100);
    });
}

// The caller holds a transaction. Database policy decides whether an unblocked PIN counts as
// changed, with a fresh start date, or is flagged as one the user must change. m_userMustChange
// mirrors that choice for later PIN changes.
void CBaseToken::ApplyUnblockRule()
{
    if (!m_database.ShouldTheUserPINChangeAfterUnlock()) {
        m_database.SetUserPINAsChanged();
        m_database.SetUserPINStartDate();
        m_userMustChange = false;
    } else {
        m_database.SetUnsignedChar(CDataBase::TagUserPinChangeState, 1, true, true);
        m_userMustChange = true;
    }
}

void CBaseToken::InitializeDialog(unsigned char* pin, unsigned long len, unsigned char* label, unsigned char* pinOut,
                                  unsigned int* pinOutLen)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (pin != nullptr) {
        if (pinOutLen != nullptr)
            *pinOutLen = 0;
        return;
    }
    if (pinOut == nullptr || pinOutLen == nullptr)
        throw ckeArgumentsBad();
    qorVerifyData record;
    record.cardHandle = static_cast<long>(GetPCSCCardHandle());
    record.cardContext = static_cast<long>(GetPCSCCardContext());
    record.adminPinRequest = 1;
    record.tokenLabelLen = 32;
    LoginRecord::CopyReaderName(m_slot.ReaderName(), record.readerName, sizeof record.readerName);
    // A label that is null or made only of 32 spaces counts as blank.
    const bool blank = label == nullptr || std::all_of(label, label + 32, [](unsigned char c) { return c == ' '; });
    if (!blank) {
        std::memcpy(record.tokenLabel, label, 32);
    } else {
        // The model, '#', the 16 characters of the serial number; the model
        // is cut so that all of it fits in the 32 bytes with a final blank.
        std::memset(record.tokenLabel, ' ', 32);
        // For a 20-character model: it is cut to 14, '#' goes at byte 14, the serial fills bytes
        // 15–30 and byte 31 stays blank. For an 8-character model, '#' goes at 8, the serial fills
        // 9–24, and the rest remains spaces.
        const std::string model = GetModelName().substr(0, 14);
        std::memcpy(record.tokenLabel, model.data(), model.size());
        record.tokenLabel[model.size()] = '#';
        std::memcpy(record.tokenLabel + model.size() + 1, m_tokenInfo.serialNumber, 16);
        record.tokenLabel[31] = ' ';
    }
    record.verificationType = 1;
    record.slotId = static_cast<unsigned int>(m_slot.Id());
    record.result = kQorDialogPending;
    qorLogin(record);
    // Unlike InitPINGui, a cancelled or removed-device result is reported here as FunctionFailed.
    if (record.result != kQorDialogOk)
        throw ckeFunctionFailed();
    if (record.pinLen > sizeof record.pin || record.pinLen > *pinOutLen)
        throw ckePinLenRange();
    // *pinOutLen comes in as the room in pinOut and goes out as the length of the collected SO
    // PIN.
    std::memcpy(pinOut, record.pin, record.pinLen);
    *pinOutLen = static_cast<unsigned int>(record.pinLen);
}
