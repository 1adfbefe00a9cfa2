// Login with a ticket the card issued earlier, and the user's tickets kept
// encrypted in the reader's shared segment for other processes.
#include <cstring>

#include "crypto/Des.h"
#include "platform/OSServices.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/LoginSteps.h"
#include "token/TicketText.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"

using Steps = CLoginSteps;

namespace {

// A biometric ticket must be exactly this many bytes; it is also the byte count kept from each
// ticket decrypted out of the segment.
constexpr unsigned long kBioTicketSize = 20;
// The length written next to each encrypted ticket in the segment, and the only length accepted
// when reading one back.
constexpr unsigned char kSegmentTicketSize = 24;

}  // namespace

class CLoginSteps::TicketLogin {
public:
    // Only a reference to the parts is held, so the Parsed value must outlive Run;
    // LoginAsUserWithTicket keeps it as a local for the whole call.
    TicketLogin(CBaseToken& token, const TicketText::Parsed& parts) : t(token), p(parts) {}
    void Run();

private:
    void VerifyOnCard();
    CBaseToken& t;
    const TicketText::Parsed& p;
};

void CLoginSteps::TicketLogin::Run()
{
    // A user ticket and a second ticket together are refused with ckeFunctionFailed.
    if (p.userTicket.present && p.secondTicket.present)
        throw ckeFunctionFailed();
    // Without a part the card checks, nothing would prove the user.
    if (!p.userTicket.present && !p.bioTicket.present)
        throw ckeArgumentsBad();
    // A biometric ticket of the wrong size empties the kept biometric credential before failing.
    if (p.bioTicket.present && p.bioTicket.length != kBioTicketSize) {
        Steps::Empty(t, CBaseToken::eCredBioTicket);
        throw ckeGeneralError();
    }
    CardTransaction transaction(t);
    try {
        VerifyOnCard();
        StartLifetime(t);
        t.ReadPinFreshness(t.m_pinFreshnessAtLogin);
        t.m_userPinExpired = t.m_database.UserPINHasExpired(t.m_cardVerificationType);
        // The card's user PIN status is invalidated once the freshness and expiry have been read,
        // before the transaction ends.
        t.m_cardAPI->InvalidatePIN(CKU_USER);
        transaction.End();
    } catch (...) {
        // On any failure the login goes back to nobody, the user credentials are emptied and the
        // card's user state is cleared before the original exception is rethrown.
        t.m_loginUser = IToken::kLoginNobody;
        EmptyUserCredentials(t);
        ClearUserOnCard(t);
        throw;
    }
    // Session states and the logged-in user change only after the card work has succeeded.
    SetSessionStates(t, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS);
    t.m_loginUser = IToken::kLoginUser;
    t.m_soChallengeResponse = false;
}

void CLoginSteps::TicketLogin::VerifyOnCard()
{
    if (p.bioTicket.present) {
        IFID* bio = t.GetFileIdObject(CBaseToken::eFidBiometric, false);
        if (bio == nullptr)
            throw ckeGeneralError();
        // The ticket is kept first, and the card then verifies that kept copy with the fixed size
        // of 20 bytes.
        Keep(t, CBaseToken::eCredBioTicket, p.bioTicket.value, p.bioTicket.length);
        t.m_cardAPI->VerifyBioTicket(*bio, t.m_credentials[CBaseToken::eCredBioTicket], kBioTicketSize);
    }
    if (!p.userTicket.present)
        return;
    IFID* user = t.GetFileIdObject(CBaseToken::eFidUserPin, false);
    if (user == nullptr)
        throw ckeGeneralError();
    // The card answers its fresh ticket in the room the ticket came in; a
    // ticket the token could not keep is refused.
    unsigned char ticket[TicketText::kMaxValue];
    // Decode caps every part at kMaxValue bytes, so the copy always fits the local buffer.
    std::memcpy(ticket, p.userTicket.value, p.userTicket.length);
    unsigned long length = p.userTicket.length;
    try {
        // The PIN is optional: null and 0 are passed when it is absent. The card writes its answer
        // back into ticket and length.
        t.m_cardAPI->VerifyAndDeriveTicket(*user, p.pin.present ? p.pin.value : nullptr,
                                           p.pin.present ? p.pin.length : 0, ticket, &length, false, false, 0);
        if (length > kMaxKept)
            throw ckeGeneralError();
        Keep(t, CBaseToken::eCredUserTicket, ticket, length);
    } catch (...) {
        // The local copy is wiped on both the failure and the success path.
        WipeBytes(ticket);
        throw;
    }
    WipeBytes(ticket);
    // The PIN is kept only after the ticket has been verified and kept.
    if (p.pin.present)
        Keep(t, CBaseToken::eCredUserPin, p.pin.value, p.pin.length);
}

