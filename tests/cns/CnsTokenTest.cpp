// The CNS token (recognition, files, transactions, counters, C_InitToken) and the module over it in this process.
#include "CnsObjects.h"
#include "Listing.h"
#include "WriteKit.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "cardsim/CardCrypto.h"
#include "cardsim/CardState.h"
#include "cardsim/SimulatedPcsc.h"
#include "cns/CnsAdminFile.h"
#include "cns/CnsFiles.h"
#include "cns/TokenInfoFile.h"
#include "cns/TokenLibrary.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/cryptoki.h"
#include "tests/support/Fields.h"
#include "tests/support/Hex.h"
#include "tests/support/RowName.h"
#include "token/FSSharedMemory.h"
#include "token/storage/ByteOrder.h"

namespace CnsTest {
namespace {

namespace CnsCard = CardSim::CnsCard;
using CardSim::CardFile;
using CardSim::CardState;
using TestSupport::Fields;
using TestSupport::SpacedHex;

template <size_t N> std::string Text(const CK_UTF8CHAR (&field)[N]) { return std::string((const char*)field, N); }

// The serial number text kept and blank-padded, the model named by the card type byte (0: none); others refused.
TEST(CnsRecognition, PersonalisedCardBecomesAValidToken)
{
    TokenKit kit;
    EXPECT_TRUE(CnsTokenLibrary::CardIsSupportedByLib(kit.Talker()));
    {
        std::unique_ptr<IToken> built(CnsTokenLibrary::GetLibToken(kit.slot, kit.Talker()));
        CCnsToken* cns = dynamic_cast<CCnsToken*>(built.get());
        ASSERT_NE(nullptr, cns);
        EXPECT_EQ(Fields(true, true, 0),
                  Fields(cns->Valid(), cns->CardSupportedByLibrary(), cns->OpenCardTransactions()));
    }
    const CK_TOKEN_INFO& info = kit.token->Info();
    EXPECT_EQ(std::string(CnsCard::SerialNumber) + "        ", Text(info.serialNumber));
    EXPECT_EQ(CnsCard::Label, Text(info.label).substr(0, std::strlen(CnsCard::Label)));
    EXPECT_EQ(CnsCard::Manufacturer, Text(info.manufacturerID).substr(0, std::strlen(CnsCard::Manufacturer)));
    EXPECT_NE(0u, info.flags & CKF_TOKEN_INITIALIZED);
    CardSim::Card empty;
    const auto talker = TokenKit::NewTalker(empty);
    void* t = static_cast<CNSLib::IApduTalker*>(talker.get());
    EXPECT_FALSE(CnsTokenLibrary::CardIsSupportedByLib(t) || CnsTokenLibrary::CardIsSupportedByLib(nullptr));
    EXPECT_EQ(nullptr, CnsTokenLibrary::GetLibToken(kit.slot, t));
    for (const auto& [type, model] : {std::pair<unsigned char, std::string>{11, "Veltra CNS"}, {0, ""}, {200, ""}}) {
        kit.RoleFile(6)->content[CnsTokenInfo::kCardTypeOffset] = type;
        kit.Restart();
        EXPECT_EQ(model, kit.token->GetModelName()) << int(type);
        EXPECT_EQ(model + std::string(16 - model.size(), ' '), Text(kit.token->Info().model)) << int(type);
    }
    // A demonstration card's certificate: only the listed attributes are set; a card without it fails.
    TokenKit demo(TokenKit::Content::Demo);
    std::unique_ptr<CPKCSObject> cert;  // its listed attributes filled from the card's container certificate
    const auto fill = [&](TokenKit& on, const std::vector<unsigned int>& types) {
        cert = NewObjectOfType(IFileSystem::X509CertificateObject, true, on.token.get(), 0);
        EXPECT_NE(nullptr, cert);
        return InTransaction(*on.token, [&] { on.token->InitializeCns0ContainerFromCert(cert.get(), types); }, false);
    };
    ASSERT_EQ(CKR_OK, fill(demo, {CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE}));
    const CardSim::CardFile* file = demo.card.state().find({CnsLayout::kTokenDF, CnsLayout::kCns0CertificateEF});
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(file->content, ValueOf(*cert, CKA_VALUE));
    const std::string subject = TextOf(*cert, CKA_SUBJECT);  // a Name: a SEQUENCE
    EXPECT_TRUE(subject[0] == '\x30' && subject.find("QOR Demo User") != std::string::npos) << subject;
    EXPECT_EQ(subject, TextOf(*cert, CKA_ISSUER));
    EXPECT_FALSE(ValueOf(*cert, CKA_SERIAL_NUMBER).empty());
    ASSERT_EQ(CKR_OK, fill(demo, {CKA_ISSUER}));
    EXPECT_EQ(subject, TextOf(*cert, CKA_ISSUER));
    EXPECT_TRUE(ValueOf(*cert, CKA_VALUE).empty() && ValueOf(*cert, CKA_SUBJECT).empty());
    TokenKit without;
    EXPECT_NE(CKR_OK, fill(without, {CKA_VALUE}));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { without.token->InitializeCns0ContainerFromCert(nullptr, {CKA_VALUE}); }));
    // Token information: each field at its offset and read back, the card type byte kept; a connection closed by
    // invalidation reopens.
    TokenKit written;
    EXPECT_NE(0u, written.token->GetPCSCCardContext());
    written.token->CloseConnection();
    CardSim::CardFile* stored = written.RoleFile(6);
    ASSERT_NE(nullptr, stored);
    stored->content[CnsTokenInfo::kCardTypeOffset] = 0x0B;
    CK_TOKEN_INFO sent{}, back;
    std::memcpy(sent.label, "Demo token                      ", 32);
    std::memset(sent.manufacturerID, 'M', 32), std::memset(sent.model, 'm', 16);
    std::memcpy(sent.serialNumber, "0123456789ABCDEF", 16), std::memcpy(sent.utcTime, "2026120609000000", 16);
    sent.flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_WRITE_PROTECTED;
    sent.ulMaxSessionCount = 1000, sent.ulMaxPinLen = 16, sent.ulMinPinLen = 4;
    sent.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION, sent.ulFreePrivateMemory = 0x12345678;
    sent.hardwareVersion = {1, 2}, sent.firmwareVersion = {3, 4};
    std::memset(&back, 0xA5, sizeof back);
    written.token->BeginTokenTransaction(false, false);
    written.VerifySo();
    EXPECT_EQ(CKR_OK, CodeOf([&] { written.token->WriteTokenInfo(sent); }));
    EXPECT_EQ(CKR_OK, CodeOf([&] { written.token->ReadTokenInfo(back); }));
    written.token->EndTokenTransaction(false);
    EXPECT_NE(0u, written.token->GetPCSCCardHandle());
    // "Demo token", flags 0x400 | 0x8 | 0x2, 1000 sessions, unavailable, the UTC time; numbers low byte first.
    const struct { size_t offset; std::string hex; } fields[] = {
        {0, "44656D6F20746F6B656E202020202020"}, {32, "4D"}, {64, "6D"}, {80, "30"}, {96, "0A040000"},
        {100, "E8030000"}, {116, "10"}, {120, "04"}, {124, "FFFFFFFF"}, {136, "78563412"}, {140, "01020304"},
        {144, "32303236313230363039303030303030"}};
    for (const auto& f : fields)
        EXPECT_EQ(f.hex, TestSupport::ToHex(stored->content.data() + f.offset, f.hex.size() / 2)) << f.offset;
    EXPECT_EQ(0x0B, stored->content[CnsTokenInfo::kCardTypeOffset]);
    const auto bytes = [](const CK_TOKEN_INFO& i) {  // every field, the padding after the last left out
        return TestSupport::ToHex(reinterpret_cast<const unsigned char*>(&i), offsetof(CK_TOKEN_INFO, utcTime) + 16);
    };
    EXPECT_EQ(bytes(sent), bytes(back));
    // Missing bytes of a short stored (or none, not even a buffer) read as zero; nothing past it is read.
    for (size_t n : {0u, 10u, 97u, 100u, 159u}) {
        std::vector<unsigned char> data(n, 0x11);
        std::memset(&back, 0xA5, sizeof back);
        CnsTokenInfo::Decode(n > 0 ? data.data() : nullptr, n, back);
        EXPECT_EQ(n > 0 ? 0x11 : 0, back.label[0]) << n;
        EXPECT_EQ(n >= 100 ? 0x11111111ul : (n > 96 ? 0x111111ul >> (8 * (99 - n)) : 0ul), back.flags) << n;
        EXPECT_EQ(0, back.utcTime[15]) << n;
    }
}

