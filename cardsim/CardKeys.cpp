// The card's keys: creation of PINs, keys and other security objects,
// security environments, key changes, key-pair generation and the security
// operations (sign, decipher, encipher, key read-out, key agreement), and
// hashing.
#include "cardsim/Card.h"
#include "cardsim/CardInternal.h"

#include <algorithm>

namespace CardSim {

using namespace Internal;
using CNSLib::CommandId;
using Kind = SecurityObject::Kind;

namespace {

// A key part created with a null value is all FF: room kept for a key that
// generation or a later change fills in.
bool placeholder(const Bytes& v)
{
    // An empty value counts too, so a value never set is treated like an all-FF one.
    return v.empty() || std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0xFF; });
}

// The value part of the RSA creation and change commands: the value length
// plus one (its low byte), 00, then the value.
bool rsaValue(const Bytes& part, Bytes& value)
{
    // For example, the value AB CD arrives as 03 00 AB CD, whose first byte is the part's length
    // less one. Only the low byte is compared: for a 256-byte value the first byte is 01. An empty
    // value is refused.
    if (part.size() < 2 || part[1] != 0x00 || part[0] != uint8_t(part.size() - 1))
        return false;
    value.assign(part.begin() + 2, part.end());
    return !value.empty();
}

// Secret keys of the DES and AES kinds share one command: 8 to 24 bytes for
// DES, 16 to 32 for AES. Keys that protect the card's own sessions and
// challenges are DES keys.
bool secretKeyLength(size_t n, bool aesToo)
{
    // Only these exact sizes pass: 8, 16 or 24 bytes always, and 32 only when aesToo is set. A
    // 12-byte key is refused, and so is a 32-byte SM or challenge key.
    return n == 8 || n == 16 || n == 24 || (aesToo && n == 32);
}

// The point of an ECC public-key value: bare, or in its template element 97.
Bytes eccPoint(const Bytes& data, uint8_t tag)
{
    // With tag 97, the data 97 03 P1 P2 P3 gives P1 P2 P3. Data that does not parse as exactly one
    // element starting with that tag comes back whole.
    std::vector<Tlv> items;
    if (!data.empty() && data[0] == tag && splitTlv(data, items) && items.size() == 1)
        return items[0].second;
    return data;
}

}  // namespace

bool Card::rsaKeyOf(uint16_t keyId, bool needPrivate, CardCrypto::RsaKey& out) const
{
    // Only the low byte of keyId counts. The modulus is object 0x2000 plus that byte, and the
    // exponent is 0x2100 plus it, looked up in the modulus's DF. For example, keyId 0x0105 uses
    // objects 0x2005 and 0x2105. A public key needs a set exponent object. A private key gathers
    // its parts, and completeRsaKey must then yield a key with a private part.
    const uint8_t ref = uint8_t(keyId & 0xFF);
    const SecurityObject* mod = m_state.findObject(m_state.currentDF, uint16_t(0x2000 | ref));
    if (!mod || mod->kind != Kind::RsaModulus || placeholder(mod->value))
        return false;
    const SecurityObject* exp = m_state.findObject(mod->owner, uint16_t(0x2100 | ref));
    // A public modulus fails here when a private key is asked for. Without needPrivate, a private
    // modulus still takes the private path below.
    if (needPrivate && !mod->privateKey)
        return false;
    out = CardCrypto::RsaKey();
    out.n = mod->value;
    if (!mod->privateKey) {
        if (!exp || placeholder(exp->value))
            return false;
        out.e = exp->value;
        return true;
    }
    out.e = mod->rsaPublicExponent;
    // The public exponent is taken from a public modulus object in the same DF holding the same
    // modulus value. If several match, the last one in the list decides.
    if (out.e.empty()) {
        // The public half of the same key, when the card holds it.
        for (const auto& o : mod->owner->objects) {
            if (o->kind != Kind::RsaModulus || o->privateKey || o->value != mod->value)
                continue;
            const SecurityObject* pubExp = mod->owner->object(uint16_t(0x2100 | o->ref()));
            if (pubExp && !placeholder(pubExp->value))
                out.e = pubExp->value;
        }
    }
    // d comes only from a set exponent object of the exponent kind. Otherwise completeRsaKey has
    // to work from the other parts.
    if (exp && exp->kind == Kind::RsaExponent && !placeholder(exp->value))
        out.d = exp->value;
    out.p = mod->rsaP;
    out.q = mod->rsaQ;
    out.dp = mod->rsaDP;
    out.dq = mod->rsaDQ;
    out.qinv = mod->rsaQInv;
    return CardCrypto::completeRsaKey(out) && out.hasPrivate();
}

