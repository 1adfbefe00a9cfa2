// The card API's secure-messaging sessions.
//
// How a session is opened and closed (the card and the module agree on
// this; no key is stored on the host or in the module):
//
//   Key transport. The card carries an RSA key of 1024 bits in the MF under
//   reference CnsLayout::kKeyTransportKey. Its modulus and public exponent
//   may be read without a PIN, and its private half deciphers session-key
//   cryptograms without a PIN. The card has it from the factory on and
//   personalisation does not touch it.
//
//   Start, at depth 0 -> 1:
//     1. The transport key's modulus and exponent are read in plain (SELECT
//        MF, SELECT of the key, GET KEY DATA 10 and 11), the first time
//        only: the card API keeps them as long as it lives (one card).
//     2. 32 bytes are drawn from OpenSSL's generator: Kenc (16 bytes) then
//        Kmac (16 bytes).
//     3. Kenc || Kmac is encrypted under the transport key with PKCS#1 v1.5
//        padding: a 128-byte cryptogram.
//     4. MANAGE SE SET selects the transport key for deciphering (template
//        B8, the reference under tag 84), in plain.
//     5. The session-key command (CNSCardRSADecryptSMKeys) carries the
//        cryptogram, in plain. The card deciphers it and from then on
//        unwraps commands and wraps replies with Kenc (cryptograms) and
//        Kmac (MACs) in both directions.
//     6. The talker gets the four-key block Kenc, Kmac, Kenc, Kmac with the
//        cryptograms chained from the card challenge (the IV of each
//        command's cryptogram is the challenge fetched for its MAC); the
//        host copies of the keys are wiped.
//     Every command of the session then travels under kSessionMode: data
//     enciphered, command MAC, reply MAC. The replies that may carry a
//     secret, GET CHALLENGE (random bytes that become keys) and READ BINARY
//     (a secret key's image), the card sends enciphered inside a session,
//     and the module asks for them with kReplyEnciphered added.
//     A failure at any step leaves depth 0, the talker with cleared keys and
//     its secure messaging off; nothing has been sent wrapped, and the
//     card's own error is what the caller gets (a card that took the
//     cryptogram, or whose answer to it never came, is told at once that
//     the session is over).
//
//   Replies. While a session is open, a wrapped command's reply that says
//   success must carry its MAC; a bare 90 00 may come from anyone on the
//   link and fails the call. A refusal may come bare.
//
//   Trust. The transport key is read from the card and not authenticated
//   (cards carry no certificate for it): the session keeps a listener on the
//   reader link out, not a relay that answers with a key of its own.
//
//   Nesting. A Start inside a session only counts; the session (and its
//   one cryptogram) serves every nested scope.
//
//   End, at depth 1 -> 0: the talker's secure messaging is switched off,
//   the session-key command without a cryptogram tells the card to forget
//   the keys, and the talker's keys are overwritten with zeros. End never
//   throws: a caller leaving a session has no use for its failure.
//
//   Reset and removal. A card that is reset or pulled forgets the session;
//   every wrapped command that still comes is refused by it (6987/6988), the
//   failure leaves the scopes, and the next Start opens a new session. A
//   new card means a new token and a new card API, so the transport key is
//   read again; so does the Start after one that failed before the card
//   took its cryptogram.
//
// Keys an application stores on the host for its own card sessions have no
// format anywhere and are not read: every session runs on fresh keys.
#include "cardapi/CnsCardAPI.h"

#include "cardapi/CardApiInternal.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/transport/CardCommands.h"
#include "cnslib/transport/QorTalk.h"
#include "crypto/RsaPublic.h"
#include "platform/Wipe.h"

using namespace CardApiInternal;

namespace {

constexpr unsigned int kSessionKeyLength = 16;
// MANAGE SE SET for deciphering (template B8), the key under tag 84.
constexpr unsigned short kDecipherTemplate = 0xB884;

}  // namespace

void CnsCardAPI::StartSecureMessaging()
{
    if (m_smDepth > 0) {
        ++m_smDepth;
        return;
    }
    OpenSession();
    m_smDepth = 1;
}

void CnsCardAPI::EndSecureMessaging()
{
    if (m_smDepth == 0 || --m_smDepth > 0)
        return;
    unsigned short sw = 0;
    CNSTalkEndSecureMessaging(m_talker);
    CNSCardRSADecryptSMKeys(Send(), 0, nullptr, 0, &sw);
    ClearTalkerKeys();
}

void CnsCardAPI::ClearTalkerKeys() noexcept
{
    unsigned char zeros[4 * kSessionKeyLength] = {};
    CNSTalkEndSecureMessaging(m_talker);
    CNSTalkSetSecureMessagingKeys(m_talker, zeros, kSessionKeyLength, 1, 0, false);
}

void CnsCardAPI::ReadKeyTransportKey()
{
    if (!m_transportModulus.empty() && !m_transportExponent.empty())
        return;
    const BSOInCNSPathDFFID key(std::vector<uint16_t>{}, CnsLayout::kKeyTransportKey);
    Bytes modulus(kMaxModulus), exponent(kMaxExponent);
    unsigned long modulusLength = modulus.size(), exponentLength = exponent.size();
    GetRSAModulusAndPubExp(key, modulus.data(), &modulusLength, exponent.data(), &exponentLength);
    if (modulusLength == 0 || exponentLength == 0)
        throw ckeDeviceError();
    modulus.resize(modulusLength);
    exponent.resize(exponentLength);
    m_transportModulus = std::move(modulus);
    m_transportExponent = std::move(exponent);
}

void CnsCardAPI::OpenSession()
{
    bool cardHasKeys = false;
    try {
        ReadKeyTransportKey();
        WipedBytes keys(2 * kSessionKeyLength);
        CryptoServices::RandomBytes(keys.data(), keys.size());
        Bytes cryptogram = CryptoServices::RsaPublicEncrypt(
            m_transportModulus.data(), m_transportModulus.size(), m_transportExponent.data(),
            m_transportExponent.size(), keys.data(), keys.size());

        SelectMF();
        unsigned short sw = 0;
        Verdict(CNSCardSetSEKey(Send(), 0, CnsLayout::kKeyTransportKey, kDecipherTemplate, &sw), sw);
        const int rc = CNSCardRSADecryptSMKeys(Send(), 0, cryptogram.data(), unsigned(cryptogram.size()), &sw);
        // Without an answer the card may still have taken the keys.
        cardHasKeys = rc != 0 || sw == 0x9000;
        Verdict(rc, sw);

        // Both directions use the pair: command and reply encryption Kenc,
        // command and reply MAC Kmac.
        WipedBytes block(4 * kSessionKeyLength);
        for (unsigned int i = 0; i < 4; ++i)
            std::copy_n(keys.begin() + (i % 2) * kSessionKeyLength, kSessionKeyLength,
                        block.begin() + i * kSessionKeyLength);
        if (CNSTalkSetSecureMessagingKeys(m_talker, block.data(), kSessionKeyLength, 1, 0, true) != 0)
            throw ckeDeviceError();
    } catch (...) {
        if (cardHasKeys) {
            unsigned short sw = 0;
            CNSCardRSADecryptSMKeys(Send(), 0, nullptr, 0, &sw);
        } else {
            // The card may not be the one whose key was read: the next
            // session reads it again.
            m_transportModulus.clear();
            m_transportExponent.clear();
        }
        ClearTalkerKeys();
        throw;
    }
}