using Path = std::vector<uint16_t>;
struct PlaceRow { const char* name; IFID* (*make)(); IFID::Kind kind; Path dir; uint16_t id; };
const Path kPrivate{0x1100, 0x1200}, kPublic{0x1100, 0x1300}, kProtected{0x1100, 0x1400}, kDs{0x1100, 0x1500};
constexpr IFID::Kind kEF = IFID::FidInCNSPathDF, kKey = IFID::BSOInCNSPathDF;

const PlaceRow kPlaces[] = {
    {"PrivateObjectFile", [] { return CnsFiles::ObjectFile(1, 0x0621); }, kEF, kPrivate, 0x0621},
    {"PublicCertificate", [] { return CnsFiles::ObjectFile(2, 0x0420); }, kEF, kPublic, 0x0420},
    {"ProtectedMapFile", [] { return CnsFiles::ObjectFile(3, 0x867F); }, kEF, kProtected, 0x867F},
    {"DSKeyFile", [] { return CnsFiles::ObjectFile(6, 0x8641); }, kEF, kDs, 0x8641},
    {"UnknownScopeIsPublic", [] { return CnsFiles::ObjectFile(5, 0x0601); }, kEF, kPublic, 0x0601},
    {"PrivateKeyObject", [] { return CnsFiles::KeyFile(1, 0x21); }, kKey, kPrivate, 0x2021},
    {"PublicKeyObject", [] { return CnsFiles::KeyFile(2, 0x41); }, kKey, kPublic, 0x2041},
    {"GeneralPrivate", [] { return CnsFiles::GeneralFile(true, 0x1FFD); }, kEF, kPrivate, 0x1FFD},
    {"GeneralPublic", [] { return CnsFiles::GeneralFile(false, 0x1FFD); }, kEF, kPublic, 0x1FFD},
    {"GeneralProtected", [] { return CnsFiles::GeneralFile(false, 0x8641); }, kEF, kProtected, 0x8641},
    {"GeneralProtectedMapFile", [] { return CnsFiles::GeneralFile(false, 0x867F); }, kEF, kProtected, 0x867F},
    {"DSCompanion", [] { return CnsFiles::CompanionFile(0x0161, true); }, kEF, kDs, 0x0161},
    {"OtherCompanion", [] { return CnsFiles::CompanionFile(0x0161, false); }, kEF, kPublic, 0x0161},
};

// A refused PIN-status clear still clears the transport key; nested transactions end once; a refused begin opens none.
TEST(CnsTransactions, TransportKeyClearedEvenWhenPinClearFails)
{
    TokenKit kit;
    kit.token->BeginTokenTransaction(false, false);
    kit.token->SetLogin(IToken::kLoginUser);
    kit.token->SetCredentialsPresented(true);
    kit.card.injectFault(CardSim::Fault::statusWord(0x6982, 0x28));
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->EndTokenTransaction(true); }));
    EXPECT_EQ(Fields(1, 0, 0), Fields(kit.token->calls.transportClears, kit.token->OpenCardTransactions(),
                                      kit.card.pendingFaults()));
    std::vector<int> open;  // the transactions open after each step
    const auto step = [&](auto f) { EXPECT_EQ(CKR_OK, CodeOf(f)); open.push_back(kit.token->OpenCardTransactions()); };
    step([&] { kit.token->BeginTokenTransaction(false, false), kit.token->BeginTokenTransaction(false, true); });
    step([&] { kit.token->EndTokenTransaction(false); });
    step([&] { kit.token->EndTokenTransaction(true); });
    step([&] { kit.token->EndTokenTransaction(true), kit.token->AbortTokenTransaction(); });
    kit.token->ActAs(IToken::kLoginUser, "00000");
    EXPECT_EQ(CKR_PIN_INCORRECT, CodeOf([&] { kit.token->BeginTokenTransaction(true, false); }));
    step([&] { kit.token->SetLogin(IToken::kLoginNobody); });
    step([&] { kit.token->BeginTokenTransaction(true, true); });
    step([&] { kit.token->EndTokenTransaction(true); });
    EXPECT_EQ((std::vector<int>{2, 1, 0, 0, 0, 1, 0}), open);
}

// Files of scope 1 private, 2 public, 3 protected, their type's block and scanned name (null: none).
struct Placed { int scope; uint16_t fid; unsigned type; const char* name; };
const Placed kFiles[] = {
    {2, 0x0420, 0x400, "ksc00"}, {2, 0x0400, 0x400, "kxc00"}, {2, 0x0601, 0x600, ""},
    {2, 0x0125, 0x100, "ksp5"},  {2, 0x1FFD, 0, nullptr}, {2, 0x0705, 0, nullptr},  // no object types
    {3, 0x867F, 0x600, "cmapfile"}, {3, 0x8422, 0x400, "ksc02"},
    {1, 0x0220, 0x200, "kss0"},  {1, 0x0641, 0x600, ""},   {1, 0x0305, 0x300, ""},
};

