// Fingerprint verification through the PIN dialog right after a finger was
// enrolled, and the export of the logged-in user's kept credentials as a
// hexadecimal ticket text that a ticket login takes back.
#include "token/LoginRecord.h"
#include "token/BaseToken.h"

#include <cstring>

#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/api/ISlot.h"

namespace {

// GetBioTicket refuses a buffer smaller than this before it touches the card or the kept
// credentials, even when the ticket text would be shorter.
constexpr unsigned long kMinTicketRoom = 144;
// A ticket text shorter than this is padded with '0' characters: a record of just its two header
// bytes gives 4 hex characters and 16 padding ones.
constexpr unsigned long kMinTicketText = 20;
// FormatHexText takes at most this many bytes, so its output never exceeds 300 characters.
constexpr unsigned long kMaxHexInput = 150;
// Tags of the record's entries: the login ticket, then the two further kept tickets, in this
// order.
constexpr unsigned char kTagLoginTicket = 0x80;
constexpr unsigned char kTagThird = 0x90;
constexpr unsigned char kTagFourth = 0xA0;

}  // namespace

// Turns *length bytes into twice as many uppercase hex characters in the same buffer, which must
// hold 2 * *length bytes. For example {0x3A, 0x05} becomes "3A05" and *length goes from 2 to 4.
// Null arguments or more than kMaxHexInput bytes are refused before anything is written.
void CBaseToken::FormatHexText(unsigned char* buffer, unsigned long* length)
{
    if (buffer == nullptr || length == nullptr || *length > kMaxHexInput)
        throw ckeArgumentsBad();
    static const char kHex[] = "0123456789ABCDEF";
    // From the end backwards, so that no byte is overwritten before it is
    // read.
    for (unsigned long i = *length; i-- > 0;) {
        const unsigned char b = buffer[i];
        buffer[2 * i] = static_cast<unsigned char>(kHex[b >> 4]);
        buffer[2 * i + 1] = static_cast<unsigned char>(kHex[b & 0x0F]);
    }
    *length *= 2;
}

// Builds a record of 0xFF, a length byte and tag-length-value entries for the login ticket and the
// two other kept tickets. It writes the record as hex text followed by two NULs and sets *length
// to the text length plus 2. Example: with no credentials kept, the record is FF 00, the text is
// "FF00" plus sixteen '0' characters, and *length is 22.
void CBaseToken::GetBioTicket(unsigned char* out, unsigned long* length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (out == nullptr || length == nullptr || *length < kMinTicketRoom)
        throw ckeArgumentsBad();
    EndPendingChallenge();
    CLocker lock(*this);
    // The record is built apart from the caller's buffer and wiped after.
    unsigned char record[2 + 3 * (2 + kCredentialSize)] = {};
    // Counts the two header bytes; each entry adds 2 plus its value length.
    unsigned long used = 2;
    record[0] = 0xFF;
    // A value of length zero leaves no entry at all, so absent tickets take no room.
    auto append = [&](unsigned char tag, const unsigned char* value, unsigned long len) {
        if (len == 0)
            return;
        record[used++] = tag;
        record[used++] = static_cast<unsigned char>(len);
        std::memcpy(record + used, value, len);
        used += len;
    };
    unsigned char fresh[kCredentialSize] = {};
    try {
        // With no kept login ticket but a kept user PIN, the card is asked for a fresh ticket by
        // verifying that PIN; otherwise the kept ticket is copied as it is.
        if (m_credentialLengths[eCredUserTicket] == 0 && m_credentialLengths[eCredUserPin] != 0) {
            IFID* user = GetFileIdObject(eFidUserPin, false);
            if (user == nullptr)
                throw ckeGeneralError();
            unsigned long freshLen = kCredentialSize;
            // The transaction covers both verification and invalidation; on any failure it is
            // ended quietly and the exception passes on.
            BeginTokenTransaction(false, false);
            try {
                // The secure variant reports the length straight into freshLen; the plain one
                // fills an unsigned int that is copied back after.
                if (PinsAreProtectedBySM()) {
                    m_cardAPI->SecureVerifyPINAndGetTicket(*user, m_credentials[eCredUserPin],
                                                           m_credentialLengths[eCredUserPin], fresh, &freshLen);
                } else {
                    unsigned int plainLen = kCredentialSize;
                    m_cardAPI->VerifyPINAndGetTicket(*user, m_credentials[eCredUserPin],
                                                     m_credentialLengths[eCredUserPin], fresh, &plainLen);
                    freshLen = plainLen;
                }
                // The card now holds the user verified: that state must not
                // outlive the export.
                try {
                    // A failed invalidation is ignored, so the ticket already obtained is still
                    // exported.
                    m_cardAPI->InvalidatePIN(CKU_USER);
                } catch (...) {
                }
            } catch (...) {
                EndQuietly(false);
                throw;
            }
            EndTokenTransaction(false);
            // The length the card reported is capped at the size of the fresh buffer.
            append(kTagLoginTicket, fresh, std::min<unsigned long>(freshLen, kCredentialSize));
        } else {
            append(kTagLoginTicket, m_credentials[eCredUserTicket], m_credentialLengths[eCredUserTicket]);
        }
        append(kTagThird, m_credentials[eCredBioTicket], m_credentialLengths[eCredBioTicket]);
        append(kTagFourth, m_credentials[eCredDialogTicket], m_credentialLengths[eCredDialogTicket]);
        // Counts the entry bytes after the header: one 16-byte ticket gives 18.
        record[1] = static_cast<unsigned char>(used - 2);
        // Two characters a byte, at least 20, then two NULs: a shorter
        // buffer is refused before anything is written to it.
        const unsigned long text = std::max(2 * used, kMinTicketText);
        if (*length < text + 2)
            throw ckeArgumentsBad();
        // The '0' padding goes down first; the record copy and the in-place hex expansion then
        // overwrite only the first 2 * used characters.
        std::memset(out, '0', kMinTicketText);
        std::memcpy(out, record, used);
        unsigned long n = used;
        FormatHexText(out, &n);
        n = std::max(n, kMinTicketText);
        out[n] = 0;
        out[n + 1] = 0;
        *length = n + 2;
    } catch (...) {
        // The record and the fresh ticket are wiped on failure just as on success.
        WipeBytes(record, sizeof record);
        WipeBytes(fresh, sizeof fresh);
        throw;
    }
    WipeBytes(record, sizeof record);
    WipeBytes(fresh, sizeof fresh);
}