// ---- creation ----------------------------------------------------------------------

Card::Reply Card::onCreateObject(const Request& rq)
{
    // Parses the body as TLV elements and dispatches on P2 and on the elements present. P2 6D
    // makes a security environment. An id without a descriptor (85) re-sets an existing object's
    // conditions. Otherwise, the descriptor bytes and the id's class byte choose the object kind.
    // rq.chosen is set before the access checks, so a refusal still names the command.
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    CardFile* df = s.currentDF;
    std::vector<Tlv> items;
    if (!splitTlv(cmd.data, items))
        return {{}, SW::WrongData};

    if (cmd.p2 == 0x6D) {  // a security environment
        const Bytes* number = findTlv(items, 0x83);
        const Bytes* keys = findTlv(items, 0x8F);
        const Bytes* cond = findTlv(items, 0x86);
        // 83 is the environment number (1 to 255), 8F the six key bytes and 86 the two condition
        // bytes. Any other shape refuses the command.
        if (!number || number->size() != 1 || (*number)[0] == 0 || !keys || keys->size() != 6 ||
            !cond || cond->size() != 2)
            return {{}, SW::WrongData};
        // Key bytes that are all FF or all 00 make an empty environment.
        rq.chosen = placeholder(*keys) || !std::any_of(keys->begin(), keys->end(),
                                                       [](uint8_t b) { return b != 0; })
                        ? CommandId::CNSCardCreateEmptySE
                        : CommandId::CNSCardCreateSE;
        if (!allowed(*df, AC::Create))
            return {{}, SW::SecurityStatus};
        // Only a new number costs 16 bytes of memory. Redefining an existing number replaces it in
        // place at no cost.
        if (!df->environments.count((*number)[0]) && 16 > s.freeMemory())
            return {{}, SW::MemoryFull};
        df->environments[(*number)[0]] = SecurityEnvironment{*keys, *cond};
        return {{}, SW::OK};
    }

    const Bytes* idField = findTlv(items, 0x83);
    const Bytes* desc = findTlv(items, 0x85);
    const Bytes* ac = findTlv(items, 0x86);
    const Bytes* sm = findTlv(items, 0xCB);
    // Every object command needs a two-byte id, an access block of exactly AC::Count bytes and an
    // SM element, which may be empty.
    if (!idField || idField->size() != 2 || !ac || ac->size() != AC::Count || !sm)
        return {{}, SW::WrongData};
    const uint16_t id = get16(*idField, 0);

    if (!desc) {  // new conditions for an existing object
        rq.chosen = CommandId::CNSCardManageACBSO;
        SecurityObject* o = df->object(id);
        if (!o)
            return {{}, SW::RefNotFound};
        // Re-setting conditions needs the object's Admin right, not the DF's Create right.
        if (!allowed(df, *o, AC::Admin))
            return {{}, SW::SecurityStatus};
        std::copy(ac->begin(), ac->end(), o->ac.begin());
        o->sm = *sm;
        return {{}, SW::OK};
    }

    const Bytes* value = findTlv(items, 0x8F);
    if (desc->size() != 8 || !value)
        return {{}, SW::WrongData};
    auto o = std::make_unique<SecurityObject>();
    o->id = id;
    o->descriptor = *desc;
    std::copy(ac->begin(), ac->end(), o->ac.begin());
    o->sm = *sm;
    // cls is the id's high byte, so id 0x2005 has class 20 and reference 05. tries is the low
    // nibble of descriptor byte 3: 0x13 gives 3 tries.
    const uint8_t cls = uint8_t(id >> 8), d0 = (*desc)[0], d2 = (*desc)[2];
    const uint8_t tries = (*desc)[3] & 0x0F;
    std::vector<Tlv> parts;

    if (d0 == 0x02 && cls == 0x00 && d2 == 0x87) {
        rq.chosen = CommandId::CNSCardCreatePIN;
        if (value->size() > 16)
            return {{}, SW::WrongData};
        o->kind = Kind::Pin;
        o->value = *value;
        o->tryLimit = o->triesLeft = tries;
        // Descriptor byte 6 names the unblocking PIN by its low seven bits, with FF meaning none
        // (0). A PIN always reserves 16 bytes, which is why longer values are refused above.
        o->unblockRef = (*desc)[6] == 0xFF ? 0 : uint8_t((*desc)[6] & 0x7F);
        o->allocated = 16;
    } else if (d0 == 0x02 && cls == 0x00 && d2 == 0xEA) {
        rq.chosen = CommandId::CNSCardCreateBiometricKey;
        const Bytes* name = nullptr;
        // The value must be TLV with a non-empty 84 element. Those bytes become the object's
        // value, and other elements are ignored.
        if (!splitTlv(*value, parts) || !(name = findTlv(parts, 0x84)) || name->empty())
            return {{}, SW::WrongData};
        o->kind = Kind::Biometric;
        o->value = *name;
        o->tryLimit = o->triesLeft = tries;
    } else if (d0 == 0x02 && cls == 0x00 && d2 == 0x7F) {
        rq.chosen = CommandId::CNSCardCreateLogicalObject;
        // An odd length splits into a first entry followed by pairs. The 5-byte value a b c d e
        // gives entries a, b, d and joiners c, e. The whole value is also kept.
        if (value->empty() || value->size() % 2 == 0)
            return {{}, SW::WrongData};
        o->kind = Kind::Logical;
        o->entries.push_back((*value)[0]);
        for (size_t i = 1; i + 1 < value->size(); i += 2) {
            o->entries.push_back((*value)[i]);
            o->joiners.push_back((*value)[i + 1]);
        }
        o->value = *value;
    } else if ((d0 == 0x83 && (cls == 0x20 || cls == 0x00)) || (d0 == 0x87 && cls == 0x10)) {
        // Descriptor 87 with class 10 makes an SM key. Descriptor 83 makes a secret key with class
        // 20 and a challenge key with class 00. Only secret keys may be 32 bytes.
        rq.chosen = d0 == 0x87   ? CommandId::CNSCardCreateSMKey
                    : cls == 0x20 ? CommandId::CNSCardCreateDESKey
                                  : CommandId::CNSCardCreateChalResDESKey;
        o->kind = d0 == 0x87 ? Kind::SmKey : cls == 0x20 ? Kind::SecretKey : Kind::ChallengeKey;
        if (!secretKeyLength(value->size(), o->kind == Kind::SecretKey))
            return {{}, SW::WrongData};
        o->value = *value;
        o->tryLimit = o->triesLeft = tries;
    } else if ((d0 == 0x01 || d0 == 0x02) && cls == 0x21) {
        // Exponents take class 21 and moduli class 20, matching the 0x2100 and 0x2000 ids that
        // rsaKeyOf looks for. Descriptor 02 or 22 marks the private half.
        rq.chosen = d0 == 0x01 ? CommandId::CNSCardCreatePublicRSAExpKey
                               : CommandId::CNSCardCreatePrivateRSAExpKey;
        if (!rsaValue(*value, o->value))
            return {{}, SW::WrongData};
        o->kind = Kind::RsaExponent;
        o->privateKey = d0 == 0x02;
    } else if ((d0 == 0x21 || d0 == 0x22) && cls == 0x20) {
        rq.chosen = d0 == 0x21 ? CommandId::CNSCardCreatePublicRSAModKey
                               : CommandId::CNSCardCreatePrivateRSAModKey;
        if (!rsaValue(*value, o->value))
            return {{}, SW::WrongData};
        o->kind = Kind::RsaModulus;
        o->privateKey = d0 == 0x22;
    } else if (d0 == 0xE1 || d0 == 0xE2) {
        rq.chosen = d0 == 0xE1 ? CommandId::CNSCardCreatePrivateECCKey
                               : CommandId::CNSCardCreatePublicECCKey;
        const Bytes* key = nullptr;
        const Bytes* curve = nullptr;
        // The key is element 96 for a private key and 97 for a public one. The curve element 89
        // must be three bytes with EC in the middle, and its last byte later names curve object
        // 0xEC00 plus it in curveOf.
        if (!splitTlv(*value, parts) || !(key = findTlv(parts, d0 == 0xE1 ? 0x96 : 0x97)) ||
            !(curve = findTlv(parts, 0x89)) || curve->size() != 3 || (*curve)[1] != 0xEC)
            return {{}, SW::WrongData};
        o->kind = d0 == 0xE1 ? Kind::EccPrivate : Kind::EccPublic;
        o->value = *key;
        o->curveRef = *curve;
        // A placeholder of a few bytes still reserves 66 bytes for a private key or 133 for a
        // public one. A longer value reserves its own length.
        o->allocated = std::max<size_t>(key->size(), d0 == 0xE1 ? 66 : 133);
    } else if (d0 == 0xE0 && cls == 0xEC) {
        rq.chosen = CommandId::CNSCardCreateECCCurveDataFile;
        if (!splitTlv(*value, parts))
            return {{}, SW::WrongData};
        // curveOf takes each of these five elements as present, so a curve object lacking any of
        // them is never created.
        for (uint8_t tag : {0x90, 0x91, 0x92, 0x93, 0x95})
            if (!findTlv(parts, tag))
                return {{}, SW::WrongData};
        o->kind = Kind::EccCurve;
        o->value = *value;
    } else {
        return {{}, SW::WrongData};
    }

    // A secret value the object wants written wrapped must also arrive
    // wrapped (a public key's parts are no secret, whatever its block says).
    const bool secret = o->kind == Kind::Pin || o->kind == Kind::SecretKey || o->kind == Kind::SmKey ||
                        o->kind == Kind::ChallengeKey || o->kind == Kind::EccPrivate ||
                        ((o->kind == Kind::RsaModulus || o->kind == Kind::RsaExponent) && o->privateKey);
    // A placeholder carries no secret, so it may arrive unwrapped even when the object's SM block
    // asks for protected updates.
    if (secret && !placeholder(o->value) && smRefuses(o->sm, AC::Update))
        return {{}, SW::SmMissing};
    // Once the value is validated, the checks run in this order: DF active, Create allowed on the
    // DF, id free, then enough memory.
    if (!df->active)
        return {{}, SW::ConditionsNotSatisfied};
    if (!allowed(*df, AC::Create))
        return {{}, SW::SecurityStatus};
    if (df->object(id))
        return {{}, SW::FileExists};
    if (o->allocated == 0)
        o->allocated = o->value.size();
    // Each object costs 32 bytes on top of its allocation, so a 16-byte secret key needs 48 free
    // bytes. An allocation of 0 was replaced by the value's length just above.
    if (32 + o->allocated > s.freeMemory())
        return {{}, SW::MemoryFull};
    df->addObject(std::move(o));
    return {{}, SW::OK};
}