TEST(CnsObjectListing, CertificateIsFoundByItsFileName)
{
    TokenKit kit;
    CardSim::Bytes der;
    ASSERT_TRUE(CardSim::CardCrypto::selfSignedCertificate(Key1024(), "Listing test", der));
    PutPublicObjects(*kit.token, 1, der);
    // A name on the card, and one that is not: the type is told either way.
    for (const std::string name : {"ksc00", "ksc05"}) {
        CK_ATTRIBUTE fileName = {CKA_QOR_FILE_NAME, const_cast<char*>(name.data()), 5};
        std::vector<IObjectId*> ids;
        IFileSystem::ObjectType_t type = IFileSystem::NoObjectType;
        const auto find = [&] { kit.token->GetObjectIdsByFilename(nullptr, 0, &fileName, ids, type); };
        EXPECT_EQ(CKR_OK, InTransaction(*kit.token, find, false));
        EXPECT_EQ(IFileSystem::X509CertificateObject, type) << name;
        ASSERT_EQ(name == "ksc00" ? 1u : 0u, ids.size()) << name;
        for (IObjectId* id : ids)
            EXPECT_EQ(kCertificateFid, std::unique_ptr<BaseObjectId>(dynamic_cast<BaseObjectId*>(id))->GetId());
    }
    // Finding by a private key's name, or a name outside the scheme, needs the user logged in.
    const struct { std::string name; bool login; } rows[] = {
        {"kxc01", false}, {"ksc00", false}, {"ksp03", false}, {"kxp1f", false}, {"kss01", true}, {"kxs02", true},
        {"cmapfile", false}, {"cmapfil", true}, {"ksc", true}, {std::string(17, 'k'), true}, {"something", true}};
    for (const auto& r : rows) {
        CK_ATTRIBUTE a{CKA_QOR_FILE_NAME, const_cast<char*>(r.name.data()), static_cast<CK_ULONG>(r.name.size())};
        EXPECT_EQ(r.login, kit.token->IsLoginRequiredInFindByFilename(&a)) << r.name;
    }
    EXPECT_TRUE(kit.token->IsLoginRequiredInFindByFilename(nullptr));
    EXPECT_FALSE(kit.token->IsLoginRequiredInGetObjectIds(IFileSystem::PrivateKeyObject, 1));
    // A scan of a scope records every object file of it.
    for (const auto scope : {IObjectId::ScopePublic, IObjectId::ScopePrivate}) {
        SCOPED_TRACE(scope == IObjectId::ScopePublic ? "public" : "private");
        TokenKit scanned;
        for (const Placed& p : kFiles) scanned.PutFile(p.scope, p.fid, Bytes(16, 0));
        CCnsAdminFile admin(*scanned.token, IFileSystem::DataObject, scanned.token->Api());
        const auto df = std::make_unique<CSharedMemoryForDF>();
        df->Reset(), scanned.card.clearCommandLog();
        admin.GetAdminIdsInDir(scope, *df);
        EXPECT_EQ(scope == IObjectId::ScopePublic ? 2u : 1u, scanned.Count(0x16));  // public: protected too
        unsigned expected = 0;
        for (const Placed& p : kFiles) {
            const bool inScope = p.name != nullptr && (p.scope == 1) == (scope == IObjectId::ScopePrivate);
            expected += inScope;
            const storage::ObjectInfo& info = (*df)[p.type == 0 ? 0x600 : p.type].m_ids[p.fid & 0x7F];
            EXPECT_EQ(inScope ? p.fid : 0, info.m_fid) << std::hex << p.fid;
            EXPECT_EQ(inScope ? p.name : "", info.Name()) << std::hex << p.fid;
        }
        unsigned used = 0;
        for (unsigned type : {0x100u, 0x200u, 0x300u, 0x400u, 0x500u, 0x600u})
            for (const auto& info : (*df)[type].m_ids) used += info.m_fid != 0;
        EXPECT_EQ(expected, used);
    }
    // The name of a file written into the caller's room, and never beyond it.
    FidInCNSPathDFFID cert(CnsLayout::ScopeDir(2), 0x0420);
    char name[20];
    unsigned int length = sizeof name;
    const auto nameOf = [&](unsigned room, BaseObjectId* id) {
        std::memset(name, '#', sizeof name);
        kit.token->GetFileName(cert, name, length = room, id);
        return std::string(name, length) + name[length];
    };
    EXPECT_EQ(std::string("ksc00") + '\0', nameOf(sizeof name, nullptr));
    // The identifier's own name wins over the one made from the file id.
    BaseObjectId id(0x0420, IObjectId::ScopePublic, "kxc07");
    EXPECT_EQ(std::string("kxc07") + '\0', nameOf(sizeof name, &id));
    EXPECT_EQ("ksc#", nameOf(3, nullptr));  // three bytes of room: three bytes written, nothing beyond
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->GetFileName(cert, nullptr, length, nullptr); }));
    // Bit 0x20 the signature half, the low five bits the entry; one map position.
    const struct { unsigned short fid; const char* name; } names[] = {
        {0x0420, "ksc00"}, {0x0400, "kxc00"}, {0x043D, "ksc1d"}, {0x840A, "kxc0a"}, {0x0220, "kss0"}, {0x0200, "kxs0"},
        {0x022A, "kssa"}, {0x021D, "kxs1d"}, {0x0121, "ksp1"}, {0x0103, "kxp3"}, {0x867F, "cmapfile"},
        {0x067F, "cmapfile"}, {0x867E, ""}, {0x0640, ""}, {0x0601, ""}, {0x0340, ""}, {0x0321, ""}, {0x0460, ""},
        {0x0500, ""}, {0x0000, ""}};
    for (const auto& r : names)
        EXPECT_EQ(std::make_pair(std::string(r.name), r.fid == 0x867F),
                  std::make_pair(CnsFiles::FileNameFromFID(r.fid), CnsFiles::IsMapfileId(r.fid))) << std::hex << r.fid;
    // Each kind of file in its directory, under its id.
    for (const PlaceRow& row : kPlaces) {
        std::unique_ptr<IFID> fid(row.make());
        ASSERT_NE(nullptr, fid) << row.name;
        Path dir;
        EXPECT_EQ(Fields(row.kind, row.id, true), Fields(fid->GetKind(), fid->Id(), fid->DirPath(dir))) << row.name;
        EXPECT_EQ(row.dir, dir) << row.name;
    }
}

