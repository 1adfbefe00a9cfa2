// The CNS card API: PINs, tickets, authentication, biometrics and secure
// messaging.
#include "cardapi/CnsCardAPI.h"

#include "cardapi/CardApiInternal.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/apdu/SelectResponse.h"
#include "cnslib/transport/CardCommands.h"
#include "cnslib/transport/QorTalk.h"
#include "platform/OSServices.h"
#include "platform/Wipe.h"

using namespace CardApiInternal;

namespace {

// CLEAR SECURITY STATUS names an object as 00 00 class id.
constexpr unsigned char kClearOneObject = 0x01;

// Maps a layout role number to the BSO in that role's directory with the role's id. A role the
// layout does not know fails with ckeFunctionFailed.
BSOInCNSPathDFFID RoleFID(int role)
{
    const CnsLayout::Role* r = CnsLayout::FindRole(role);
    if (!r)
        throw ckeFunctionFailed();
    return BSOInCNSPathDFFID(r->dir, r->id);
}

}  // namespace

// ---- secure messaging keys ---------------------------------------------------------

void CnsCardAPI::GenerateSMKey()
{
    // Two 16-byte keys: 14 enciphers, 15 computes MACs. Their values go
    // wrapped (the session starts in the MF, before the selection).
    CSecureMessaging session(*this);
    // The two keys are created in the directory of layout role 4. The session was opened before
    // this selection.
    const CnsLayout::Role* token = CnsLayout::FindRole(4);
    SelectDir(CnsLayout::FullPath(*token));
    const CnsLayout::AccessBlock ac = CnsLayout::KeyAccess(1);
    unsigned char sm[IIEFAccessCondition::kSmSize] = {};
    // A single 16-byte buffer serves both keys and is refilled with fresh random bytes before each
    // creation. The secure messaging block sent with each key is all zero bytes.
    WipedBytes key(16);
    ForgetFreeMemory();
    for (auto k :
         {std::make_pair(CnsLayout::kSmKeyEnc, 0x03), std::make_pair(CnsLayout::kSmKeyMac, 0x82)}) {
        OSServices::GetRandomBytes(key.data(), key.size());
        unsigned short sw = 0;
        Verdict(CNSCardCreateSMKey(Send(), Mode(), k.first, static_cast<unsigned char>(k.second),
                                   key.data(), unsigned(key.size()), sm,
                                   const_cast<unsigned char*>(ac.data()), &sw),
                sw);
    }
}

// ---- PINs --------------------------------------------------------------------------

unsigned char CnsCardAPI::PinRef(const IFID& pin)
{
    // Only BSOInCNSPathDF ids are accepted. The card reference is the low byte of the id: id
    // 0x1203 gives reference 0x03.
    if (pin.GetKind() != IFID::BSOInCNSPathDF)
        throw ckeFunctionFailed();
    return static_cast<unsigned char>(pin.Id() & 0xFF);
}

// The buffer is checked first, then the length. The length must be at most kMaxPinLength, and zero
// is accepted only when allowEmpty is set.
void CnsCardAPI::CheckPin(const unsigned char* value, unsigned long length, bool allowEmpty) const
{
    NeedBuffer(value, length);
    if (length > kMaxPinLength || (length == 0 && !allowEmpty))
        throw ckePinLenRange();
}

// An empty value is allowed here. m_sent is captured before the command and handed to KeepDir,
// which is reached only if the verdict does not throw.
void CnsCardAPI::Verify(const IFID& pin, const unsigned char* value, unsigned long length)
{
    const unsigned char ref = PinRef(pin);
    CheckPin(value, length, true);
    SelectHolder(pin);
    unsigned short sw = 0;
    const unsigned long before = m_sent;
    const int rc = CNSCardVerifyPIN(Send(), Mode(), ref, const_cast<unsigned char*>(value),
                                    unsigned(length), true, &sw);
    // Status 6983 (ISO 7816: authentication method blocked) on the digital-signature PIN sets
    // m_dsPinBlocked. This must come before Verdict, because Verdict is given the same status and
    // the VerifyPin rows.
    if (rc == 0 && sw == 0x6983 && ref == CnsLayout::kDsPin)
        m_dsPinBlocked = true;
    const CardStatus::Rows rows = CardStatus::VerifyPin();
    Verdict(rc, sw, &rows);
    KeepDir(before);
}