// ---- key changes -------------------------------------------------------------------

Card::Reply Card::onChangeKey(const Request& rq)
{
    // Dispatches on the request's first command: a DES or SM key, a public ECC key, a whole
    // private RSA key built from its primes, or the 90 24 form shared by private RSA parts and
    // private ECC keys. Each path finds the object, checks its Update right, validates the data
    // and then replaces the value.
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    // Bit 7 of P2 is masked off to form the RSA and DES reference. The ECC paths use P2 whole.
    const uint8_t ref = cmd.p2 & 0x7F;

    if (rq.first() == CommandId::CNSCardChangeDESKey) {
        SecurityObject* key = s.findObject(s.currentDF, uint16_t(0x2000 | ref));
        // A secret key (class 20) is looked for first, then an SM key (class 10) with the same
        // reference.
        if (!key)
            key = s.findObject(s.currentDF, uint16_t(0x1000 | ref));
        if (!key || (key->kind != Kind::SecretKey && key->kind != Kind::SmKey))
            return {{}, SW::RefNotFound};
        if (!allowed(s.currentDF, *key, AC::Update))
            return {{}, SW::SecurityStatus};
        if (cmd.data.empty())
            return {{}, SW::WrongLength};
        if (!secretKeyLength(cmd.data.size(), key->kind == Kind::SecretKey))
            return {{}, SW::WrongData};
        key->value = cmd.data;
        return {{}, SW::OK};
    }

    if (rq.first() == CommandId::CNSCardChangePublicECCKey) {
        SecurityObject* key = s.findObject(s.currentDF, cmd.p2);
        if (!key || key->kind != Kind::EccPublic)
            return {{}, SW::RefNotFound};
        if (!allowed(s.currentDF, *key, AC::Update))
            return {{}, SW::SecurityStatus};
        if (cmd.data.empty())
            return {{}, SW::WrongLength};
        // The new point may come bare or wrapped in element 97.
        key->value = eccPoint(cmd.data, 0x97);
        return {{}, SW::OK};
    }

    if (rq.first() == CommandId::CNSCardChangePrivateRSAModKey2) {
        SecurityObject* mod = s.findObject(s.currentDF, uint16_t(0x2000 | ref));
        if (!mod || mod->kind != Kind::RsaModulus || !mod->privateKey)
            return {{}, SW::RefNotFound};
        if (!allowed(s.currentDF, *mod, AC::Update))
            return {{}, SW::SecurityStatus};
        std::vector<Tlv> outer, parts;
        // The data must be exactly one E1 element, whose content is itself TLV.
        if (!splitTlv(cmd.data, outer) || outer.size() != 1 || outer[0].first != 0xE1 ||
            !splitTlv(outer[0].second, parts))
            return {{}, SW::WrongData};
        CardCrypto::RsaKey key;
        // The primes together (93) or one by one (91, 92); the CRT exponents
        // and coefficient together (90), each as long as a prime.
        if (const Bytes* pq = findTlv(parts, 0x93)) {
            // A 256-byte 93 element gives a p and a q of 128 bytes each. An odd length cannot
            // split evenly and is refused.
            if (pq->size() < 2 || pq->size() % 2)
                return {{}, SW::WrongData};
            key.p.assign(pq->begin(), pq->begin() + long(pq->size() / 2));
            key.q.assign(pq->begin() + long(pq->size() / 2), pq->end());
        } else {
            const Bytes* p = findTlv(parts, 0x91);
            const Bytes* q = findTlv(parts, 0x92);
            if (!p || !q)
                return {{}, SW::WrongData};
            key.p = *p;
            key.q = *q;
        }
        if (const Bytes* crt = findTlv(parts, 0x90)) {
            // With 128-byte primes, the 90 element must be 384 bytes: dp, then dq, then qinv, 128
            // bytes each.
            if (crt->size() != 3 * key.p.size())
                return {{}, SW::WrongData};
            const long w = long(key.p.size());
            key.dp.assign(crt->begin(), crt->begin() + w);
            key.dq.assign(crt->begin() + w, crt->begin() + 2 * w);
            key.qinv.assign(crt->begin() + 2 * w, crt->end());
        }
        // The public exponent already kept on the modulus is reused. If completeRsaKey fails, the
        // data is refused and nothing has been changed yet.
        key.e = mod->rsaPublicExponent;
        if (!CardCrypto::completeRsaKey(key))
            return {{}, SW::WrongData};
        mod->value = key.n;
        keepRsaParts(*mod, key);
        // The private exponent object of the same reference, in the modulus's DF, receives the new
        // d.
        if (SecurityObject* exp = mod->owner->object(uint16_t(0x2100 | ref)))
            exp->value = key.d;
        return {{}, SW::OK};
    }

    // 90 24 20/21: a private RSA part (reference with bit 7), or with 20 a
    // private ECC key (reference as it is): the object decides.
    const bool exponent = rq.first() == CommandId::CNSCardChangePrivateRSAExpKey;
    const CommandId rsaId = exponent ? CommandId::CNSCardChangePrivateRSAExpKey
                                     : CommandId::CNSCardChangePrivateRSAModKey;
    // The ECC key is looked up with the full P2, bit 7 included. It counts only when the request
    // can be read as the ECC change.
    SecurityObject* ecc = s.findObject(s.currentDF, uint16_t(0x2000 | cmd.p2));
    const bool eccKey = ecc && ecc->kind == Kind::EccPrivate &&
                        rq.is(CommandId::CNSCardChangePrivateECCKey);
    if (rq.is(rsaId) && !eccKey) {
        rq.chosen = rsaId;
        SecurityObject* key =
            s.findObject(s.currentDF, uint16_t((exponent ? 0x2100 : 0x2000) | ref));
        if (!key || (key->kind != Kind::RsaModulus && key->kind != Kind::RsaExponent))
            return {{}, SW::RefNotFound};
        // A public key cannot be changed through this command. The answer is IncompatibleFile, not
        // RefNotFound.
        if (!key->privateKey)
            return {{}, SW::IncompatibleFile};
        if (!allowed(s.currentDF, *key, AC::Update))
            return {{}, SW::SecurityStatus};
        Bytes v;
        if (cmd.data.empty())
            return {{}, SW::WrongLength};
        if (!rsaValue(cmd.data, v))
            return {{}, SW::WrongData};
        key->value = v;
        if (key->kind == Kind::RsaModulus) {
            // A new modulus: the parts known for the old one no longer fit.
            key->rsaP.clear();
            key->rsaQ.clear();
            key->rsaDP.clear();
            key->rsaDQ.clear();
            key->rsaQInv.clear();
        }
        return {{}, SW::OK};
    }
    rq.chosen = CommandId::CNSCardChangePrivateECCKey;
    if (!eccKey)
        return {{}, SW::RefNotFound};
    if (!allowed(s.currentDF, *ecc, AC::Update))
        return {{}, SW::SecurityStatus};
    if (cmd.data.empty())
        return {{}, SW::WrongLength};
    ecc->value = eccPoint(cmd.data, 0x96);
    // The stored public point belonged to the old private key. Once it is cleared, reading this
    // key's data answers RefNotFound until a new pair is generated.
    ecc->eccPublicPoint.clear();
    return {{}, SW::OK};
}