CK_UTF8CHAR_PTR P(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

// C_InitToken with a label blank-padded to its 32 bytes.
CK_RV InitToken(CCnsToken& token, const char* so, const std::string& label = "Personalised here")
{
    std::string padded = label + std::string(32 - label.size(), ' ');
    return CodeOf([&] { token.Initialize(P(so), std::strlen(so), P(padded), nullptr, nullptr); });
}

// Two tokens with readers of their own names over a card in an image file the first kit makes afresh.
struct TwoUsers {
    const std::string image = "/tmp/qor-follow-image-" + std::to_string(getpid());
    const std::string reader = "QOR_Follow_" + std::to_string(getpid()) + "_";
    std::unique_ptr<WriteKit> a = (std::remove(image.c_str()), std::make_unique<WriteKit>(image, reader + "A"));
    std::unique_ptr<WriteKit> b = std::make_unique<WriteKit>(image, reader + "B");
    ~TwoUsers()
    {
        b.reset(), a.reset();  // the first kit's registry and value set serve both: it goes last
        RemoveReaderIpc(reader + "A"), RemoveReaderIpc(reader + "B"), std::remove(image.c_str());
    }
};

// A card personalised by another user is a new token to every other process, never shown the old PIN.
TEST(CounterFollow, ACardPersonalisedElsewhereIsANewToken)
{
    TwoUsers users;
    WriteKit sibling(users.image, users.reader + "B");
    ISharedMemory &segmentA = users.a->shared->SharedMemory(), &segmentB = users.b->shared->SharedMemory();
    const std::uint8_t versionA = segmentA.GetInitTokenVersion();
    for (WriteKit* kit : {users.a.get(), &sibling}) ASSERT_EQ(CKR_OK, InTransaction(*kit->token, [] {}));
    users.b->token->SetLogin(IToken::kLoginNobody);
    ASSERT_EQ(CKR_OK, InitToken(*users.b->token, "12345678", "Made by B"));
    const std::uint8_t versionB = segmentB.GetInitTokenVersion();
    const struct { const char* name; WriteKit* kit; CK_RV rv; ISharedMemory* segment; uint8_t version; } rows[] = {
        {"the other user's token", users.a.get(), CKR_DEVICE_REMOVED, &segmentA, std::uint8_t(versionA + 1)},
        {"the personalising token", users.b.get(), CKR_OK, &segmentB, versionB},
        {"the same user's other token", &sibling, CKR_DEVICE_REMOVED, &segmentB, versionB}};
    for (const auto& r : rows) {
        const bool loggedIn = r.kit->token->LoginUser() == IToken::kLoginUser;
        r.kit->card.clearCommandLog();
        EXPECT_EQ(r.rv, InTransaction(*r.kit->token, [] {})) << r.name;
        for (const CardSim::LoggedCommand& c : r.kit->card.commandLog())
            EXPECT_NE(0x20, c.plain.size() > 1 ? c.plain[1] : 0) << r.name << ": the old PIN went to the new card";
        if (r.rv == CKR_DEVICE_REMOVED) {  // logged out, waiting to be built anew
            EXPECT_EQ(Fields(true, IToken::kLoginNobody, false),
                      Fields(loggedIn, r.kit->token->LoginUser(), r.kit->token->Valid())) << r.name;
        }
        EXPECT_EQ(r.version, r.segment->GetInitTokenVersion()) << r.name << ": every process of the user rebuilds";
    }
    // A personalisation moves the counter to a new generation, which writers after it never leave.
    const struct { const char* name; unsigned long counter, advanced; /* by personalisation */ } cases[] = {
        {"a card without a counter", 0x00000000, 0x00010000}, {"the simulated card's", 0x00010001, 0x00020001},
        {"high half wrapping", 0xFFFF0005, 0x00000005}, {"low half full", 0x1234FFFF, 0x1235FFFF}};
    for (const auto& c : cases) {
        unsigned long personalised = c.counter;
        CBaseToken::AdvanceCounterGeneration(personalised);
        EXPECT_EQ(c.advanced, personalised) << c.name;
        // Whatever the writers do after either, the two lines never meet.
        std::set<unsigned long> before;
        unsigned long written = c.counter;
        for (int i = 0; i < 2000; ++i, users.a->token->IncrementCacheCounter(written)) before.insert(written);
        unsigned long after = personalised;
        for (int i = 0; i < 2000; ++i, users.a->token->IncrementCacheCounter(after)) {
            EXPECT_EQ(0u, before.count(after)) << c.name << ", write " << i;
            EXPECT_EQ(CBaseToken::CounterGeneration(personalised), CBaseToken::CounterGeneration(after)) << c.name;
        }
        EXPECT_NE(CBaseToken::CounterGeneration(c.counter), CBaseToken::CounterGeneration(personalised)) << c.name;
    }
}

// Files removed or created since the counters were reset, and card transactions left open.
std::vector<long long> RemovalsAndOpen(TokenKit& kit)
{
    uint64_t n = 0;
    for (const auto& f : kit.card.fileCounters()) n += f.second.remove + f.second.create;
    return Fields(n, kit.token->OpenCardTransactions());
}

// The signature application C_InitToken makes: PIN and PUK the SO's, all tries full.
void ExpectDsApplication(CardState& s, const char* so)
{
    const CardFile* ds = s.find(CnsLayout::ScopeDir(6));
    ASSERT_NE(nullptr, ds);
    const CnsLayout::ObjectSmBlock sm = CnsLayout::DsPinSm();
    const struct { uint8_t ref; const char* value; uint8_t tries; } pins[] = {
        {CnsLayout::kDsPin, so, 3}, {CnsLayout::kDsPuk, so, 5},
        {CnsLayout::kDsActivatePin, "1111", 3}, {CnsLayout::kDsDeactivatePin, "2222", 3}};
    for (const auto& p : pins) {
        const CardSim::SecurityObject* o = ds->object(p.ref);
        ASSERT_NE(nullptr, o) << int(p.ref);
        EXPECT_TRUE(CardState::paddedPin(p.value) == o->value && p.tries == o->triesLeft) << int(p.ref);
        EXPECT_EQ(Bytes(sm.begin(), sm.end()), o->sm) << int(p.ref);  // verified and changed only wrapped
    }
    EXPECT_EQ(CnsLayout::kDsPuk, ds->object(CnsLayout::kDsPin)->unblockRef);
}

class LongModelToken : public CCnsToken {
public:
    using CCnsToken::CCnsToken;
    std::string GetModelName() override { return "QSIM CNS EXTENDED MODEL 2"; }
};

// Every file role as on the simulated personalised card: presence, size, access, database.
TEST(Personalisation, BlankCardBecomesTheLayoutsPersonalisedCard)
{
    TokenKit blank(TokenKit::Content::Blank);
    ISharedMemory& segment = blank.slot.SharedMemory();
    const uint8_t version = segment.GetInitTokenVersion() + 1;
    ASSERT_EQ(CKR_OK, InitToken(*blank.token, "12345678"));
    EXPECT_EQ(Fields(version, version), Fields(segment.GetInitTokenVersion(), blank.slot.InitTokenVersion()));
    CardSim::Card reference;
    reference.loadPersonalisedContent();
    CardState &made = blank.card.state(), &want = reference.state();
    for (const CnsLayout::Role& r : CnsLayout::Roles()) {
        if (r.kind == CnsLayout::Kind::Pin || r.kind == CnsLayout::Kind::Biometric) continue;
        SCOPED_TRACE("role " + std::to_string(r.role) + " " + r.what);
        const CardFile *a = made.find(CnsLayout::FullPath(r)), *b = want.find(CnsLayout::FullPath(r));
        ASSERT_EQ(b != nullptr, a != nullptr);
        if (a == nullptr) continue;
        EXPECT_EQ(Fields(b->descriptor, b->size), Fields(a->descriptor, a->size));
        EXPECT_TRUE((r.kind == CnsLayout::Kind::DF && r.role != 26) || b->ac == a->ac);
        EXPECT_TRUE(r.role != 5 || b->content == a->content);
    }
    // Freshness up, a counter-less card's counter at the next generation (no process holds it), no backup, the history.
    const CardFile *counter = blank.RoleFile(16), *app = made.find({CnsLayout::kTokenDF});
    ASSERT_TRUE(counter != nullptr && blank.RoleFile(7) != nullptr && app != nullptr);
    EXPECT_EQ(Fields(1, 0x00010000u, 10 * 20, true), Fields(counter->content[3], storage::GetLE32(&counter->content[4]),
                                                           blank.RoleFile(7)->size, blank.RoleFile(17) == nullptr));
    // The user PIN and its unblocking PIN wait for C_InitPIN; the SO PIN is new.
    EXPECT_TRUE(app->object(CnsLayout::kUserPin) != nullptr && app->object(CnsLayout::kUserPuk) != nullptr);
    EXPECT_EQ(CardState::paddedPin("12345678"), made.pin(CnsLayout::kSoPin)->value);
    ExpectDsApplication(made, "12345678");
    CK_TOKEN_INFO info{};
    ASSERT_EQ(CKR_OK, CodeOf([&] { blank.token->ReadTokenInfo(info); }));
    EXPECT_EQ("Personalised here", Text(info.label).substr(0, 17));
    const CK_FLAGS pinFlags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_INITIALIZED;
    EXPECT_EQ(Fields(CKF_TOKEN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED, 4, 16, true, true),
              Fields(info.flags & pinFlags, info.ulMinPinLen, info.ulMaxPinLen, blank.token->Valid(),
                     blank.token->IsDSSupported()));
    // A listener on the link through C_InitToken and C_InitPIN: PIN values (the activation and deactivation PINs' also
    // in the policy, a file anyone may read) only in a VERIFY or a PIN change; a signature PIN's commands wrapped.
    using namespace CnsLayout;
    std::vector<std::pair<Bytes, bool>> values;  // a value, whether the policy holds it
    auto keep = [&] {
        for (uint8_t ref : {kSoPin, kUserPin, kUserPuk, kDsPin, kDsPuk, kDsActivatePin, kDsDeactivatePin}) {
            const Bytes& v = made.pin(ref)->value;
            values.emplace_back(Bytes(v.begin(), std::find(v.begin(), v.end(), 0xFF)), (ref | 1) == kDsDeactivatePin);
        }
    };
    keep();
    blank.LoggedInAs(IToken::kLoginSO);
    ASSERT_EQ(CKR_OK, blank.InitPIN("24685"));
    keep();
    size_t dsCommands = 0;
    for (const CardSim::LoggedCommand& c : blank.card.commandLog()) {
        const Bytes& p = c.plain;
        const bool pinCommand = p[1] == 0x20 || p[1] == 0x24 || p[1] == 0x2C;
        const uint8_t ref = pinCommand ? p[3] : p.size() > 10 && p[1] == 0xDA && p[7] == 0x83 ? p[10] : 0;
        const bool onDsPin = (ref & 0x7C) == kDsPin;  // 40-43, P2 of a PIN command with 80 or not
        dsCommands += onDsPin;
        EXPECT_TRUE(c.secureMessaging || !onDsPin) << SpacedHex(c.raw);
        for (const auto& [v, inPolicy] : values)
            EXPECT_TRUE(pinCommand || (inPolicy && p[1] == 0xD6) ||
                        std::search(c.raw.begin(), c.raw.end(), v.begin(), v.end()) == c.raw.end()) << SpacedHex(c.raw);
    }
    EXPECT_EQ(4u, dsCommands);
}

// Made again: objects, user PIN and signature application go; the new SO PIN holds.
TEST(Personalisation, PersonalisedCardIsWipedAndRebuilt)
{
    TokenKit kit;
    kit.card.withState([](CardState& s) { s.pin(CnsLayout::kDsPin)->triesLeft = 0; });
    ASSERT_EQ(CKR_OK, InitToken(*kit.token, CnsCard::SoPinValue));
    CardState& s = kit.card.state();
    ExpectDsApplication(s, CnsCard::SoPinValue);
    EXPECT_NE(CardState::paddedPin(CnsCard::UserPinValue), s.pin(CnsLayout::kUserPin)->value);
    // Again: a signature PIN changed since is made anew.
    kit.card.withState([](CardState& st) { st.pin(CnsLayout::kDsPin)->value = CardState::paddedPin("97531"); });
    ASSERT_EQ(CKR_OK, InitToken(*kit.token, CnsCard::SoPinValue));
    ExpectDsApplication(kit.card.state(), CnsCard::SoPinValue);
    EXPECT_TRUE(kit.token->IsDSSupported());
}

// Mend: a wrong SO PIN stops before anything is deleted.
TEST(Personalisation, WrongSoPinDeletesNothing)
{
    TokenKit kit;
    kit.card.resetCounters();
    EXPECT_EQ(CKR_PIN_INCORRECT, InitToken(*kit.token, "99999999"));
    EXPECT_EQ(Fields(0, 0), RemovalsAndOpen(kit));
    EXPECT_TRUE(kit.card.state().find(CnsLayout::ScopeDir(6)) && kit.card.state().find({CnsLayout::kTokenDF, 0x1001}));
    // Mend: a build refused at any write (some are retried or may fail without harm) leaves no PIN verified.
    unsigned failed = 0;
    for (unsigned k = 1;; ++k) {
        ASSERT_LT(k, 200u) << "the build never ended";
        SCOPED_TRACE("write " + std::to_string(k) + " refused");
        TokenKit refused;
        refused.card.failWrite(k);
        failed += InitToken(*refused.token, CnsCard::SoPinValue) != CKR_OK;
        EXPECT_TRUE(refused.NothingVerified());
        EXPECT_EQ(0, refused.token->OpenCardTransactions());
        if (refused.card.writeFaultPending()) break;
    }
    EXPECT_GT(failed, 20u);
}

TEST(Personalisation, OpenSessionRefusedWithNothingWritten)
{
    TokenKit kit(TokenKit::Content::Blank);
    kit.token->AddSession(new TestSupport::TestSession(), CKF_SERIAL_SESSION | CKF_RW_SESSION);
    kit.card.resetCounters();
    EXPECT_EQ(CKR_SESSION_EXISTS, InitToken(*kit.token, "12345678"));
    EXPECT_EQ(Fields(0, 0), RemovalsAndOpen(kit));
}

TEST(Personalisation, BlankLabelGivesModelHashSerial)
{
    TokenKit kit(TokenKit::Content::Blank);
    ASSERT_EQ(CKR_OK, InitToken(*kit.token, "12345678", ""));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->ReadTokenInfo(info); }));
    const std::string want = kit.token->GetModelName().substr(0, 14) + "#" + Text(info.serialNumber);
    EXPECT_EQ(want + std::string(32 - want.size(), ' '), Text(info.label));
}

