// What a card holds when it is made: the test content every new card starts
// with, and a small personalised CNS-like card for demonstrations.
//
// The card's own data objects (GET DATA 01xx):
//   0120  connection probe: first byte bit 04 set on a card that takes short
//         APDUs only
//   0118  a tag/length list whose tag 97 holds the communication buffer size
//   0116  free memory in bytes (4 bytes, computed when asked)
//   0117  capabilities: version 01, RSA keys in CRT form 01, CRT generation
//         01, elliptic curves 01, biometric verification 00, largest RSA
//         modulus in bits (2 bytes)
//   0181  serial number
#include "cardsim/Card.h"
#include "cardsim/CardInternal.h"

#include <stdexcept>

namespace CardSim {

using namespace Internal;

// Stores the data objects through operator[], so each call replaces earlier values under the same
// tags; buildDemo relies on this when it overwrites 0181 afterwards.
void Internal::addCardObjects(CardState& s, const Personality& p)
{
    // With extendedApdus false the probe reads 04 00; with it true it reads 00 00.
    s.dataObjects[0x0120] = {uint8_t(p.extendedApdus ? 0x00 : 0x04), 0x00};
    Bytes buf{0x01, 0x01, 0x01};  // a leading object the walk must skip
    // A zero commBufferSize leaves tag 97 out entirely. Otherwise its two bytes are big-endian, so
    // 1024 (0x0400) gives 01 01 01 97 02 04 00.
    if (p.commBufferSize) {
        buf.insert(buf.end(), {0x97, 0x02, uint8_t(p.commBufferSize >> 8),
                               uint8_t(p.commBufferSize)});
    }
    s.dataObjects[0x0118] = buf;
    // The last two bytes, 10 00, give a largest RSA modulus of 0x1000 = 4096 bits.
    s.dataObjects[0x0117] = {0x01, 0x01, 0x01, 0x01, 0x00, 0x10, 0x00};
    s.dataObjects[0x0181] = bytesOf("QSIM0001");
}

// Replaces any existing MF with a fresh DF, and the unique_ptr frees the old tree. Its size is
// copied from s.totalMemory, so that field must already hold the card's memory total when this
// runs.
void Internal::newMF(CardState& s)
{
    s.mf = std::make_unique<CardFile>();
    CardFile& mf = *s.mf;
    mf.kind = CardFile::Kind::DF;
    mf.descriptor = 0x38;
    mf.fid = 0x3F00;
    mf.sm.assign(24, 0);
    mf.size = s.totalMemory;
}

// Starts every access condition at others and then overrides the listed ones, so an index named
// twice takes its last rule. For example, block({{AC::Update, AccessRule::pin(0x10)}},
// AccessRule::never()) leaves every condition never except Update.
AccessBlock Internal::block(std::initializer_list<std::pair<AC::Index, AccessRule>> rules,
                           AccessRule others)
{
    AccessBlock b = accessAll(others);
    for (const auto& r : rules)
        b[r.first] = r.second.toByte();
    return b;
}

namespace {

// Everything of the layout table beside the token DF's PINs: its EFs (empty,
// at their sizes), the object directories, and the DS application with its
// PINs. The SO PIN and the user PIN are made by the caller.
void buildLayout(CardFile& mf, AccessRule so)
{
    // Walks the role's directory path from the MF one FID at a time through child(); the resulting
    // pointer is checked before use below.
    auto dirOf = [&](const CnsLayout::Path& path) {
        CardFile* df = &mf;
        for (uint16_t step : path)
            df = df->child(step);
        return df;
    };
    // A role is skipped when its directory was not reached or its id already exists there, so of
    // two roles with one id the first in table order wins.
    for (const CnsLayout::Role& r : CnsLayout::Roles()) {
        CardFile* holder = dirOf(r.dir);
        // The signature application is made whole below.
        if (!holder || holder->child(r.id) || (r.kind == CnsLayout::Kind::DF && r.id == CnsLayout::kDsDF) ||
            CnsLayout::IsFormerPlace(r))
            continue;
        const CnsLayout::AccessBlock access = CnsLayout::EFAccess(r.acType);
        switch (r.kind) {
        case CnsLayout::Kind::DF:
            // Layout DFs let the user PIN create inside them and reserve delete and admin for the
            // SO; every other condition takes block's default.
            holder->addDF(r.id)->ac = block({{AC::Create, AccessRule::pin(DemoCard::UserPin)},
                                             {AC::Delete, so}, {AC::Admin, so}});
            break;
        case CnsLayout::Kind::Binary: {
            // Binary EFs start as r.size zero bytes; role 5 alone is then given the one-byte
            // content 01.
            CardFile* ef = holder->addEF(r.id, Bytes(r.size, 0x00));
            ef->ac = access;
            if (r.role == 5)
                ef->content = {0x01};
            break;
        }
        case CnsLayout::Kind::CyclicRecord:
            // Here r.size counts records, so the capacity is records times record length: 10
            // records of 20 bytes give 200.
            holder->addRecordEF(r.id, 0x06, r.recordLength, size_t(r.size) * r.recordLength, access);
            break;
        default:
            break;
        }
    }
    // The DS application goes into the directory of role 26, so that role must be in the table and
    // its directory must already exist when this runs.
    CardFile* ds = dirOf(CnsLayout::FindRole(26)->dir)->addDF(CnsLayout::kDsDF, bytesOf(CnsLayout::kDsDFName));
    ds->ac = block({{AC::Create, so}, {AC::Delete, so}, {AC::Admin, so},
                    {AC::Deactivate, AccessRule::pin(CnsLayout::kDsDeactivatePin)},
                    {AC::Activate, AccessRule::pin(CnsLayout::kDsActivatePin)}});
    const AccessRule dsPuk = AccessRule::pin(CnsLayout::kDsPuk);
    // The DS PIN allows 3 tries and is changed under itself. Its Append rule, which is the unblock
    // rule as in the default content's PINs, needs the PUK.
    SecurityObject* dsPin = ds->addObject(SecurityObject::pin(
        CnsLayout::kDsPin, CardState::paddedPin(DemoCard::DsPinValue), 3,
        block({{AC::Update, AccessRule::pin(CnsLayout::kDsPin)}, {AC::Append, dsPuk},
               {AC::Delete, so}})));
    dsPin->unblockRef = CnsLayout::kDsPuk;
    // The PUK allows 5 tries and is changed only under itself.
    ds->addObject(SecurityObject::pin(CnsLayout::kDsPuk, CardState::paddedPin(DemoCard::DsPukValue),
                                      5, block({{AC::Update, dsPuk}, {AC::Delete, so}})));
    // The activate and deactivate PINs share the DS PIN's value and try count but carry only a
    // delete rule.
    for (uint8_t ref : {CnsLayout::kDsActivatePin, CnsLayout::kDsDeactivatePin})
        ds->addObject(SecurityObject::pin(ref, CardState::paddedPin(DemoCard::DsPinValue), 3,
                                          block({{AC::Delete, so}})));
    // Verified and changed only under secure messaging, as on a CNS card.
    const CnsLayout::ObjectSmBlock sm = CnsLayout::DsPinSm();
    // This runs after all four PINs are added, so each of them gets the SM block; an object added
    // to ds later would not.
    for (const auto& o : ds->objects)
        o->sm.assign(sm.begin(), sm.end());
}

}  // namespace

// Rebuilds the default test card from an empty state under m_lock. Unlike buildDemo, it carries
// over no secure-messaging state and ends no session first.
void Card::loadDefaultContent()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_state = CardState();
    newMF(m_state);
    CardFile& mf = *m_state.mf;