void CnsCardAPI::VerifyPIN(const IFID& pin, const unsigned char* value, unsigned long length)
{
    Verify(pin, value, length);
}

void CnsCardAPI::SecureVerifyPIN(const IFID& pin, const unsigned char* value, unsigned long length)
{
    Verify(pin, value, length);
}

// The ticket arguments are neither read nor written.
void CnsCardAPI::VerifyAndDeriveTicket(const IFID& pin, const unsigned char* value,
                                       unsigned long length, unsigned char*, unsigned long*, bool,
                                       bool, unsigned char)
{
    // CNS cards derive no ticket: the ticket is left as given.
    Verify(pin, value, length);
}

// The ticket buffer is validated even though nothing is written into it. *ticketLength becomes 0
// only after the verification passes; a failed verify leaves it unchanged.
void CnsCardAPI::VerifyPINAndGetTicket(const IFID& pin, const unsigned char* value,
                                       unsigned long length, unsigned char* ticket,
                                       unsigned int* ticketLength)
{
    NeedPointer(ticketLength);
    NeedBuffer(ticket, *ticketLength);
    Verify(pin, value, length);
    *ticketLength = 0;  // a CNS card issues no ticket for a PIN
}

void CnsCardAPI::SecureVerifyPINAndGetTicket(const IFID& pin, const unsigned char* value,
                                             unsigned long length, unsigned char* ticket,
                                             unsigned long* ticketLength)
{
    NeedPointer(ticketLength);
    NeedBuffer(ticket, *ticketLength);
    // Here the whole verification, including the selection, runs inside a secure messaging
    // session.
    CSecureMessaging session(*this);
    Verify(pin, value, length);
    *ticketLength = 0;
}

void CnsCardAPI::VerifyTicket(const IFID&, const unsigned char*, unsigned long)
{
    throw ckeFunctionNotSupported();
}

void CnsCardAPI::ExternalAuthenticateAndDeriveTicket(const IFID&, const unsigned char*,
                                                     unsigned long, unsigned char*, unsigned long*,
                                                     unsigned char)
{
    throw ckeFunctionNotSupported();
}

// The old-value and extra buffers are ignored. Only the new value, which must not be empty, is
// sent for the PIN's reference.
void CnsCardAPI::ChangePIN(const IFID& pin, const unsigned char* newValue, unsigned long length,
                           bool, const unsigned char*, unsigned long, const unsigned char*,
                           unsigned long)
{
    const unsigned char ref = PinRef(pin);
    CheckPin(newValue, length, false);
    SelectHolder(pin);
    unsigned short sw = 0;
    Verdict(CNSCardChangePIN(Send(), Mode(), ref, const_cast<unsigned char*>(newValue),
                             unsigned(length), true, &sw),
            sw);
}

// PinRef is called only to reject ids of the wrong kind; its result is unused. The answer comes
// from the PIN's own control information.
bool CnsCardAPI::CanBeUnlocked(const IFID& pin)
{
    PinRef(pin);
    Bytes fci;
    Select(pin, &fci);
    const CNSLib::SelectBSOResponseStruct bso = Parse<CNSLib::SelectBSOResponseStruct>(fci);
    // The third access byte rules the unblocking of a PIN.
    return bso.securityAttributes[2] != CnsLayout::kNever;
}