struct WidenRow { const char* name; std::string key, wide; };
class WidenKey : public ::testing::TestWithParam<WidenRow> {};

TEST_P(WidenKey, KeyBecomesTripleDesLength)
{
    std::string key = GetParam().key;
    unsigned char buffer[24] = {}, *k = P(key);
    unsigned long len = key.size();
    CBaseToken::WidenKey(k, len, buffer);
    EXPECT_EQ(GetParam().wide, std::string(reinterpret_cast<char*>(k), len));
}

const WidenRow kWiden[] = {{"OneBlock", "AAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAA"},
                           {"TwoBlocks", "AAAAAAAABBBBBBBB", "AAAAAAAABBBBBBBBAAAAAAAA"},
                           {"ThreeBlocks", "AAAAAAAABBBBBBBBCCCCCCCC", "AAAAAAAABBBBBBBBCCCCCCCC"},
                           {"NoBlock", "12345", "12345"}};
INSTANTIATE_TEST_SUITE_P(Table, WidenKey, ::testing::ValuesIn(kWiden), TestSupport::RowName());

TEST(DiversifyData, SetCreatesTheFileAndReadsBack)
{
    TokenKit kit;
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The file is made by the security officer's authority.
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->LoginAsSO(CKU_SO, P(CnsCard::SoPinValue), 8); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetDiversifyData(data, 8); }));
    EXPECT_NE(nullptr, kit.card.state().find(CnsLayout::FullPath(*CnsLayout::FindRole(8))));
    unsigned char out[8] = {};
    unsigned long len = 7;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->GetDiversifyData(out, &len); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetDiversifyData(out, &(len = 8)); }));
    EXPECT_EQ(0, std::memcmp(out, data, 8));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, CodeOf([&] { kit.token->SetDiversifyData(data, 7); }));
}

// Mend: cut to 16 bytes in the model, 14 before '#' in a label whose last byte stays blank.
TEST(Personalisation, LongModelNameIsCutInModelAndLabel)
{
    TokenKit kit(TokenKit::Content::Blank);
    LongModelToken token(kit.slot, kit.Talker());
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.CheckValidity(); }));
    ASSERT_EQ(CKR_OK, InitToken(token, "12345678", ""));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.ReadTokenInfo(info); }));
    EXPECT_EQ("QSIM CNS EXTENDE", Text(info.model));
    EXPECT_EQ("QSIM CNS EXTEN#" + Text(info.serialNumber) + " ", Text(info.label));
}

// Token and signature applications (also an earlier build's place beside it) go before SO PIN and counter backup.
TEST(Personalisation, WipeDeletesInOrder)
{
    TokenKit kit;
    kit.card.withState([](CardState& s) {
        auto& from = s.find({CnsLayout::kTokenDF})->children;
        const auto it = std::find_if(from.begin(), from.end(), [](auto& f) { return f->fid == CnsLayout::kDsDF; });
        (*it)->parent = s.mf.get();
        s.mf->children.push_back(std::move(*it));
        from.erase(it);
    });
    ASSERT_NE(nullptr, kit.card.state().find({CnsLayout::kDsDF}));
    kit.card.clearCommandLog();
    ASSERT_EQ(CKR_OK, InitToken(*kit.token, CnsCard::SoPinValue));
    std::vector<std::string> deletions;
    for (const auto& c : kit.card.commandLog())
        if (c.command.find("Delete") != std::string::npos && c.plain.size() >= 7)
            deletions.push_back(c.command.substr(0, c.command.find("Apdu")) + " " +
                                TestSupport::ToHex(c.plain.data() + c.plain.size() - 2, 2));
    EXPECT_EQ((std::vector<std::string>{"CNSCardDeleteFile 1100", "CNSCardDeleteFile 1500", "CNSCardDeleteBSO 0011",
                                        "CNSCardDeleteFile 1004"}), deletions);
    CardState& s = kit.card.state();
    EXPECT_EQ(nullptr, s.find({CnsLayout::kDsDF}));
    ExpectDsApplication(s, CnsCard::SoPinValue);
    CardSim::Card reference;
    reference.loadPersonalisedContent();
    EXPECT_EQ(reference.state().find(CnsLayout::ScopeDir(6))->ac, s.find(CnsLayout::ScopeDir(6))->ac);
}