// ---- generation --------------------------------------------------------------------

namespace {

// Finds the curve object named by the last byte of the key's curve reference, searching through
// findObject from the key's DF, and copies its five parameters. False when the reference is not
// three bytes, or when the object is missing or is not a curve.
bool curveOf(const CardState& s, const SecurityObject& key, CardCrypto::EccCurve& curve)
{
    if (key.curveRef.size() != 3)
        return false;
    const SecurityObject* c = s.findObject(key.owner, uint16_t(0xEC00 | key.curveRef[2]));
    std::vector<Tlv> parts;
    if (!c || c->kind != Kind::EccCurve || !splitTlv(c->value, parts))
        return false;
    curve.p = *findTlv(parts, 0x90);
    curve.a = *findTlv(parts, 0x91);
    curve.b = *findTlv(parts, 0x92);
    curve.generator = *findTlv(parts, 0x93);
    curve.order = *findTlv(parts, 0x95);
    return true;
}

}  // namespace

Card::Reply Card::onGenerate(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    const Bytes& b = cmd.data;
    // The data length separates the forms: 4 bytes for ECC, 6 or 8 for RSA. Byte 1 is the key
    // reference, so the object is 0x2000 plus it.
    if (b.size() != 4 && b.size() != 6 && b.size() != 8)
        return {{}, SW::WrongLength};
    const uint8_t ref = b[1];
    SecurityObject* key = s.findObject(s.currentDF, uint16_t(0x2000 | ref));
    rq.chosen = b.size() == 4 ? CommandId::CNSCardGenerateECCKeyPair
                              : CommandId::CNSCardGenerateRSAKeyPair;
    if (!key)
        return {{}, SW::RefNotFound};

    // The object decides: a private ECC key takes this path whatever the data length.
    if (key->kind == Kind::EccPrivate) {
        rq.chosen = CommandId::CNSCardGenerateECCKeyPair;
        if (!allowed(s.currentDF, *key, AC::Create))
            return {{}, SW::SecurityStatus};
        CardCrypto::EccCurve curve;
        if (!curveOf(s, *key, curve))
            return {{}, SW::RefNotFound};
        Bytes priv, pub;
        if (!CardCrypto::generateEccKey(curve, priv, pub))
            return {{}, SW::WrongData};
        key->value = priv;
        key->eccPublicPoint = pub;
        // The object whose id is the bare reference (class 00) gets the new point when it is an
        // ECC public key. The point is also kept on the private key for reading key data.
        if (SecurityObject* pubKey = key->owner->object(ref))
            if (pubKey->kind == Kind::EccPublic)
                pubKey->value = pub;
        return {{}, SW::OK};
    }

    rq.chosen = CommandId::CNSCardGenerateRSAKeyPair;
    // RSA generation needs the longer form, because it reads byte 3.
    if (b.size() == 4)
        return {{}, SW::WrongLength};
    SecurityObject* exp = key->owner->object(uint16_t(0x2100 | ref));
    if (key->kind != Kind::RsaModulus || !key->privateKey || !exp)
        return {{}, SW::RefNotFound};
    if (!allowed(s.currentDF, *key, AC::Create))
        return {{}, SW::SecurityStatus};
    // The modulus object's current length fixes the key size: a 128-byte placeholder gives 1024
    // bits. Lengths of 64 to 512 bytes are accepted.
    const size_t bits = key->value.size() * 8;
    if (bits < 512 || bits > 4096)
        return {{}, SW::WrongData};
    // The public half goes to the key named by the parameter word's low
    // byte (0: none); its exponent object holds the exponent to use.
    const uint8_t pubRef = b[3];
    SecurityObject* pubMod = nullptr;
    SecurityObject* pubExp = nullptr;
    if (pubRef) {
        pubMod = s.findObject(s.currentDF, uint16_t(0x2000 | pubRef));
        pubExp = s.findObject(s.currentDF, uint16_t(0x2100 | pubRef));
        if (!pubMod || !pubExp || pubMod->kind != Kind::RsaModulus || pubMod->privateKey)
            return {{}, SW::RefNotFound};
    }
    Bytes e;
    // A set, odd public exponent (its last byte odd) is used. Otherwise e stays empty and
    // generateRsaKey chooses.
    if (pubExp && !placeholder(pubExp->value) && (pubExp->value.back() & 1))
        e = pubExp->value;
    CardCrypto::RsaKey k;
    if (!CardCrypto::generateRsaKey(unsigned(bits), e, k))
        return {{}, SW::WrongData};
    key->value = k.n;
    keepRsaParts(*key, k);
    // The private exponent object gets d. When a public pair was named, it gets n and e, so both
    // halves hold the same key.
    exp->value = k.d;
    if (pubMod) {
        pubMod->value = k.n;
        pubExp->value = k.e;
    }
    return {{}, SW::OK};
}