// Replaces the PIN with a new one that keeps the old PIN's access bytes, secure messaging block
// and retry limit. All of them are copied out of the control information first, because DeleteFile
// below removes the object they belong to.
void CnsCardAPI::ResetPIN(const IFID& pin, const unsigned char* value, unsigned long length)
{
    const unsigned char ref = PinRef(pin);
    CheckPin(value, length, false);
    // The new value goes in a creation command: wrapped, whatever the PIN asks.
    CSecureMessaging session(*this);
    Bytes fci;
    Select(pin, &fci);
    const CNSLib::SelectBSOResponseStruct bso = Parse<CNSLib::SelectBSOResponseStruct>(fci);
    unsigned char ac[9];
    std::copy(bso.securityAttributes, bso.securityAttributes + sizeof ac, ac);
    unsigned char sm[24];
    std::copy(bso.cbData, bso.cbData + sizeof sm, sm);
    // A retry limit of 0 in the control information is replaced by 3. The creation then keeps only
    // the low four bits.
    const unsigned char tries = bso.retryLimit != 0 ? bso.retryLimit : 3;
    // The PINs that have an unblocking PIN in this layout keep it.
    unsigned char unblock = 0xFF;
    if (ref == CnsLayout::kUserPin)
        unblock = CnsLayout::kUserPuk;
    else if (ref == CnsLayout::kDsPin)
        unblock = CnsLayout::kDsPuk;
    DeleteFile(pin);
    SelectHolder(pin);
    ForgetFreeMemory();
    unsigned short sw = 0;
    Verdict(CNSCardCreatePIN(Send(), Mode(), ref, static_cast<unsigned char>(tries & 0x0F), unblock,
                             const_cast<unsigned char*>(value), unsigned(length), 0, true, sm, ac, &sw),
            sw);
}

// Reads the record into a 256-byte local buffer. Status 6A83 (ISO 7816: record not found) returns
// false without throwing. The local copy is wiped both when the caller's buffer is too small and
// after a successful copy.
bool CnsCardAPI::ReadRecord(const IFID& file, unsigned char number, unsigned char* buffer,
                            unsigned long* length)
{
    NeedPointer(length);
    NeedBuffer(buffer, *length);
    Select(file);
    unsigned char reply[256];
    unsigned int n = sizeof reply;
    unsigned short sw = 0;
    const int rc = CNSCardReadRecord(Send(), Mode(), number, false, 0, reply, &n, &sw);
    if (rc == 0 && sw == 0x6A83)
        return false;
    Verdict(rc, sw);
    if (n > *length) {
        WipeBytes(reply, sizeof reply);
        throw ckeBufferTooSmall();
    }
    std::copy(reply, reply + n, buffer);
    *length = n;
    WipeBytes(reply, sizeof reply);
    return true;
}

// Statuses 6A88 and 6A82 (ISO 7816: referenced data or file not found) mean the PIN does not
// exist. Any other status goes through Verdict, and true is returned only if Verdict lets it pass.
bool CnsCardAPI::PinExists(const IFID& pin)
{
    const unsigned short sw = TrySelect(pin, nullptr);
    if (sw == 0x6A88 || sw == 0x6A82)
        return false;
    Verdict(0, sw);
    return true;
}

unsigned char CnsCardAPI::TriesLeft(const IFID& pin)
{
    const unsigned char ref = PinRef(pin);
    SelectHolder(pin);
    unsigned short sw = 0;
    // A verify without a value. Passing 0x9000 to Verdict checks only the transport result, so
    // every card status is interpreted below instead of raising an error.
    Verdict(CNSCardVerifyPIN(Send(), Mode(), ref, nullptr, 0, true, &sw), 0x9000);
    // 63Cx reports x tries left; for example, 63C2 gives 2.
    if ((sw & 0xFFF0) == 0x63C0)
        return static_cast<unsigned char>(sw & 0x0F);
    if (sw == 0x6983)
        return 0;
    if (sw == 0x9000) {
        // Verified already: the card counts from its control information.
        Bytes fci;
        Select(pin, &fci);
        const CNSLib::SelectBSOResponseStruct bso = Parse<CNSLib::SelectBSOResponseStruct>(fci);
        // The count is clamped at zero. For example, limit 3 with 1 used gives 2, while 4 used
        // gives 0.
        return bso.retryUsed >= bso.retryLimit
                   ? 0
                   : static_cast<unsigned char>(bso.retryLimit - bso.retryUsed);
    }
    // Any other status is interpreted through the VerifyPin rows.
    const CardStatus::Rows rows = CardStatus::VerifyPin();
    Verdict(0, sw, &rows);
    return 0;
}