// ---- the module over a personalised card in a reader of this process: writes, keys, signature keys, PINs ----
struct ModuleKit {
    CardSim::Card card;
    std::unique_ptr<CardSim::InProcessReader> pcsc = (card.loadPersonalisedContent(),
        std::make_unique<CardSim::InProcessReader>(card, "QOR CNS Module " + std::to_string(getpid())));
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE found[8] = {};
    ~ModuleKit() { C_Finalize(nullptr); }
    // A fresh module: C_Initialize, the slot and a read-write session, the user logged in if asked.
    CK_RV Start(bool user = false)
    {
        C_Finalize(nullptr);
        CK_RV rv = C_Initialize(nullptr);
        CK_ULONG count = 1;
        if (rv == CKR_OK) rv = C_GetSlotList(CK_TRUE, &slot, &count);
        if (rv == CKR_OK) rv = C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        return rv == CKR_OK && user ? Login(CKU_USER, CnsCard::UserPinValue) : rv;
    }
    CK_RV Login(CK_USER_TYPE who, const std::string& pin) { return C_Login(s, who, P(pin), pin.size()); }
    CK_RV CreateData(const std::string& label, CK_OBJECT_HANDLE* made = nullptr)
    {
        Template t = DataTemplate(label, 10);
        t.Bool(CKA_TOKEN, true);
        CK_OBJECT_HANDLE object = 0;
        return C_CreateObject(s, t.data(), t.size(), made != nullptr ? made : &object);
    }
    // An RSA pair: a decryption key, or a signature key (CKA_ID "DS\x01", always authenticated).
    CK_RV Generate(CK_ULONG bits, bool ds, CK_OBJECT_HANDLE* priv = nullptr)
    {
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        Template pub, prv;
        pub.Bool(CKA_TOKEN, true).ULong(CKA_MODULUS_BITS, bits).Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
        prv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, !ds);
        if (ds) {
            pub.Text(CKA_ID, "DS\x01");
            prv.Text(CKA_ID, "DS\x01").Bool(CKA_ALWAYS_AUTHENTICATE, true).Bool(CKA_SIGN, true);
        }
        CK_OBJECT_HANDLE hp = 0, hq = 0;
        return C_GenerateKeyPair(s, &mech, pub.data(), pub.size(), prv.data(), prv.size(), &hp, priv ? priv : &hq);
    }
    // An AES key of `size` bytes: generated (no value given, no key type named) or created from `value`.
    CK_RV Aes(CK_ULONG size, bool onToken, bool sensitive, const Bytes* value, CK_OBJECT_HANDLE* key)
    {
        CK_MECHANISM mech = {CKM_AES_KEY_GEN, nullptr, 0};
        Template t;
        t.Bool(CKA_TOKEN, onToken).Bool(CKA_SENSITIVE, sensitive);
        if (value == nullptr) t.ULong(CKA_VALUE_LEN, size);
        else t.Add(CKA_VALUE, *value).ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_AES);
        return value ? C_CreateObject(s, t.data(), t.size(), key) : C_GenerateKey(s, &mech, t.data(), t.size(), key);
    }
    // How many objects of the class (and sensitivity) a search finds, into `found`.
    CK_ULONG Find(CK_OBJECT_CLASS cls, const CK_BBOOL* sensitive = nullptr)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_SENSITIVE, const_cast<CK_BBOOL*>(sensitive), 1}};
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(s, t, sensitive != nullptr ? 2 : 1));
        EXPECT_EQ(CKR_OK, C_FindObjects(s, found, 8, &n));
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(s));
        return n;
    }
    // The private keys a search finds (in `found`), each with its modulus (always authenticated, as signature keys).
    std::vector<Bytes> PrivateModuli()
    {
        std::vector<Bytes> out(Find(CKO_PRIVATE_KEY), Bytes(512));
        for (size_t i = 0; i < out.size(); ++i) {
            CK_BBOOL always = CK_FALSE;
            CK_ATTRIBUTE a[] = {{CKA_MODULUS, out[i].data(), 512}, {CKA_ALWAYS_AUTHENTICATE, &always, 1}};
            EXPECT_EQ(CKR_OK, C_GetAttributeValue(s, found[i], a, 2));
            EXPECT_EQ(CK_TRUE, always);
            out[i].resize(a[0].ulValueLen);
        }
        return out;
    }
    // Whether a key's existence-map entry names it in use, key and companion file on the card.
    bool KeyInUse(size_t entry, uint8_t ref)
    {
        const CardSim::CardFile* ds = card.state().find(CnsLayout::ScopeDir(6));
        return MapEntry(entry)[1] == ref && MapEntry(entry)[3] == 1 && ds->object(uint16_t(0x2000 | ref)) != nullptr &&
               ds->child(uint16_t(0x8600 | ref)) != nullptr;
    }
    Bytes MapEntry(size_t i)
    {
        const CardSim::CardFile* f = card.state().find(CnsLayout::FullPath(*CnsLayout::FindRole(15)));
        return Bytes(f->content.begin() + long(4 * i), f->content.begin() + long(4 * i + 4));
    }
};

class ModuleOnCard : public ::testing::Test {
public:
    void SetUp() override { Restart(); }
    void Restart() { m.reset(), m = std::make_unique<ModuleKit>(); ASSERT_EQ(CKR_OK, m->Start(true)); }
    std::unique_ptr<ModuleKit> m;
};