    // EF 1000 holds the 32 bytes 00 to 1F, each equal to its offset.
    Bytes counter(32);
    for (size_t i = 0; i < counter.size(); ++i)
        counter[i] = uint8_t(i);
    mf.addEF(0x1000, counter);
    CardFile* df = mf.addDF(0x1100, bytesOf("QOR-SIM-APP-01"));
    df->addEF(0x1101, bytesOf("public data, written after PIN 10"), AccessRule::always(),
              AccessRule::pin(0x10));
    // Byte i is (i * 7 + 3) mod 256, so i = 40 gives 283 mod 256 = 27 (0x1B).
    Bytes big(300);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7 + 3);
    df->addEF(0x1102, big, AccessRule::pin(0x10), AccessRule::never());

    // PIN 10 changes after itself and is unblocked after PIN 11; PIN 11
    // changes after itself and cannot be unblocked.
    mf.addObject(SecurityObject::pin(
        0x10, CardState::paddedPin("12345"), 3,
        block({{AC::Update, AccessRule::pin(0x10)}, {AC::Append, AccessRule::pin(0x11)}})));
    mf.addObject(SecurityObject::pin(
        0x11, CardState::paddedPin("87654321"), 3,
        block({{AC::Update, AccessRule::pin(0x11)}, {AC::Append, AccessRule::never()}})));

    // The card objects and key transport key come after the file tree, and currentDF is pointed at
    // the new MF before the content is stored with m_lock still held.
    addCardObjects(m_state, m_personality);
    addKeyTransportKey(m_state);
    m_state.currentDF = m_state.mf.get();
    storeContentLocked();
}

