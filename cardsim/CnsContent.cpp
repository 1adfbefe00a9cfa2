// The blank and the personalised CNS card (see CnsContent.h).
//
// Access on both cards: the MF takes new files and gives up old ones after
// the first transport key, so only personalisation reshapes it. The token
// application (DF 1100) does so after the SO PIN, which personalisation has
// verified too (the default administrator PIN on a blank card). Object
// directories take new objects after the user PIN; the signature
// application (inside the token application) takes its keys after its own
// PIN and their companion files after the user PIN. Files carry the blocks
// of their role's access type from the layout table; the signature
// application's existence map starts with its free key references.
//
// What the personalised card leaves out on purpose: the cache-counter
// backup (role 17), which personalisation deletes when it ends, and the
// diversify data (role 8), made the first time it is set. The token
// database files hold exactly their records, as personalisation writes them.
#include "cardsim/CnsContent.h"

#include "cardsim/Card.h"
#include "cardsim/CardInternal.h"
#include "cns/layout/CnsLayout.h"
#include "cns/layout/CnsPolicy.h"
#include "platform/PinComplexity.h"
#include "platform/cryptoki.h"
#include "token/storage/PinPolicyRecords.h"
#include "token/storage/TokenDatabase.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace CardSim {
namespace CnsCard {

using namespace Internal;

namespace {

AccessRule pinRule(uint8_t ref)
{
    return AccessRule::pin(ref);
}

AccessBlock fromLayout(const CnsLayout::AccessBlock& b)
{
    AccessBlock out;
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// The card as it leaves the factory: the card's data objects, the MF with
// the administrator PIN, the two transport keys and the key-transport key.
void factoryCard(CardState& s, const Personality& p, const char* adminPin)
{
    s = CardState();
    newMF(s);
    CardFile& mf = *s.mf;
    const AccessRule t1 = pinRule(CnsLayout::kTransportKey);
    const AccessRule so = pinRule(CnsLayout::kSoPin);
    mf.ac = block({{AC::Create, t1}, {AC::Delete, t1}, {AC::Admin, t1}, {AC::Update, t1}});
    mf.addObject(SecurityObject::pin(CnsLayout::kSoPin, CardState::paddedPin(adminPin), SoPinTries,
                                     block({{AC::Update, so}, {AC::Append, AccessRule::never()},
                                            {AC::Delete, so}})));
    for (auto key : {std::make_pair(CnsLayout::kTransportKey, CnsLayout::kTransportKeyValue),
                     std::make_pair(CnsLayout::kTransportKey2, CnsLayout::kTransportKey2Value)})
        mf.addObject(SecurityObject::pin(key.first, CardState::paddedPin(key.second),
                                         TransportKeyTries, accessAll(AccessRule::never())));

    addCardObjects(s, p);
    s.dataObjects[0x0181] = bytesOf(SerialNumber);
    addKeyTransportKey(s);
    s.currentDF = s.mf.get();
}

CardFile* dirOf(CardFile& mf, const CnsLayout::Path& path)
{
    CardFile* df = &mf;
    for (uint16_t step : path)
        df = df ? df->child(step) : nullptr;
    return df;
}

Bytes padded(const std::string& text, size_t size, uint8_t fill)
{
    Bytes b(text.begin(), text.end());
    b.resize(size, fill);
    return b;
}

void putLE32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The content a file role of the personalised card starts with.
Bytes initialContent(const CnsLayout::Role& r, const PersonalisedOptions& o,
                     const DatabaseFiles& db)
{
    switch (r.role) {
    case 5:
        return {0x04};  // verification type as personalisation leaves it
    case 6:
        return personalisedTokenInfo(o);
    case 9:
        return db.eeed;
    case 11:
        return db.eeee;
    case 13:
        return db.eeef;
    case 15:
        return CnsLayout::InitialDsExistenceMap();
    case 16: {
        Bytes c(r.size, 0x00);
        c[3] = PinFreshness;
        putLE32(c, 4, CacheCounter);
        return c;
    }
    default:
        return Bytes(r.size, 0x00);
    }
}

// The digital-signature application with its four PINs, in the token
// application.
void addDsApplication(CardFile& app)
{
    const AccessRule so = pinRule(CnsLayout::kSoPin);
    const AccessRule dsPin = pinRule(CnsLayout::kDsPin);
    const AccessRule dsPuk = pinRule(CnsLayout::kDsPuk);
    CardFile* ds = app.addDF(CnsLayout::kDsDF, bytesOf(CnsLayout::kDsDFName));
    // Signature keys are made in it after the signature PIN, the one PIN a
    // key generation there presents; their companion files after the user
    // PIN, which the module presents for them once the key is made.
    ds->ac = block({{AC::Create, pinRule(CnsLayout::kDsPinOrUser)}, {AC::Delete, so}, {AC::Admin, so},
                    {AC::Deactivate, pinRule(CnsLayout::kDsDeactivatePin)},
                    {AC::Activate, pinRule(CnsLayout::kDsActivatePin)}});
    SecurityObject* pin = ds->addObject(SecurityObject::pin(
        CnsLayout::kDsPin, CardState::paddedPin(DsPinValue), UserPinTries,
        block({{AC::Update, dsPin}, {AC::Append, dsPuk}, {AC::Delete, so}})));
    pin->unblockRef = CnsLayout::kDsPuk;
    pin->descriptor[6] = CnsLayout::kDsPuk;
    ds->addObject(SecurityObject::pin(CnsLayout::kDsPuk, CardState::paddedPin(DsPukValue), PukTries,
                                      block({{AC::Update, dsPuk}, {AC::Delete, so}})));
    ds->addObject(SecurityObject::pin(CnsLayout::kDsActivatePin,
                                      CardState::paddedPin(DsActivatePinValue), UserPinTries,
                                      block({{AC::Delete, so}})));
    ds->addObject(SecurityObject::pin(CnsLayout::kDsDeactivatePin,
                                      CardState::paddedPin(DsDeactivatePinValue), UserPinTries,
                                      block({{AC::Delete, so}})));
    // The four PINs are verified and changed only under secure messaging.
    const CnsLayout::ObjectSmBlock sm = CnsLayout::DsPinSm();
    for (const auto& o : ds->objects)
        o->sm.assign(sm.begin(), sm.end());
    ds->addObject(SecurityObject::anyOf(CnsLayout::kDsPinOrUser, {CnsLayout::kDsPin, CnsLayout::kUserPin},
                                        block({{AC::Update, AccessRule::never()}, {AC::Delete, so}})));
}

// The user's PIN and its unblocking PIN, and with the option the biometric
// reference, in the token application.
void addUserSecrets(CardFile& app, const PersonalisedOptions& o)
{
    const AccessRule so = pinRule(CnsLayout::kSoPin);
    const AccessRule user = pinRule(CnsLayout::kUserPin);
    SecurityObject* pin = app.addObject(SecurityObject::pin(
        CnsLayout::kUserPin, CardState::paddedPin(UserPinValue), UserPinTries,
        block({{AC::Update, user}, {AC::Append, so}, {AC::Delete, so}})));
    pin->unblockRef = CnsLayout::kUserPuk;
    pin->descriptor[6] = CnsLayout::kUserPuk;
    app.addObject(SecurityObject::pin(CnsLayout::kUserPuk, CardState::paddedPin(UserPukValue),
                                      PukTries,
                                      block({{AC::Update, pinRule(CnsLayout::kUserPuk)},
                                             {AC::Delete, so}})));
    app.addObject(SecurityObject::anyOf(CnsLayout::kUserOrSo, {CnsLayout::kUserPin, CnsLayout::kSoPin},
                                        block({{AC::Update, AccessRule::never()}, {AC::Delete, so}})));
    if (!o.biometric)
        return;
    auto bio = std::make_unique<SecurityObject>();
    bio->id = CnsLayout::kBiometric;
    bio->kind = SecurityObject::Kind::Biometric;
    bio->descriptor = {0x02, UserPinTries, 0xEA, UserPinTries, 0xFF, 0xFF, 0x00, 0x00};
    // The SO enrols and removes fingers for the user.
    bio->ac = block({{AC::Update, pinRule(CnsLayout::kUserOrSo)}, {AC::Append, so}, {AC::Delete, so}});
    bio->sm.assign(16, 0);
    bio->value = bytesOf("QSIM-BIO");
    bio->tryLimit = bio->triesLeft = UserPinTries;
    bio->fingers[1] = SecurityObject::Finger{bytesOf("QSIM-BIO"), bytesOf(FingerSample),
                                             bytesOf("PUBLIC-TEMPLATE-1")};
    app.addObject(std::move(bio));
}

}  // namespace

void buildBlank(CardState& s, const Personality& p)
{
    factoryCard(s, p, CnsLayout::kDefaultAdminPinValue);
}

void buildPersonalised(CardState& s, const Personality& p, const PersonalisedOptions& o)
{
    factoryCard(s, p, SoPinValue);
    // The biometric card's operating system says it verifies fingers.
    if (o.biometric)
        s.dataObjects[0x0117].at(4) = 0x01;
    CardFile& mf = *s.mf;
    const AccessRule so = pinRule(CnsLayout::kSoPin);
    const AccessRule user = pinRule(CnsLayout::kUserPin);
    const DatabaseFiles db = personalisedDatabase(o);

    // DFs before what they hold, then the table's order.
    std::vector<CnsLayout::Role> roles = CnsLayout::Roles();
    std::stable_sort(roles.begin(), roles.end(), [](const CnsLayout::Role& a, const CnsLayout::Role& b) {
        const bool aDF = a.kind == CnsLayout::Kind::DF, bDF = b.kind == CnsLayout::Kind::DF;
        if (aDF != bDF)
            return aDF;
        return aDF && a.dir.size() < b.dir.size();
    });
    for (const CnsLayout::Role& r : roles) {
        CardFile* holder = dirOf(mf, r.dir);
        // The signature application is made whole below.
        if (!holder || holder->child(r.id) || (r.kind == CnsLayout::Kind::DF && r.id == CnsLayout::kDsDF) ||
            CnsLayout::IsFormerPlace(r))
            continue;
        switch (r.kind) {
        case CnsLayout::Kind::DF: {
            const bool app = r.id == CnsLayout::kTokenDF;
            CardFile* df = holder->addDF(r.id, app ? bytesOf(CnsLayout::kTokenDFName) : Bytes());
            df->ac = block({{AC::Create, app ? so : user}, {AC::Delete, so}, {AC::Admin, so}});
            if (app)
                addUserSecrets(*df, o);
            break;
        }
        case CnsLayout::Kind::Binary: {
            if (r.role == 8 || r.role == 17)
                break;
            CardFile* ef = holder->addEF(r.id, initialContent(r, o, db));
            ef->ac = fromLayout(CnsLayout::EFAccess(r.acType));
            break;
        }
        case CnsLayout::Kind::CyclicRecord:
            holder->addRecordEF(r.id, 0x06, r.recordLength, size_t(r.size) * r.recordLength,
                                fromLayout(CnsLayout::EFAccess(r.acType)));
            break;
        default:  // PINs and the biometric reference: made with their DFs
            break;
        }
    }
    addDsApplication(*dirOf(mf, CnsLayout::FindRole(26)->dir));
    s.currentDF = s.mf.get();
}

DatabaseFiles personalisedDatabase(const PersonalisedOptions& o)
{
    const PINsComplexityStruct p = CnsLayout::DefaultPinPolicy(o.biometric, o.userMustChange);

    unsigned char eeed[storage::kDbWorkingSize], eeee[storage::kDbWorkingSize],
        eeef[storage::kDbWorkingSize];
    std::uint16_t eeedLen = 0, eeeeLen = 0, eeefLen = 0;
    storage::TagBuffer bEeed(eeed, sizeof eeed, &eeedLen), bEeee(eeee, sizeof eeee, &eeeeLen),
        bEeef(eeef, sizeof eeef, &eeefLen);
    storage::WritePinComplexityRecords(p, storage::DbBuffers{&bEeed, &bEeee, &bEeef});
    return DatabaseFiles{Bytes(eeed, eeed + bEeed.Length()), Bytes(eeee, eeee + bEeee.Length()),
                         Bytes(eeef, eeef + bEeef.Length())};
}

Bytes personalisedTokenInfo(const PersonalisedOptions& o)
{
    namespace F = CnsLayout::TokenInfoFile;
    Bytes b(F::kSize, 0x00);
    auto put = [&](size_t at, const Bytes& v) { std::copy(v.begin(), v.end(), b.begin() + long(at)); };
    put(F::kLabel, padded(o.label.substr(0, 32), 32, ' '));
    put(F::kManufacturer, padded(Manufacturer, 32, ' '));
    put(F::kModel, padded(Model, 16, 0x00));  // the model name, then NUL
    put(F::kSerial, padded(SerialNumberText, 16, ' '));
    uint32_t flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    if (o.userMustChange)
        flags |= CKF_USER_PIN_TO_BE_CHANGED;
    if (o.biometric)
        flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    putLE32(b, F::kFlags, flags);
    putLE32(b, F::kMaxPinLen, 16);
    putLE32(b, F::kMinPinLen, 4);
    putLE32(b, F::kTotalPublicMemory, 0xFFFFFFFFu);      // total public: unavailable
    putLE32(b, F::kTotalPublicMemory + 8, 0xFFFFFFFFu);  // total private: unavailable
    b[F::kHardwareVersion] = 1;
    b[F::kFirmwareVersion] = 1;
    b[F::kCardType] = 0;  // the database's card type
    return b;
}

}  // namespace CnsCard
}  // namespace CardSim