// Refusals write nothing, not even the counter; a write looks at the counter again (another user may have written).
TEST_F(ModuleOnCard, RefusedChangeWritesNothing)
{
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(CKR_OK, m->CreateData("before", &object));
    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(m->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &ro));
    using SetFn = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
    const struct { const char* name; bool readOnly; SetFn set; CK_RV expected; } rows[] = {
        {"went through", false, C_SetAttributeValue, CKR_OK},
        {"read-only session", true, C_SetAttributeValue, CKR_SESSION_READ_ONLY},
        {"read-only session, second form", true, &C_SetAttributeValue2, CKR_SESSION_READ_ONLY},
        {"nobody logged in", false, C_SetAttributeValue, CKR_USER_NOT_LOGGED_IN},
        {"nobody logged in, second form", false, &C_SetAttributeValue2, CKR_USER_NOT_LOGGED_IN},
    };
    for (const auto& row : rows) {
        if (row.expected == CKR_USER_NOT_LOGGED_IN) C_Logout(m->s);
        m->card.resetCounters(), m->card.clearCommandLog();
        std::string label = row.expected == CKR_OK ? "after" : "refused";
        CK_ATTRIBUTE change{CKA_LABEL, &label[0], label.size()};
        EXPECT_EQ(row.expected, row.set(row.readOnly ? ro : m->s, object, &change, 1)) << row.name;
        for (const auto& entry : m->card.fileCounters())
            EXPECT_TRUE(row.expected == CKR_OK || entry.second.update + entry.second.create + entry.second.remove == 0)
                << row.name;
        if (row.expected == CKR_OK) { EXPECT_EQ(4u, Listing::CheckCommands(m->card)); }  // the call's, the write's
    }
    char read[16] = {};
    CK_ATTRIBUTE get{CKA_LABEL, read, sizeof read};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(ro, object, &get, 1));
    EXPECT_EQ(std::string("after"), std::string(read, get.ulValueLen));
    // Exactly the AES sizes C_GetMechanismInfo offers are made, in session or on token; others never reach the card.
    Restart();
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(CKR_OK, C_GetMechanismInfo(m->slot, CKM_AES_KEY_GEN, &info));
    EXPECT_EQ(Fields(16, 32), Fields(info.ulMinKeySize, info.ulMaxKeySize));
    for (CK_ULONG size : {8, 15, 16, 20, 24, 32, 40})
        for (CK_BBOOL onToken : {CK_FALSE, CK_TRUE})
            for (bool create : {false, true}) {
                const bool offered = size >= info.ulMinKeySize && size <= info.ulMaxKeySize && size % 8 == 0;
                const Bytes value(size, 0x5A);
                CK_OBJECT_HANDLE key = 0;
                m->card.resetCounters();
                EXPECT_EQ(offered ? CKR_OK : CKR_KEY_SIZE_RANGE,
                          m->Aes(size, onToken, CK_FALSE, create ? &value : nullptr, &key))
                    << size << (onToken ? " token" : " session") << (create ? " created" : " generated");
                for (const auto& entry : m->card.fileCounters())
                    EXPECT_TRUE(offered || entry.second.update + entry.second.create == 0) << size;
            }
    // A PIN shorter or longer than the token's range (4 to 16) is refused before the card hears of it.
    ASSERT_EQ(CKR_OK, m->Start());
    const std::string user = CnsCard::UserPinValue;
    m->card.clearCommandLog();
    for (const std::string& bad : {std::string("123"), std::string(17, '1')}) {
        EXPECT_EQ(CKR_PIN_LEN_RANGE, m->Login(CKU_USER, bad));
        EXPECT_EQ(CKR_PIN_LEN_RANGE, m->Login(CKU_SO, bad));
        EXPECT_EQ(CKR_PIN_LEN_RANGE, C_SetPIN(m->s, P(bad), bad.size(), P(user), user.size()));
        EXPECT_EQ(CKR_PIN_LEN_RANGE, C_SetPIN(m->s, P(user), user.size(), P(bad), bad.size()));
        EXPECT_EQ(CKR_PIN_LEN_RANGE, C_SetPIN2(m->s, P(bad), bad.size(), P(user), user.size(), CKU_QOR_DS_PIN));
    }
    EXPECT_TRUE(m->card.commandLog().empty());
    ASSERT_EQ(CKR_OK, m->Login(CKU_SO, CnsCard::SoPinValue));
    m->card.clearCommandLog();
    EXPECT_EQ(CKR_PIN_LEN_RANGE, C_InitPIN(m->s, P("123"), 3));
    EXPECT_TRUE(m->card.commandLog().empty());
    // Pulled after its k-th write, for each k: CKR_DEVICE_REMOVED (or OK), then no token.
    static std::string label(3000, 'L');
    static CK_ATTRIBUTE change{CKA_LABEL, &label[0], label.size()};
    const struct { const char* name; CK_RV (*call)(ModuleKit&, CK_OBJECT_HANDLE object); } calls[] = {
        {"C_CreateObject", [](ModuleKit& k, CK_OBJECT_HANDLE) { return k.CreateData("made"); }},
        {"C_SetAttributeValue", [](ModuleKit& k, auto o) { return C_SetAttributeValue(k.s, o, &change, 1); }},
        {"C_GenerateKeyPair", [](ModuleKit& k, CK_OBJECT_HANDLE) { return k.Generate(1024, false); }},
        {"C_DestroyObject", [](ModuleKit& k, CK_OBJECT_HANDLE object) { return C_DestroyObject(k.s, object); }},
    };
    const std::set<CK_RV> gone{CKR_TOKEN_NOT_PRESENT, CKR_SESSION_HANDLE_INVALID};
    CK_SESSION_HANDLE other = 0;
    CK_TOKEN_INFO tokenInfo;
    for (const auto& row : calls) {
        unsigned removedAnswers = 0;
        bool pulled = true;
        for (unsigned k = 1; k < 40 && pulled; ++k) {
            SCOPED_TRACE(std::string(row.name) + " k=" + std::to_string(k));
            Restart();
            CK_OBJECT_HANDLE made = 0;
            ASSERT_EQ(CKR_OK, m->CreateData("object", &made));
            m->card.stopAfterWrites(k);
            const CK_RV rv = row.call(*m, made);
            pulled = m->card.pulled();
            EXPECT_TRUE(rv == CKR_OK || (pulled && rv == CKR_DEVICE_REMOVED)) << rv;
            if (!pulled) break;
            removedAnswers += rv == CKR_DEVICE_REMOVED ? 1 : 0;
            EXPECT_EQ(1u, gone.count(m->CreateData("after")));
            EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(m->slot, &tokenInfo));
            EXPECT_EQ(1u, gone.count(m->Login(CKU_USER, CnsCard::UserPinValue)));
            EXPECT_EQ(1u, gone.count(C_OpenSession(m->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other)));
        }
        EXPECT_FALSE(pulled) << row.name << ": never went through";
        EXPECT_GT(removedAnswers, 0u) << row.name;
    }
}

// A fresh module reads a private key's label without the key (no MSE), its modulus when asked. Key values cross the
// link enciphered, private files read under the PIN alone; an extractable key reads back, a sensitive or zeroed not.
TEST_F(ModuleOnCard, KeyValuesTravelEncipheredAndReadBack)
{
    CK_OBJECT_HANDLE priv = 0;
    ASSERT_EQ(CKR_OK, m->Generate(1024, false, &priv));
    Bytes modulus(128), afresh(128);
    CK_ATTRIBUTE a{CKA_MODULUS, modulus.data(), 128}, b{CKA_MODULUS, afresh.data(), 128}, l{CKA_LABEL, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(m->s, priv, &a, 1));
    ASSERT_EQ(CKR_OK, m->Start(true));
    m->card.clearCommandLog();
    ASSERT_EQ(1u, m->Find(CKO_PRIVATE_KEY));
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(m->s, m->found[0], &l, 1));
    for (const CardSim::LoggedCommand& c : m->card.commandLog()) EXPECT_NE(0x22, c.plain[1]);
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(m->s, m->found[0], &b, 1));
    EXPECT_EQ(modulus, afresh);
    m->card.clearCommandLog();
    CK_OBJECT_HANDLE session = 0, token = 0, sensitive = 0;
    ASSERT_EQ(CKR_OK, m->Aes(32, CK_FALSE, CK_FALSE, nullptr, &session));
    ASSERT_EQ(CKR_OK, m->Aes(32, CK_TRUE, CK_FALSE, nullptr, &token));
    ASSERT_EQ(CKR_OK, m->Aes(16, CK_TRUE, CK_TRUE, nullptr, &sensitive));
    std::vector<Bytes> values(2, Bytes(32));
    CK_ATTRIBUTE get[] = {{CKA_VALUE, values[0].data(), 32}, {CKA_VALUE, values[1].data(), 32}};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(m->s, session, &get[0], 1));
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(m->s, token, &get[1], 1));
    std::string label(300, 'L');  // outgrows its room: the image is written anew
    CK_ATTRIBUTE grow{CKA_LABEL, &label[0], label.size()};
    ASSERT_EQ(CKR_OK, C_SetAttributeValue(m->s, token, &grow, 1));
    Template secret;  // a private object's file, beside the keys
    secret.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Add(CKA_VALUE, Bytes(32, 0xA7));
    ASSERT_EQ(CKR_OK, C_CreateObject(m->s, secret.data(), secret.size(), &session));
    ASSERT_EQ(CKR_OK, C_SetAttributeValue(m->s, session, &grow, 1));
    Bytes again(32);  // the value a fresh module reads of the key of that sensitivity
    auto readAfresh = [&](CK_BBOOL isSensitive) {
        EXPECT_EQ(CKR_OK, m->Start(true));
        EXPECT_EQ(1u, m->Find(CKO_SECRET_KEY, &isSensitive));
        CK_ATTRIBUTE read{CKA_VALUE, again.data(), again.size()};
        return C_GetAttributeValue(m->s, m->found[0], &read, 1);
    };
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, readAfresh(CK_TRUE));
    EXPECT_EQ(CKR_OK, readAfresh(CK_FALSE));
    EXPECT_EQ(values[1], again);
    for (const auto& c : m->card.commandLog())
        for (const Bytes* wire : {&c.raw, &c.reply})
            for (const Bytes& value : values)
                for (size_t i = 0; i < value.size(); i += 8)
                    EXPECT_EQ(wire->end(), std::search(wire->begin(), wire->end(), value.begin() + long(i),
                                                       value.begin() + long(i) + 8)) << "in clear: " << c.command;
    // Without the user's PIN no file of the private directory gives its bytes.
    unsigned refused = 0;
    for (const auto& f : m->card.state().find({CnsLayout::kTokenDF, CnsLayout::kPrivateDF})->children) {
        m->card.transmit({0x00, 0xA4, 0x08, 0x00, 0x06, 0x11, 0x00, 0x12, 0x00, uint8_t(f->fid >> 8), uint8_t(f->fid)});
        const Bytes read = m->card.transmit({0x00, 0xB0, 0x00, 0x00, 0x00});
        EXPECT_EQ((Bytes{0x69, 0x82}), read) << std::hex << f->fid;
        refused += read == Bytes{0x69, 0x82};
    }
    EXPECT_LT(0u, refused);
    std::function<void(CardSim::CardFile&)> zero = [&](CardSim::CardFile& f) {
        auto at = std::search(f.content.begin(), f.content.end(), values[1].begin(), values[1].end());
        if (at != f.content.end()) std::fill(at, at + 32, 0);
        for (auto& child : f.children) zero(*child);
    };
    zero(*m->card.state().mf);
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, readAfresh(CK_FALSE));
}