unsigned char CnsCardAPI::TriesLeftOfRole(int role)
{
    return TriesLeft(RoleFID(role));
}

CK_FLAGS CnsCardAPI::GetPINRemainingAttempts(unsigned long userType, bool)
{
    const bool user = userType == CKU_USER;
    // Role 18 is used for CKU_USER and role 19 for every other user type.
    const unsigned char tries = TriesLeftOfRole(user ? 18 : 19);
    // 0, 1 and 2 tries map to the locked, final-try and count-low flags respectively; 3 or more
    // yields no flags.
    switch (tries) {
    case 0:
        return user ? CKF_USER_PIN_LOCKED : CKF_SO_PIN_LOCKED;
    case 1:
        return user ? CKF_USER_PIN_FINAL_TRY : CKF_SO_PIN_FINAL_TRY;
    case 2:
        return user ? CKF_USER_PIN_COUNT_LOW : CKF_SO_PIN_COUNT_LOW;
    default:
        return 0;
    }
}

void CnsCardAPI::GetUserPINRemainingAttempts(unsigned char* out, unsigned long length)
{
    NeedPointer(out);
    if (length == 0)
        throw ckeArgumentsBad();
    // Cards of type 8 do not count tries: both are reported as one.
    out[0] = m_type == CNSLib::CARD_TYPE_8 ? 1 : TriesLeftOfRole(18);
    if (length > 1)
        out[1] = out[0];  // the biometric reference counts with the PIN
}

void CnsCardAPI::GetSOPINRemainingAttempts(unsigned char* out, unsigned long length, bool)
{
    NeedPointer(out);
    if (length == 0)
        throw ckeArgumentsBad();
    out[0] = TriesLeftOfRole(19);
}

void CnsCardAPI::GetDSPINRemainingAttempts(unsigned char& tries)
{
    tries = TriesLeftOfRole(20);
}

void CnsCardAPI::GetDSPUKRemainingAttempts(unsigned char& tries)
{
    tries = TriesLeftOfRole(21);
}

void CnsCardAPI::GetDSPINRemainingAttemptsSecured(unsigned char& tries)
{
    CSecureMessaging session(*this);
    tries = TriesLeftOfRole(20);
}

// Defaults to the SO PIN. For CKU_USER the target is the biometric reference when the card OS
// supports biometrics, otherwise the user PIN. No object is selected first.
void CnsCardAPI::InvalidatePIN(CK_USER_TYPE user)
{
    unsigned char ref = CnsLayout::kSoPin;
    if (user == CKU_USER)
        ref = CardOSSupportsBiometric() ? CnsLayout::kBiometric : CnsLayout::kUserPin;
    unsigned char id[4] = {0x00, 0x00, 0x00, ref};
    unsigned short sw = 0;
    Verdict(CNSCardClearSecurityStatus(Send(), Mode(), kClearOneObject, id, sizeof id, &sw), sw);
}

void CnsCardAPI::InvalidatePINByFID2(unsigned char level, const IFID& pin)
{
    const unsigned char ref = PinRef(pin);
    SelectHolder(pin);
    // The third byte is the high byte of the id and the fourth is its reference. For example, id
    // 0x1203 becomes 00 00 12 03. The clearing level is the caller's.
    unsigned char id[4] = {0x00, 0x00, static_cast<unsigned char>(pin.Id() >> 8), ref};
    unsigned short sw = 0;
    Verdict(CNSCardClearSecurityStatus(Send(), Mode(), level, id, sizeof id, &sw), sw);
}

// With a key, the key's holder is selected and the key's low id byte is used as the reference.
// Without a key, the MF is selected and the SO PIN reference is used. The data may be at most 255
// bytes.
void CnsCardAPI::ExternalAuthenticate(const unsigned char* data, unsigned long length,
                                      const IFID* key)
{
    NeedBuffer(data, length);
    NeedAtMost(length, 255);
    unsigned char ref = CnsLayout::kSoPin;
    if (key) {
        SelectHolder(*key);
        ref = static_cast<unsigned char>(key->Id() & 0xFF);
    } else {
        SelectMF();
    }
    unsigned short sw = 0;
    Verdict(CNSCardExternalAuthenticate(Send(), Mode(), ref, const_cast<unsigned char*>(data),
                                        unsigned(length), &sw),
            sw);
}

