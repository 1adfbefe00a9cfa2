// The card's security state: PIN verification, change and unblocking,
// internal and external authentication, clearing the security status,
// security environments and biometric keys and tickets.
#include "cardsim/Card.h"
#include "cardsim/CardInternal.h"
#include "cardsim/SecureMessaging.h"

#include <algorithm>

namespace CardSim {

using namespace Internal;
using CNSLib::CommandId;

namespace {

// Upper bound in bytes for a new PIN value; the change and unblock paths answer WrongLength when
// the new part is longer.
constexpr size_t kMaxPin = 16;

// Builds the status word for a failed or queried check. With a limit it is 63Cx, where x is
// triesLeft capped at 15: 3 tries left gives 63C3 and 20 gives 63CF. With tryLimit 0 there is no
// counter, so it returns plain VerificationFailed.
uint16_t triesWord(const SecurityObject& o)
{
    if (o.tryLimit == 0)
        return SW::VerificationFailed;
    return uint16_t(0x63C0 | std::min<uint8_t>(o.triesLeft, 0x0F));
}

// These kinds take the DES path in onAuthenticate. Only they may be used for external
// authentication.
bool isSecretKey(const SecurityObject& o)
{
    return o.kind == SecurityObject::Kind::ChallengeKey ||
           o.kind == SecurityObject::Kind::SecretKey || o.kind == SecurityObject::Kind::SmKey;
}

}  // namespace

// Shared check for verify, change-with-old-value and unblock. An empty stored value never matches
// any candidate. A match restores the counter to its limit and marks the PIN verified. A mismatch
// costs one try and also drops any earlier verification of this PIN.
Card::Reply Card::pinCheck(SecurityObject& pin, const Bytes& candidate)
{
    if (pin.blocked())
        return {{}, SW::Blocked};
    if (!pin.value.empty() && candidate == pin.value) {
        pin.triesLeft = pin.tryLimit;
        m_state.verified.insert(&pin);
        return {{}, SW::OK};
    }
    // The counter stops at zero and is only touched when a limit exists.
    if (pin.tryLimit && pin.triesLeft)
        --pin.triesLeft;
    m_state.verified.erase(&pin);
    return {{}, triesWord(pin)};
}

Card::Reply Card::onPin(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    // Only the low seven bits of P2 name the object; the top bit is ignored.
    const uint8_t ref = cmd.p2 & 0x7F;

    // Unlock-key resets the counter of whatever object the reference finds. It is guarded only by
    // the Append access condition, not by any code value.
    if (rq.first() == CommandId::CNSCardUnlockKey) {
        SecurityObject* o = s.findByRef(s.currentDF, ref);
        if (!o)
            return {{}, SW::RefNotFound};
        if (!allowed(s.currentDF, *o, AC::Append))
            return {{}, SW::SecurityStatus};
        o->triesLeft = o->tryLimit;
        return {{}, SW::OK};
    }

    // Every other command in this handler accepts only an object of PIN kind.
    SecurityObject* pin = s.findObject(s.currentDF, ref);
    if (!pin || pin->kind != SecurityObject::Kind::Pin)
        return {{}, SW::RefNotFound};

    // A PIN value travels only with the protection the PIN asks for: its
    // verification (use), change (update) or unblocking (append).
    const AC::Index op = rq.first() == CommandId::CNSCardVerifyPIN          ? AC::Use
                         : rq.first() == CommandId::CNSCardUnlockAndChangePIN ? AC::Append
                                                                              : AC::Update;
    // Secure messaging is demanded only when a value is sent, so the empty tries-left query of
    // verify passes without it.
    if (!cmd.data.empty() && smRefuses(pin->sm, op))
        return {{}, SW::SmMissing};

    switch (rq.first()) {
    case CommandId::CNSCardVerifyPIN:
        if (cmd.data.empty()) {  // how many tries are left
            if (pin->blocked())
                return {{}, SW::Blocked};
            // The query neither costs a try nor changes the verified state.
            return {{}, s.verified.count(pin) ? SW::OK : triesWord(*pin)};
        }
        return pinCheck(*pin, cmd.data);

    case CommandId::CNSCardChangePIN: {
        // New value alone: after the PIN itself or under its change condition.
        if (pin->blocked())
            return {{}, SW::Blocked};
        // The change is allowed either because this PIN was verified in the session or because the
        // Update access condition holds.
        if (!s.verified.count(pin) && !allowed(s.currentDF, *pin, AC::Update))
            return {{}, SW::SecurityStatus};
        if (cmd.data.empty() || cmd.data.size() > kMaxPin)
            return {{}, SW::WrongLength};
        pin->value = cmd.data;
        return {{}, SW::OK};
    }

    case CommandId::CNSCardChangePIN2: {
        // Current value then new value; a verified PIN may send the new one
        // alone.
        if (pin->blocked())
            return {{}, SW::Blocked};
        const size_t oldLen = pin->value.size();
        // Data of the same length as the current value from a verified PIN is the new value alone:
        // with a 4-byte PIN, verified, 4 sent bytes replace it. An unverified PIN sending the same
        // length falls through to the length check and is rejected.
        if (cmd.data.size() == oldLen && s.verified.count(pin)) {
            pin->value = cmd.data;
            return {{}, SW::OK};
        }
        // Otherwise the data must be the old value followed by 1 to 16 new bytes. For a 4-byte PIN
        // and 10 data bytes, the first 4 are checked and the last 6 become the value. A wrong old
        // value costs a try.
        if (cmd.data.size() <= oldLen || cmd.data.size() - oldLen > kMaxPin)
            return {{}, SW::WrongLength};
        Reply r = pinCheck(*pin, Bytes(cmd.data.begin(), cmd.data.begin() + long(oldLen)));
        if (r.sw != SW::OK)
            return r;
        pin->value.assign(cmd.data.begin() + long(oldLen), cmd.data.end());
        return {{}, SW::OK};
    }

    case CommandId::CNSCardUnlockAndChangePIN: {
        // The unblocking PIN's value, then the new value (possibly none).
        SecurityObject* puk =
            pin->unblockRef ? s.findObject(pin->owner, pin->unblockRef) : nullptr;
        if (!puk || puk->kind != SecurityObject::Kind::Pin)
            return {{}, SW::ConditionsNotSatisfied};
        const size_t codeLen = puk->value.size();
        // The data may be exactly the unblocking code, which leaves the PIN's value unchanged, or
        // the code plus up to 16 new bytes.
        if (cmd.data.size() < codeLen || cmd.data.size() - codeLen > kMaxPin)
            return {{}, SW::WrongLength};
        Reply r = pinCheck(*puk, Bytes(cmd.data.begin(), cmd.data.begin() + long(codeLen)));
        if (r.sw != SW::OK)
            return r;
        // The unblocking PIN is not left verified after use. The target PIN gets a fresh counter,
        // but its verified state is not set here.
        s.verified.erase(puk);
        pin->triesLeft = pin->tryLimit;
        if (cmd.data.size() > codeLen)
            pin->value.assign(cmd.data.begin() + long(codeLen), cmd.data.end());
        return {{}, SW::OK};
    }

    default:
        return {{}, SW::InsNotSupported};
    }
}

Card::Reply Card::onAuthenticate(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    SecurityObject* key = s.findByRef(s.currentDF, cmd.p2 & 0x7F);
    if (!key)
        return {{}, SW::RefNotFound};

    if (rq.first() == CommandId::CNSCardExternalAuthenticate) {
        // The host enciphers the card's last challenge with the key.
        if (!isSecretKey(*key))
            return {{}, SW::IncompatibleFile};
        if (key->blocked())
            return {{}, SW::Blocked};
        // Empty data only reports the key's status or remaining tries.
        if (cmd.data.empty())
            return {{}, s.verified.count(key) ? SW::OK : triesWord(*key)};
        // The host must answer a challenge of at least 8 bytes that the card issued earlier; only
        // its first 8 bytes are enciphered.
        if (s.sm.challenge.size() < 8)
            return {{}, SW::ConditionsNotSatisfied};
        Bytes expected;
        const Bytes challenge(s.sm.challenge.begin(), s.sm.challenge.begin() + 8);
        // The challenge is cleared before any comparison, so a wrong answer or a failed encryption
        // still consumes it and a retry needs a new challenge.
        s.sm.challenge.clear();  // one attempt per challenge
        if (!CardCrypto::desEncrypt(key->value, challenge, expected))
            return {{}, SW::IncompatibleFile};
        if (cmd.data != expected) {
            if (key->tryLimit && key->triesLeft)
                --key->triesLeft;
            s.verified.erase(key);
            return {{}, triesWord(*key)};
        }
        key->triesLeft = key->tryLimit;
        s.verified.insert(key);
        return {{}, SW::OK};
    }

    // INTERNAL AUTHENTICATE: the card proves it holds the key; its answer
    // comes without an Le.
    if (cmd.data.empty())
        return {{}, SW::WrongLength};
    // The key's owner must be usable and its Use condition must hold, whatever the kind of key.
    if (!usable(key->owner))
        return {{}, SW::ConditionsNotSatisfied};
    if (!allowed(s.currentDF, *key, AC::Use))
        return {{}, SW::SecurityStatus};
    Reply r;
    r.dataWithoutLe = true;
    if (isSecretKey(*key)) {
        // Data that is not a multiple of 8 bytes is padded with padIso first. For example 5 bytes
        // are padded to 8, while 16 bytes pass unchanged.
        Bytes block = cmd.data.size() % 8 ? SmCrypto::padIso(cmd.data) : cmd.data;
        if (!CardCrypto::desEncrypt(key->value, block, r.data))
            return {{}, SW::IncompatibleFile};
        return r;
    }
    // Any key that is not a secret key is taken as an RSA key and signs the data. An unreadable
    // key gives IncompatibleFile and a failed signature gives WrongData.
    CardCrypto::RsaKey rsa;
    if (!rsaKeyOf(key->id, true, rsa))
        return {{}, SW::IncompatibleFile};
    if (!CardCrypto::rsaSign(rsa, cmd.data, r.data))
        return {{}, SW::WrongData};
    return r;
}

Card::Reply Card::onSecurityStatus(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    if (rq.first() == CommandId::CardOSResetSecurityStatus) {
        // Reset clears every verification and also restores the environment the card had at
        // power-on.
        s.verified.clear();
        s.se = s.powerOnEnvironment;
        return {{}, SW::OK};
    }
    if (cmd.data.empty()) {
        // Empty data clears all verifications but keeps the current security environment.
        s.verified.clear();
        return {{}, SW::OK};
    }
    // The object's reference: its class and number last (00 00 class id).
    if (cmd.data.size() < 2 || cmd.data.size() > 4)
        return {{}, SW::WrongLength};
    // The last two bytes form the id and any leading bytes are ignored, so 00 00 10 01 names
    // object 0x1001. The current DF is searched first, then any object on the card.
    const uint16_t id = get16(cmd.data, cmd.data.size() - 2);
    SecurityObject* o = s.findObject(s.currentDF, id);
    if (!o)
        o = s.objectAnywhere(id);
    if (!o)
        return {{}, SW::RefNotFound};
    s.verified.erase(o);
    return {{}, SW::OK};
}

SecurityObject* Card::keyByRef(uint8_t objectClass, uint8_t ref) const
{
    const CardState& s = m_state;
    // A nonzero class is combined with the reference: class 0x10 and reference 3 give id 0x1003.
    if (objectClass)
        return s.findObject(s.currentDF, uint16_t(objectClass << 8 | ref));
    // A bare reference: the key's first part (class 20), else any object.
    if (SecurityObject* o = s.findObject(s.currentDF, uint16_t(0x2000 | ref)))
        return o;
    return s.findByRef(s.currentDF, ref);
}

uint16_t Card::keyFor(uint16_t chosen) const
{
    // A zero choice falls back to the key selected in the current environment.
    return chosen ? chosen : m_state.se.selectedKey;
}

Card::Reply Card::onManageSE(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    switch (rq.first()) {
    case CommandId::CNSCardManageSE: {
        if (cmd.p2 == 0) {
            // P2 0 restores a default-constructed environment.
            s.se = CurrentEnvironment();
            return {{}, SW::OK};
        }
        const SecurityEnvironment* env = nullptr;
        // The search walks from the current DF up through its parents, so the nearest definition
        // of the number wins.
        for (const CardFile* df = s.currentDF; df && !env; df = df->parent) {
            auto it = df->environments.find(cmd.p2);
            if (it != df->environments.end())
                env = &it->second;
        }
        // The stored key list must be exactly six bytes: three 16-bit ids for sign, decipher and
        // authenticate, in that order. Other environment fields, such as the selected key, keep
        // their values.
        if (!env || env->keys.size() != 6)
            return {{}, SW::RefNotFound};
        s.se.number = cmd.p2;
        s.se.sign = get16(env->keys, 0);
        s.se.decipher = get16(env->keys, 2);
        s.se.authenticate = get16(env->keys, 4);
        return {{}, SW::OK};
    }
    case CommandId::CNSCardSetSEKey: {
        // Data is three bytes, with 01 in the middle and a bare key reference last. P2 picks the
        // slot: B6 for sign, B8 for decipher, A4 for authenticate.
        if (cmd.data.size() != 3 || cmd.data[1] != 0x01)
            return {{}, SW::WrongData};
        uint16_t* slot = cmd.p2 == 0xB6   ? &s.se.sign
                         : cmd.p2 == 0xB8 ? &s.se.decipher
                         : cmd.p2 == 0xA4 ? &s.se.authenticate
                                          : nullptr;
        if (!slot)
            return {{}, SW::WrongP1P2};
        SecurityObject* key = keyByRef(0, cmd.data[2]);
        if (!key)
            return {{}, SW::RefNotFound};
        *slot = key->id;
        return {{}, SW::OK};
    }
    case CommandId::CNSCardSelectKey: {
        if (cmd.data.size() != 4)
            return {{}, SW::WrongLength};
        // Of the four data bytes, the third is the object class and the fourth the reference; the
        // first two are not read.
        SecurityObject* key = keyByRef(cmd.data[2], cmd.data[3]);
        if (!key)
            return {{}, SW::RefNotFound};
        s.se.selectedKey = key->id;
        return {{}, SW::OK};
    }
    default:
        return {{}, SW::InsNotSupported};
    }
}

Card::Reply Card::onBiometricKey(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    // The whole of P2 is used as the object id here.
    SecurityObject* key = s.findObject(s.currentDF, cmd.p2);
    if (!key || key->kind != SecurityObject::Kind::Biometric)
        return {{}, SW::RefNotFound};
    if (!allowed(s.currentDF, *key, AC::Update))
        return {{}, SW::SecurityStatus};
    std::vector<Tlv> outer, items;
    // Data must be a single EA TLV whose content parses into items. Those items need a one-byte
    // finger number 1 to 10 in tag 8A, plus tags 84, 81 and 82.
    if (!splitTlv(cmd.data, outer) || outer.size() != 1 || outer[0].first != 0xEA ||
        !splitTlv(outer[0].second, items))
        return {{}, SW::WrongData};
    const Bytes* finger = findTlv(items, 0x8A);
    const Bytes* name = findTlv(items, 0x84);
    const Bytes* priv = findTlv(items, 0x81);
    const Bytes* pub = findTlv(items, 0x82);
    if (!finger || finger->size() != 1 || (*finger)[0] < 1 || (*finger)[0] > 10 || !name ||
        !priv || !pub)
        return {{}, SW::WrongData};
    const uint8_t f = (*finger)[0];
    // All three values empty means delete the finger. rq.chosen records which command was actually
    // carried out.
    if (name->empty() && priv->empty() && pub->empty()) {
        rq.chosen = CommandId::CNSCardDeleteBiometricFinger;
        if (!key->fingers.erase(f))
            return {{}, SW::RefNotFound};
        return {{}, SW::OK};
    }
    rq.chosen = CommandId::CNSCardChangeBiometricKey;
    // Space already held by the finger's private and public data counts as reusable; the name is
    // not counted. For example, replacing 100 bytes with 150 needs 50 free bytes.
    const size_t before = key->fingers.count(f)
                              ? key->fingers[f].privateData.size() + key->fingers[f].publicData.size()
                              : 0;
    if (priv->size() + pub->size() > before + s.freeMemory())
        return {{}, SW::MemoryFull};
    key->fingers[f] = SecurityObject::Finger{*name, *priv, *pub};
    return {{}, SW::OK};
}

Card::Reply Card::onBiometricTicket(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    SecurityObject* key = s.findObject(s.currentDF, cmd.p2);
    if (!key || key->kind != SecurityObject::Kind::Biometric)
        return {{}, SW::RefNotFound};
    if (key->blocked())
        return {{}, SW::Blocked};
    switch (rq.first()) {
    case CommandId::CNSCardVerifyBiometricWithTicket: {
        // The sample matches the finger's enrolled template: the card sets
        // the key's status and hands out a ticket for later sessions.
        auto it = key->fingers.find(uint8_t(cmd.p1 >> 4));
        if (it == key->fingers.end())
            return {{}, SW::RefNotFound};
        // The sample must equal the enrolled private data byte for byte; an empty sample always
        // fails and costs a try.
        if (cmd.data.empty() || cmd.data != it->second.privateData) {
            if (key->tryLimit && key->triesLeft)
                --key->triesLeft;
            s.verified.erase(key);
            return {{}, triesWord(*key)};
        }
        key->triesLeft = key->tryLimit;
        // Each success replaces the ticket with 20 fresh random bytes. The reply is a 00 byte
        // followed by the ticket, 21 bytes in all.
        key->ticket = CardCrypto::randomBytes(20);
        s.verified.insert(key);
        Bytes out{0x00};
        out.insert(out.end(), key->ticket.begin(), key->ticket.end());
        return {out, SW::OK};
    }
    case CommandId::CNSCardTestBiometricTicket:
        // Testing a ticket changes neither the verified state nor the counter.
        return {{}, !key->ticket.empty() && cmd.data == key->ticket ? SW::OK
                                                                    : SW::VerificationFailed};
    case CommandId::CNSCardUseBiometricTicket:
        // A matching ticket marks the key verified without a sample or a counter reset. A mismatch
        // removes the verification but costs no try.
        if (key->ticket.empty() || cmd.data != key->ticket) {
            s.verified.erase(key);
            return {{}, SW::VerificationFailed};
        }
        s.verified.insert(key);
        return {{}, SW::OK};
    default:
        return {{}, SW::InsNotSupported};
    }
}

}  // namespace CardSim