void CBaseToken::LoginAsUserWithTicket(unsigned long, unsigned char* text, unsigned long len)
{
    CheckForTokenAccessibility();
    CLocker hold(*this);
    Steps::CheckNobodyElse(*this, CKU_USER, false);
    Steps::RequireUserPinInitialized(*this);
    // The text is decoded in place only after the accessibility, login and PIN checks have passed.
    const TicketText::Parsed parts = TicketText::Decode(text, &len);
    Steps::TicketLogin(*this, parts).Run();
}

// ---- tickets in the reader's segment ------------------------------------------------

void CBaseToken::SetUserPinTicketsInSMNoLocks()
{
    ISharedMemory& segment = m_slot.SharedMemory();
    const unsigned char* key = TicketKey();
    // The ticket key is used as three DES keys at offsets 0, 8 and 16, that is 24 bytes for triple
    // DES.
    char* k1 = reinterpret_cast<char*>(const_cast<unsigned char*>(key));
    Des des;
    unsigned char cipher[kCredentialSize];
    auto put = [&](ECredential slot, bool user) {
        // The whole credential slot is encrypted, and the length recorded in the segment is always
        // 24.
        des.DesEncrypt3ECB(k1, k1 + 8, k1 + 16, reinterpret_cast<char*>(m_credentials[slot]), kCredentialSize,
                           reinterpret_cast<char*>(cipher));
        if (user) {
            segment.SetUserPinTicketLen(kSegmentTicketSize);
            segment.SetUserPinTicket(cipher);
        } else {
            segment.SetBioTicketLen(kSegmentTicketSize);
            segment.SetBioTicket(cipher);
        }
    };
    // A credential whose kept length is 0 is not written to the segment.
    if (m_cardVerificationType != 3 && m_credentialLengths[eCredUserTicket] != 0)
        put(eCredUserTicket, true);
    if (m_cardVerificationType != 1 && m_credentialLengths[eCredBioTicket] != 0)
        put(eCredBioTicket, false);
    WipeBytes(cipher);
    // The start time is stamped after the tickets are written; SharedMemoryTimeElapsed measures
    // the lifetime from it.
    segment.SetStartTime();
}

void CBaseToken::GetUserTicketsFromSMNoLocks()
{
    ISharedMemory& segment = m_slot.SharedMemory();
    const unsigned char* key = TicketKey();
    char* k1 = reinterpret_cast<char*>(const_cast<unsigned char*>(key));
    Des des;
    unsigned char plain[kSegmentTicketSize];
    // Only a whole ticket counts: any other length in the segment is taken
    // as no ticket at all.
    auto take = [&](const unsigned char* cipher, ECredential slot) {
        unsigned char copy[kSegmentTicketSize];
        // The segment bytes are copied before decryption, so the segment's ciphertext is not used
        // as a working buffer.
        std::memcpy(copy, cipher, sizeof copy);
        des.DesDecrypt3ECB(k1, k1 + 8, k1 + 16, reinterpret_cast<char*>(copy), sizeof copy,
                           reinterpret_cast<char*>(plain));
        Steps::Keep(*this, slot, plain, kBioTicketSize);
        WipeBytes(copy);
    };
    if (m_cardVerificationType != 3 && segment.GetUserPinTicketLen() == kSegmentTicketSize) {
        take(segment.GetUserPinTicket(), eCredUserTicket);
        // A user ticket taken from the segment empties any kept user PIN.
        Steps::Empty(*this, eCredUserPin);
    }
    if (m_cardVerificationType != 1 && segment.GetBioTicketLen() == kSegmentTicketSize)
        take(segment.GetBioTicket(), eCredBioTicket);
    // The decrypted bytes are wiped once both tickets have been handled.
    WipeBytes(plain);
}