void CnsCardAPI::ExternalAuthenticateAndGetTicket(const unsigned char* data, unsigned long length,
                                                  unsigned char* ticket,
                                                  unsigned long* ticketLength, const IFID* key)
{
    NeedPointer(ticketLength);
    NeedBuffer(ticket, *ticketLength);
    // *ticketLength becomes 0 only once the authentication succeeds.
    ExternalAuthenticate(data, length, key);
    *ticketLength = 0;
}

// ---- biometrics --------------------------------------------------------------------

void CnsCardAPI::VerifyBioTicket(const IFID& bio, const unsigned char* ticket, unsigned long length)
{
    // The ticket may be at most 255 bytes. It is sent for the reference of bio after bio's holder
    // is selected.
    const unsigned char ref = PinRef(bio);
    NeedBuffer(ticket, length);
    NeedAtMost(length, 255);
    SelectHolder(bio);
    unsigned short sw = 0;
    Verdict(CNSCardUseBiometricTicket(Send(), Mode(), ref, const_cast<unsigned char*>(ticket),
                                      unsigned(length), &sw),
            sw);
}

void CnsCardAPI::GetBiometricKeyPublicData(unsigned char finger, unsigned char* buffer,
                                           unsigned int* length)
{
    NeedPointer(length);
    NeedBuffer(buffer, *length);
    SelectHolder(RoleFID(24));
    Bytes reply(1024);
    unsigned int n = unsigned(reply.size());
    unsigned short sw = 0;
    // The reply may be up to 1024 bytes; only the value under tag 82 is returned.
    Verdict(CNSCardGetPublicBiometricData(Send(), Mode(), finger, reply.data(), &n, &sw), sw);
    Bytes value;
    // A reply without tag 82 is not treated as an error: it is reported as zero bytes.
    if (!FindTlv(reply.data(), n, 0x82, value)) {
        *length = 0;
        return;
    }
    if (value.size() > *length)
        throw ckeBufferTooSmall();
    std::copy(value.begin(), value.end(), buffer);
    *length = unsigned(value.size());
}

void CnsCardAPI::GetFinger(bool fingers[10])
{
    NeedPointer(fingers);
    // The flags are cleared first, so an empty reply means no finger is enrolled.
    std::fill(fingers, fingers + 10, false);
    SelectHolder(RoleFID(24));
    unsigned char reply[256];
    unsigned int n = sizeof reply;
    unsigned short sw = 0;
    Verdict(CNSCardGetPublicBiometricData(Send(), Mode(), 0, reply, &n, &sw), sw);
    // The card lists the enrolled finger numbers under tag 8A.
    Bytes list;
    if (n == 0)
        return;
    if (!FindTlv(reply, n, 0x8A, list))
        throw ckeDeviceError();
    // Finger numbers run from 1 to 10. Number f sets fingers[f-1]: a list 01 05 sets indices 0 and
    // 4. Any other number throws ckeDeviceError, leaving the flags set so far.
    for (unsigned char f : list) {
        if (f == 0 || f > 10)
            throw ckeDeviceError();
        fingers[f - 1] = true;
    }
}

void CnsCardAPI::RemoveFingers(const bool fingers[10])
{
    NeedPointer(fingers);
    SelectHolder(RoleFID(24));
    // One delete command is sent per flagged finger, with finger number i + 1. A refused delete
    // throws, and the deletions already made stay done.
    for (unsigned char i = 0; i < 10; ++i) {
        if (!fingers[i])
            continue;
        unsigned short sw = 0;
        Verdict(CNSCardDeleteBiometricFinger(Send(), Mode(), CnsLayout::kBiometric,
                                             static_cast<unsigned char>(i + 1), &sw),
                sw);
    }
}