// ---- security operations -----------------------------------------------------------

Card::Reply Card::onSecurityOperation(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    CardCrypto::RsaKey rsa;
    // Id 0 means no key. Otherwise only the low byte counts, as the modulus object 0x2000 plus it.
    auto keyObject = [&](uint16_t id) {
        return id ? s.findObject(s.currentDF, uint16_t(0x2000 | (id & 0xFF))) : nullptr;
    };
    // The RSA key of id, into rsa, when its object exists and op is allowed
    // on it: 9000, or the status word to answer (notUsable: the object holds
    // no key, or with privateOnly no private key).
    auto rsaFor = [&](uint16_t id, AC::Index op, bool privateOnly, uint16_t notUsable) -> uint16_t {
        // The checks run in order: the key object exists in a usable DF, the operation is allowed,
        // and rsaKeyOf can build the key into rsa.
        SecurityObject* key = keyObject(id);
        // A key of a deactivated application (the signature DF after its
        // deactivation) does nothing until the DF is activated again.
        if (!key || !usable(key->owner))
            return SW::ConditionsNotSatisfied;
        if (!allowed(s.currentDF, *key, op))
            return SW::SecurityStatus;
        // Without privateOnly, a public key is tried first and a private key's public half second.
        const bool found = privateOnly ? rsaKeyOf(id, true, rsa)
                                       : rsaKeyOf(id, false, rsa) || rsaKeyOf(id, true, rsa);
        return found ? SW::OK : notUsable;
    };

    switch (rq.first()) {
    case CommandId::CNSCardRSASign: {
        const uint16_t sw = rsaFor(keyFor(s.se.sign), AC::Use, true, SW::IncompatibleFile);
        if (sw != SW::OK)
            return {{}, sw};
        Bytes data = cmd.data;
        if (data.empty()) {
            // No data: the hash the card computed last.
            if (s.lastHash.empty())
                return {{}, SW::ConditionsNotSatisfied};
            // The DigestInfo prefix of the hash's algorithm goes before the stored hash, so the
            // key signs a complete DigestInfo.
            data = CardCrypto::digestInfoPrefix(s.lastHashAlgorithm);
            data.insert(data.end(), s.lastHash.begin(), s.lastHash.end());
            // The hash is used up: another sign without data answers ConditionsNotSatisfied until
            // onHash runs again.
            s.lastHash.clear();
        }
        Bytes sig;
        if (!CardCrypto::rsaSign(rsa, data, sig))
            return {{}, SW::WrongData};
        return {sig, SW::OK};
    }
    case CommandId::CNSCardRSADecryptSMKeys:
        return onSessionKeys(rq);
    case CommandId::CNSCardRSADecrypt: {
        // The ciphertext follows a leading 00 byte, which is stripped before decryption. Data
        // without it is refused.
        if (cmd.data.empty() || cmd.data[0] != 0x00)
            return {{}, SW::WrongData};
        const uint16_t sw = rsaFor(keyFor(s.se.decipher), AC::Use, true, SW::IncompatibleFile);
        if (sw != SW::OK)
            return {{}, sw};
        Bytes plain;
        if (!CardCrypto::rsaDecrypt(rsa, Bytes(cmd.data.begin() + 1, cmd.data.end()), plain))
            return {{}, SW::WrongData};
        return {plain, SW::OK};
    }
    case CommandId::CNSCardRSAEncrypt: {
        const uint16_t sw = rsaFor(keyFor(s.se.decipher), AC::Use, false, SW::IncompatibleFile);
        if (sw != SW::OK)
            return {{}, sw};
        if (cmd.data.empty())
            return {{}, SW::WrongLength};
        // The reply takes decrypt's input form: 00, then the ciphertext. Encryption also accepts a
        // public key.
        Bytes out{0x00}, c;
        if (!CardCrypto::rsaEncrypt(rsa, cmd.data, c))
            return {{}, SW::WrongData};
        out.insert(out.end(), c.begin(), c.end());
        return {out, SW::OK};
    }
    case CommandId::CNSCardRsaGetKeyData:
    case CommandId::CNSCardECCGetKeyData: {
        // An ECC key of reference P2 answers with its point; else P2 names a
        // part (10 modulus, 11 public exponent) of the selected RSA key.
        SecurityObject* ecc = s.findObject(s.currentDF, cmd.p2);
        // P2 may name an ECC public key by its id. Otherwise it is tried as a reference under
        // class 20.
        if (!ecc || ecc->kind != Kind::EccPublic)
            ecc = s.findObject(s.currentDF, uint16_t(0x2000 | cmd.p2));
        const bool rsaPart = cmd.p2 == 0x10 || cmd.p2 == 0x11;
        const bool eccKey = ecc && (ecc->kind == Kind::EccPublic || ecc->kind == Kind::EccPrivate);
        // The ECC path is taken when the request can be read as the ECC command and either an ECC
        // key was found or P2 cannot name an RSA part.
        if ((eccKey || !rsaPart) && rq.is(CommandId::CNSCardECCGetKeyData)) {
            rq.chosen = CommandId::CNSCardECCGetKeyData;
            if (!eccKey)
                return {{}, SW::RefNotFound};
            if (!allowed(s.currentDF, *ecc, AC::Read))
                return {{}, SW::SecurityStatus};
            // A private key answers with the point kept from generation, which is empty after a
            // private key change.
            const Bytes& point = ecc->kind == Kind::EccPublic ? ecc->value : ecc->eccPublicPoint;
            if (point.empty())
                return {{}, SW::RefNotFound};
            return {point, SW::OK};
        }
        rq.chosen = CommandId::CNSCardRsaGetKeyData;
        if (cmd.p2 != 0x10 && cmd.p2 != 0x11)
            return {{}, SW::WrongP1P2};
        // The RSA key is the environment's selected key, else its signing key, else its
        // deciphering key. These ids go to rsaFor as they are, not through keyFor.
        const uint16_t id = s.se.selectedKey ? s.se.selectedKey : s.se.sign ? s.se.sign : s.se.decipher;
        const uint16_t sw = rsaFor(id, AC::Read, false, SW::RefNotFound);
        if (sw != SW::OK)
            return {{}, sw};
        return {cmd.p2 == 0x10 ? rsa.n : rsa.e, SW::OK};
    }
    case CommandId::CNSCardECCGetSharedKey: {
        // Key agreement uses the deciphering key, which must be a private ECC key. The peer's
        // point may be bare or wrapped in 97, and the reply is 00 followed by the shared secret.
        const uint16_t id = keyFor(s.se.decipher);
        SecurityObject* key = keyObject(id);
        if (!key || key->kind != Kind::EccPrivate)
            return {{}, SW::ConditionsNotSatisfied};
        if (!allowed(s.currentDF, *key, AC::Use))
            return {{}, SW::SecurityStatus};
        if (cmd.data.empty())
            return {{}, SW::WrongLength};
        CardCrypto::EccCurve curve;
        if (!curveOf(s, *key, curve))
            return {{}, SW::RefNotFound};
        Bytes secret;
        if (!CardCrypto::eccAgree(curve, key->value, eccPoint(cmd.data, 0x97), secret))
            return {{}, SW::WrongData};
        Bytes out{0x00};
        out.insert(out.end(), secret.begin(), secret.end());
        return {out, SW::OK};
    }
    case CommandId::CNSCardGetPublicBiometricData: {
        if (cmd.data.size() != 3)
            return {{}, SW::WrongData};
        // The third data byte is the finger. 0 asks for the list of enrolled fingers.
        const uint8_t finger = cmd.data[2];
        SecurityObject* bio = nullptr;
        // Searches the current DF, then each DF above it, and takes the first biometric object of
        // the nearest DF that has one.
        for (const CardFile* df = s.currentDF; df && !bio; df = df->parent)
            for (const auto& o : df->objects)
                if (!bio && o->kind == Kind::Biometric)
                    bio = o.get();
        if (!bio)
            return {{}, SW::RefNotFound};
        Bytes out{0x00};
        if (finger == 0) {  // the enrolled fingers
            Bytes list;
            for (const auto& f : bio->fingers)
                list.push_back(f.first);
            appendTlv(out, 0x8A, list);
            return {out, SW::OK};
        }
        auto it = bio->fingers.find(finger);
        if (it == bio->fingers.end())
            return {{}, SW::RefNotFound};
        // The reply holds 8A with the finger number and 82 with its public data. privateData is
        // not included.
        appendTlv(out, 0x8A, {finger});
        appendTlv(out, 0x82, it->second.publicData);
        return {out, SW::OK};
    }
    default:
        return {{}, SW::InsNotSupported};
    }
}

Card::Reply Card::onHash(const Request& rq)
{
    // Hashes the data with the algorithm named by P1 and answers the digest. An unknown P1 gives
    // WrongP1P2, and a hash that fails gives FunctionNotSupported.
    const Command& cmd = rq.cmd;
    if (cmd.data.empty())
        return {{}, SW::WrongLength};
    if (!CardCrypto::hashName(cmd.p1))
        return {{}, SW::WrongP1P2};
    Bytes digest;
    if (!CardCrypto::hash(cmd.p1, cmd.data, digest))
        return {{}, SW::FunctionNotSupported};
    // Kept with its algorithm for an RSA sign without data. Each hash replaces the previous one,
    // so that sign uses the latest digest.
    m_state.lastHash = digest;
    m_state.lastHashAlgorithm = cmd.p1;
    return {digest, SW::OK};
}

}  // namespace CardSim