// Shows the PIN dialog for one finger, counted from 0, using that finger's biometric public data
// read from the card. It loops until the card answers 0x9000. An answer of 0x6983 ends in a
// cancellation; any other status reports a failed verification and asks again. A cancelled dialog,
// a removed device or any other dialog result ends in an exception after cleanup.
void CBaseToken::VerifyBiometricPIN(const unsigned char*, unsigned long, const unsigned char*, unsigned long,
                                    unsigned char finger)
{
    CheckForTokenAccessibility();
    if (finger >= kQorFingerCount)
        throw ckeArgumentsBad();
    CLocker lock(*this);
    // Each try builds a new record and reads the finger data again, inside a card transaction of
    // its own.
    for (;;) {
        qorVerifyData record;
        record.cardHandle = static_cast<long>(GetPCSCCardHandle());
        record.cardContext = static_cast<long>(GetPCSCCardContext());
        std::memcpy(record.tokenLabel, m_tokenInfo.label, sizeof record.tokenLabel);
        record.tokenLabelLen = 32;
        LoginRecord::CopyReaderName(m_slot.ReaderName(), record.readerName, sizeof record.readerName);
        record.defaultFinger = finger;
        record.enrolledFingers[finger] = 1;
        BeginTokenTransaction(false, true);
        try {
            unsigned int n = static_cast<unsigned int>(kQorFingerDataSize);
            // The record counts fingers from 0, the card from 1.
            m_cardAPI->GetBiometricKeyPublicData(static_cast<unsigned char>(finger + 1), record.fingerData[finger], &n);
            record.fingerDataLen[finger] = n;
        } catch (...) {
            EndQuietly(false);
            throw;
        }
        EndTokenTransaction(false);
        record.adminPinRequest = 0;
        record.verificationType = 3;
        record.slotId = static_cast<unsigned int>(m_slot.Id());
        record.result = kQorDialogPending;
        qorLogin(record);
        switch (record.result) {
        case kQorDialogOk:
            break;
        case kQorDialogCancelled:
            qorLoginCleanup(record);
            throw ckeFunctionCancelled();
        case kQorDialogDeviceRemoved:
            qorLoginCleanup(record);
            qorVerifyError();
            throw ckeDeviceRemoved();
        default:
            qorLoginCleanup(record);
            throw ckeFunctionFailed();
        }
        // Only on success is the record left without qorLoginCleanup.
        if (record.bioStatusWord == 0x9000)
            return;
        qorLoginCleanup(record);
        if (record.bioStatusWord == 0x6983) {
            qorVerifyError();
            throw ckeFunctionCancelled();
        }
        // Not recognised: the user tries again.
        qorVerifyFailedError();
    }
}