// ---- the card's contents by name -----------------------------------------------------

namespace CardSim {

namespace {

struct Registered {
    std::string description;
    Card::ContentBuilder builder;
};

std::mutex& registryLock()
{
    static std::mutex m;
    return m;
}

std::map<std::string, Registered>& registry()
{
    // The token label a client sees, for pkcs11:token= URIs.
    const std::string label = std::string("; token label \"") + CnsCard::Label + "\"";
    static std::map<std::string, Registered> r = {
        {"test", {"test content: DF 1100 with two EFs, PINs 10, 11; no token",
                  [](Card& c) { c.loadDefaultContent(); }}},
        {"demo", {"hand-built card with a certificate and an RSA key pair",
                  [](Card& c) { c.loadDemoContent(2048); }}},
        {"blank", {"blank CNS card from the factory, for C_InitToken; token not initialised, no label yet",
                   [](Card& c) { c.loadBlankContent(); }}},
        {"personalised", {"freshly personalised CNS card: PINs, no object" + label,
                          [](Card& c) { c.loadPersonalisedContent(); }}},
        {"personalised-bio", {"personalised, with a biometric reference" + label,
                              [](Card& c) {
                                  CnsCard::PersonalisedOptions o;
                                  o.biometric = true;
                                  c.loadPersonalisedContent(o);
                              }}},
    };
    return r;
}

}  // namespace

void Card::loadBlankContent()
{
    std::lock_guard<std::mutex> g(m_lock);
    CnsCard::buildBlank(m_state, m_personality);
    storeContentLocked();
}

void Card::loadPersonalisedContent(const CnsCard::PersonalisedOptions& options)
{
    std::lock_guard<std::mutex> g(m_lock);
    CnsCard::buildPersonalised(m_state, m_personality, options);
    storeContentLocked();
}

void Card::registerContent(const std::string& name, const std::string& description,
                           ContentBuilder builder)
{
    std::lock_guard<std::mutex> g(registryLock());
    registry()[name] = Registered{description, std::move(builder)};
}

void Card::loadContent(const std::string& name)
{
    ContentBuilder builder;
    {
        std::lock_guard<std::mutex> g(registryLock());
        auto it = registry().find(name);
        if (it == registry().end())
            throw std::invalid_argument("no card content named " + name);
        builder = it->second.builder;
    }
    builder(*this);
}

std::vector<std::pair<std::string, std::string>> Card::contents()
{
    std::lock_guard<std::mutex> g(registryLock());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : registry())
        out.emplace_back(r.first, r.second.description);
    return out;
}

}  // namespace CardSim