// signaturePin: a context-specific login first; entry: the existence-map entry taken (built card: ds_application_e2e).
struct Row { const char* name; CK_ULONG bits; bool signaturePin; CK_RV rv; size_t entry; uint8_t ref; };
const Row kRows[] = {{"PersonalisedCard", 1024, true, CKR_OK, 0, 0x01}, {"Bits2048", 2048, true, CKR_OK, 4, 0x21},
                     {"NoSignaturePin", 1024, false, CKR_USER_NOT_LOGGED_IN, 0, 0},
                     {"NoPlaceOfItsSize", 3072, true, CKR_DEVICE_MEMORY, 0, 0}};

class DsKeyTable : public ModuleOnCard, public ::testing::WithParamInterface<Row> {};

TEST_P(DsKeyTable, MadeListedAndMadeAgain)
{
    const Row& r = GetParam();
    ASSERT_EQ(CKR_OK, r.signaturePin ? m->Login(CKU_CONTEXT_SPECIFIC, CnsCard::DsPinValue) : CKR_OK);
    const Bytes before = m->MapEntry(r.entry);
    ASSERT_EQ(r.rv, m->Generate(r.bits, true));
    if (r.rv != CKR_OK) {
        EXPECT_EQ(before, m->MapEntry(r.entry));
        EXPECT_TRUE(m->PrivateModuli().empty());
        return;
    }
    EXPECT_TRUE(m->KeyInUse(r.entry, r.ref));
    const std::vector<Bytes> listed = m->PrivateModuli();
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ(r.bits / 8, listed[0].size());
    // A fresh module lists it with the companion's modulus.
    ASSERT_EQ(CKR_OK, m->Start(true));
    ASSERT_EQ(listed, m->PrivateModuli());
    // Destroyed, its entry takes the next key at the same reference.
    ASSERT_EQ(CKR_OK, C_DestroyObject(m->s, m->found[0]));
    EXPECT_EQ(0, m->MapEntry(r.entry)[3]);
    EXPECT_TRUE(m->PrivateModuli().empty());
    ASSERT_EQ(CKR_OK, m->Login(CKU_CONTEXT_SPECIFIC, CnsCard::DsPinValue));
    ASSERT_EQ(CKR_OK, m->Generate(r.bits, true));
    EXPECT_TRUE(m->KeyInUse(r.entry, r.ref));
    const std::vector<Bytes> again = m->PrivateModuli();
    ASSERT_EQ(1u, again.size());
    EXPECT_NE(listed[0], again[0]);
}

INSTANTIATE_TEST_SUITE_P(Ds, DsKeyTable, ::testing::ValuesIn(kRows), TestSupport::RowName());

// changed: the PIN that takes the new value (0: none).
struct PinRow { const char* name; CK_USER_TYPE kind; const char* oldPin; CK_RV rv; uint8_t changed; };
const PinRow kPinRows[] = {{"SignaturePin", CKU_QOR_DS_PIN, CnsCard::DsPinValue, CKR_OK, CnsLayout::kDsPin},
                           {"SignaturePuk", CKU_QOR_DS_PUK, CnsCard::DsPukValue, CKR_OK, CnsLayout::kDsPuk},
                           {"UserPin", CKU_USER, CnsCard::UserPinValue, CKR_OK, CnsLayout::kUserPin},
                           {"WrongOldSignaturePin", CKU_QOR_DS_PIN, "99999", CKR_PIN_INCORRECT, 0},
                           {"ContextSpecific", CKU_CONTEXT_SPECIFIC, CnsCard::DsPinValue, CKR_USER_TYPE_INVALID, 0},
                           {"KindBeyondAByte", 0x103, CnsCard::DsPinValue, CKR_USER_TYPE_INVALID, 0}};

TEST(SetPin2Table, ChangesThePinItNames)
{
    for (const PinRow& r : kPinRows) {
        SCOPED_TRACE(r.name);
        ModuleKit k;
        ASSERT_EQ(CKR_OK, k.Start());
        const std::string next = "86420864";
        ASSERT_EQ(r.rv, C_SetPIN2(k.s, P(r.oldPin), std::strlen(r.oldPin), P(next), next.size(), r.kind));
        const std::pair<uint8_t, const char*> pins[] = {{CnsLayout::kUserPin, CnsCard::UserPinValue},
                                                        {CnsLayout::kDsPin, CnsCard::DsPinValue},
                                                        {CnsLayout::kDsPuk, CnsCard::DsPukValue}};
        for (const auto& [ref, pin] : pins)
            EXPECT_EQ(CardState::paddedPin(ref == r.changed ? next.c_str() : pin), k.card.state().pin(ref)->value);
        // Every PIN it verifies or changes goes wrapped, whatever its kind.
        for (const CardSim::LoggedCommand& c : k.card.commandLog())
            EXPECT_TRUE(c.plain.size() < 2 || (c.plain[1] != 0x20 && c.plain[1] != 0x24) || c.secureMessaging);
    }
}

// One counter look (two commands) per call, cold near the physical minimum, warm the looks alone or nothing at all:
// 5 and 20 objects.
TEST(Listing, CommandsOfTwentyObjects)
{
    for (unsigned n : {5u, 20u}) {
        CardSim::Card card;
        MakeListingCard(card, n);
        for (bool memory : {false, true}) {
            const ListingCounts c = CountListing(card, memory);
            EXPECT_EQ(n + 3, c.objects);  // the demonstration card's certificate and key pair besides the n
            EXPECT_EQ(2 * (c.objects + 2), c.coldChecks);  // C_Login, C_FindObjectsInit, each C_GetAttributeValue
            // Over the minimum: three directories' selects and listings, the signature-key map, the PIN's clear;
            // the VERIFY needs no select of its own.
            EXPECT_LE(c.cold - c.coldChecks, c.Minimum() + 8);
            EXPECT_LE(c.cold, 4 * n + 50u);
            EXPECT_EQ(memory ? 0 : 2 * (c.objects + 1), c.warm);
            EXPECT_EQ(c.warm, c.warmChecks);
        }
    }
}

}  // namespace
}  // namespace CnsTest