// If buildDemo throws, storeContentLocked is skipped and the lock_guard still releases m_lock.
void Card::loadDemoContent(unsigned rsaBits)
{
    std::lock_guard<std::mutex> g(m_lock);
    buildDemo(rsaBits);
    storeContentLocked();
}

// The key and certificate are made before the state is touched, so a failure throws with the
// previous content intact.
void Card::buildDemo(unsigned rsaBits)
{
    CardCrypto::RsaKey key;
    if (!CardCrypto::generateRsaKey(rsaBits, {}, key))
        throw std::runtime_error("cannot generate the demonstration key");
    Bytes cert;
    if (!CardCrypto::selfSignedCertificate(key, "QOR Demo User", cert))
        throw std::runtime_error("cannot make the demonstration certificate");

    // The SM state is saved before the reset and put back into the fresh state, so secure
    // messaging survives the rebuild.
    endSession();
    const SmState sm = m_state.sm;
    m_state = CardState();
    m_state.sm = sm;
    newMF(m_state);
    addKeyTransportKey(m_state);
    CardFile& mf = *m_state.mf;
    const AccessRule so = AccessRule::pin(DemoCard::SoPin);
    const AccessRule user = AccessRule::pin(DemoCard::UserPin);
    // The MF's rules all need the SO PIN. The SO PIN allows 3 tries and cannot be unblocked.
    mf.ac = block({{AC::Create, so}, {AC::Delete, so}, {AC::Admin, so}, {AC::Update, so}});
    mf.addObject(SecurityObject::pin(DemoCard::SoPin, CardState::paddedPin(DemoCard::SoPinValue),
                                     3, block({{AC::Update, so}, {AC::Append, AccessRule::never()}})));

    CardFile* app = mf.addDF(DemoCard::AppDF, bytesOf(DemoCard::AppName));
    app->ac = block({{AC::Create, so}, {AC::Delete, so}, {AC::Admin, so}});
    SecurityObject* pin = app->addObject(SecurityObject::pin(
        DemoCard::UserPin, CardState::paddedPin(DemoCard::UserPinValue), 3,
        block({{AC::Update, user}, {AC::Append, so}, {AC::Delete, so}})));
    // The unblock reference is kept both in unblockRef and in descriptor byte 6.
    pin->unblockRef = DemoCard::UnblockPin;
    pin->descriptor[6] = DemoCard::UnblockPin;
    app->addObject(SecurityObject::pin(DemoCard::UnblockPin,
                                       CardState::paddedPin(DemoCard::UnblockPinValue), 5,
                                       block({{AC::Update, AccessRule::pin(DemoCard::UnblockPin)},
                                              {AC::Delete, so}})));
    app->addObject(SecurityObject::anyOf(CnsLayout::kUserOrSo, {DemoCard::UserPin, DemoCard::SoPin},
                                         block({{AC::Update, AccessRule::never()}, {AC::Delete, so}})));
    buildLayout(mf, so);
    app->addEF(DemoCard::CertificateEF, cert, AccessRule::always(), user);
    CardFile* labels =
        app->addRecordEF(DemoCard::LabelsEF, 0x05, 0, 512,
                         block({{AC::Update, user}, {AC::Append, user}, {AC::Delete, so}}));
    const std::string label = "QOR Demo User";
    // A record is 01, the label length, then the label bytes: "QOR Demo User" gives 01 0D and 13
    // text bytes, 15 in all.
    Bytes record{0x01, uint8_t(label.size())};
    record.insert(record.end(), label.begin(), label.end());
    labels->records.push_back(record);

    // The id puts the class in the high byte and the reference in the low one, so class 0x20 with
    // reference 0x05 gives 0x2005. Class 0x20 makes a modulus and any other class an exponent.
    // Descriptor byte 1 is 00 for private parts and 0F for public ones.
    auto part = [&](uint8_t cls, uint8_t ref, bool priv, uint8_t d0, const Bytes& value,
                    const AccessBlock& access) {
        auto o = std::make_unique<SecurityObject>();
        o->id = uint16_t(cls << 8 | ref);
        o->kind = cls == 0x20 ? SecurityObject::Kind::RsaModulus : SecurityObject::Kind::RsaExponent;
        o->privateKey = priv;
        o->descriptor = {d0, uint8_t(priv ? 0x00 : 0x0F), 0x00, 0x0F, 0xFF, 0xFF, 0x00, 0x00};
        o->ac = access;
        o->sm.assign(16, 0);
        o->value = value;
        o->allocated = value.size();
        return app->addObject(std::move(o));
    };
    const AccessBlock privateAccess = block(
        {{AC::Use, user}, {AC::Create, user}, {AC::Update, so}, {AC::Delete, so}, {AC::Admin, so}});
    const AccessBlock publicAccess = block({{AC::Update, so}, {AC::Delete, so}, {AC::Admin, so}});
    // The private modulus and exponent share the PrivateKey reference; keepRsaParts then receives
    // the modulus object and the whole generated key.
    SecurityObject* mod = part(0x20, DemoCard::PrivateKey, true, 0x22, key.n, privateAccess);
    part(0x21, DemoCard::PrivateKey, true, 0x02, key.d, privateAccess);
    keepRsaParts(*mod, key);
    part(0x20, DemoCard::PublicKey, false, 0x21, key.n, publicAccess);
    part(0x21, DemoCard::PublicKey, false, 0x01, key.e, publicAccess);

    // keyId equals the id that part() gave the private modulus.
    const uint16_t keyId = uint16_t(0x2000 | DemoCard::PrivateKey);
    app->environments[1] = SecurityEnvironment{
        {0x20, DemoCard::PrivateKey, 0x20, DemoCard::PrivateKey, 0x20, DemoCard::PrivateKey},
        {0x00, 0x00}};
    m_state.powerOnEnvironment = CurrentEnvironment{1, keyId, keyId, keyId, 0};

    addCardObjects(m_state, m_personality);
    // This is set after addCardObjects, which would otherwise leave QSIM0001.
    m_state.dataObjects[0x0181] = bytesOf("QSIMDEMO");
    resetVolatile();
}

}  // namespace CardSim
