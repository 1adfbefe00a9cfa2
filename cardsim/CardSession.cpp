// The simulated card's side of a secure-messaging session, and the
// protection its files and objects ask of the commands that reach them.
//
// A card holds no keys of its own. The host opens a session by selecting the
// key-transport key of the MF for deciphering (MANAGE SE SET) and sending a
// cryptogram under it with the session-key command: the card deciphers it
// (PKCS#1 v1.5), takes the 32 bytes as Kenc and Kmac (both directions use
// them), and chains the command cryptograms from the card challenge. The
// same command without a cryptogram, or a reset, ends the session.
#include "cardsim/Card.h"
#include "cardsim/CardInternal.h"

#include <stdexcept>

namespace CardSim {

using namespace Internal;

const CardCrypto::RsaKey& Card::keyTransportKey()
{
    static const CardCrypto::RsaKey key = [] {
        CardCrypto::RsaKey k;
        if (!CardCrypto::generateRsaKey(CnsLayout::kKeyTransportBits, {}, k))
            throw std::runtime_error("cannot generate the key-transport key");
        return k;
    }();
    return key;
}

void Internal::addKeyTransportKey(CardState& s)
{
    const CardCrypto::RsaKey& key = Card::keyTransportKey();
    // Its public parts are read and its private half used without a PIN;
    // nothing may change or remove it.
    const AccessBlock access = block({{AC::Read, AccessRule::always()}, {AC::Use, AccessRule::always()}},
                                     AccessRule::never());
    auto part = [&](uint8_t cls, uint8_t d0, const Bytes& value) {
        auto o = std::make_unique<SecurityObject>();
        o->id = uint16_t(cls << 8 | CnsLayout::kKeyTransportKey);
        o->kind = cls == 0x20 ? SecurityObject::Kind::RsaModulus : SecurityObject::Kind::RsaExponent;
        o->privateKey = true;
        o->descriptor = {d0, 0x00, 0x00, 0x0F, 0xFF, 0xFF, 0x00, 0x00};
        o->ac = access;
        o->sm.assign(16, 0);
        o->value = value;
        o->allocated = value.size();
        return s.mf->addObject(std::move(o));
    };
    SecurityObject* mod = part(0x20, 0x22, key.n);
    part(0x21, 0x02, key.d);
    keepRsaParts(*mod, key);
}

void Card::endSession()
{
    SmState& sm = m_state.sm;
    if (!sm.sessionKeys)
        return;
    for (int i = 0; i < 4; ++i)
        sm.keys[i] = sm.savedKeys[i];
    sm.keyLen = sm.savedKeyLen;
    sm.ivFromChallenge = sm.savedIvFromChallenge;
    sm.sessionKeys = false;
}

Card::Reply Card::onSessionKeys(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    if (cmd.data.empty() || cmd.data[0] != 0x00)
        return {{}, SW::WrongData};
    if (cmd.data.size() == 1) {
        endSession();
        return {{}, SW::OK};
    }
    // Only the key-transport key of the MF, selected for deciphering,
    // installs session keys.
    const uint16_t chosen = keyFor(s.se.decipher);
    const SecurityObject* key =
        chosen ? s.findObject(s.currentDF, uint16_t(0x2000 | (chosen & 0xFF))) : nullptr;
    if (!key || key->owner != s.mf.get() || key->ref() != CnsLayout::kKeyTransportKey)
        return {{}, SW::ConditionsNotSatisfied};
    if (!allowed(s.currentDF, *key, AC::Use))
        return {{}, SW::SecurityStatus};
    CardCrypto::RsaKey rsa;
    Bytes plain;
    if (!rsaKeyOf(key->id, true, rsa) ||
        !CardCrypto::rsaDecrypt(rsa, Bytes(cmd.data.begin() + 1, cmd.data.end()), plain))
        return {{}, SW::WrongData};
    // Two keys (enc, MAC) serving both directions, or four (command enc,
    // command MAC, reply enc, reply MAC); 16 or 24 bytes each.
    unsigned keyLen = 0, count = 0;
    for (unsigned n : {2u, 4u})
        for (unsigned len : {16u, 24u})
            if (!count && plain.size() == n * len) {
                count = n;
                keyLen = len;
            }
    if (!count)
        return {{}, SW::WrongData};
    SmState& sm = s.sm;
    if (!sm.sessionKeys) {
        for (int i = 0; i < 4; ++i)
            sm.savedKeys[i] = sm.keys[i];
        sm.savedKeyLen = sm.keyLen;
        sm.savedIvFromChallenge = sm.ivFromChallenge;
    }
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned from = count == 4 ? i : i % 2;
        sm.keys[i].assign(plain.begin() + from * keyLen, plain.begin() + (from + 1) * keyLen);
    }
    std::fill(plain.begin(), plain.end(), 0);
    sm.keyLen = keyLen;
    sm.ivFromChallenge = true;
    sm.sessionKeys = true;
    sm.challengeValid = sm.randomValid = false;
    return {{}, SW::OK};
}

bool Card::replyIsSecret(const Command& wire) const
{
    // Random bytes asked for inside a session are wanted as keys, and what
    // a file holds is read there when it is a secret. (The challenges that
    // key a command MAC are fetched before the wrapping.)
    return (wire.ins == 0x84 || wire.ins == 0xB0) && m_state.sm.sessionKeys;
}

bool Card::smRefuses(const Bytes& conditions, AC::Index op) const
{
    const size_t i = size_t(op);
    if (i >= conditions.size())
        return false;
    const uint8_t needed = conditions[i] & CnsLayout::kSmWrapped;
    if ((needed & ~m_protection) == 0)
        return false;
    m_smRefused = true;
    return true;
}

}  // namespace CardSim
