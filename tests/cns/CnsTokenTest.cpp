// The CNS token: recognition, card places and file names, the directory scan, card transactions, the
// token-information file; two users' tokens over one card follow its counter.
#include "CnsObjects.h"
#include "WriteKit.h"

#include <cstring>
#include <set>

#include "cardsim/CardCrypto.h"
#include "cns/CnsAdminFile.h"
#include "cns/CnsFiles.h"
#include "cns/TokenInfoFile.h"
#include "cns/TokenLibrary.h"
#include "tests/support/Fields.h"
#include "tests/support/Hex.h"
#include "tests/support/RowName.h"
#include "token/FSSharedMemory.h"

namespace CnsTest {
namespace {

using TestSupport::Fields;

// A personalised card becomes a valid token, its serial number text kept as it is and blank-padded; a card without
// the token application is refused. The card type byte after the token information names the model (0: none).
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
    const auto text = [](const unsigned char* field, size_t n) { return std::string((const char*)field, n); };
    EXPECT_EQ(std::string(CardSim::CnsCard::SerialNumber) + "        ", text(info.serialNumber, 16));
    EXPECT_EQ(CardSim::CnsCard::Label, text(info.label, std::strlen(CardSim::CnsCard::Label)));
    EXPECT_EQ(CardSim::CnsCard::Manufacturer, text(info.manufacturerID, std::strlen(CardSim::CnsCard::Manufacturer)));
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
        EXPECT_EQ(model + std::string(16 - model.size(), ' '), text(kit.token->Info().model, 16)) << int(type);
    }
}

TEST(CnsTokenFiles, FileNamesAreBoundedByTheCallersRoom)
{
    TokenKit kit;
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
}

// Nested transactions end once; credentials the card refuses fail the begin, leaving nothing open.
TEST(CnsTransactions, NestAndEndOnce)
{
    TokenKit kit;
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

// A refused PIN-status clear: the transport key is still cleared, the transaction ends.
TEST(CnsTransactions, TransportKeyClearedEvenWhenPinClearFails)
{
    TokenKit kit;
    kit.token->BeginTokenTransaction(false, false);
    kit.token->SetLogin(IToken::kLoginUser);
    kit.token->SetCredentialsPresented(true);
    kit.card.injectFault(CardSim::Fault::statusWord(0x6982, 0x28));
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->EndTokenTransaction(true); }));
    EXPECT_EQ(1u, kit.token->calls.transportClears);
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
    EXPECT_EQ(0u, kit.card.pendingFaults());
}

CK_TOKEN_INFO Sample()
{
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    std::memcpy(info.label, "Demo token                      ", 32);
    std::memset(info.manufacturerID, 'M', 32), std::memset(info.model, 'm', 16);
    std::memcpy(info.serialNumber, "0123456789ABCDEF", 16), std::memcpy(info.utcTime, "2026120609000000", 16);
    info.flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_WRITE_PROTECTED;
    info.ulMaxSessionCount = 1000, info.ulMaxPinLen = 16, info.ulMinPinLen = 4;
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION, info.ulFreePrivateMemory = 0x12345678;
    info.hardwareVersion = {1, 2}, info.firmwareVersion = {3, 4};
    return info;
}

// Written after the SO's PIN, each field at its offset, and read back, the card type byte
// kept; the connection, closed first (as invalidation does), opened again.
TEST(CnsTokenInfo, WriteThenReadGivesTheSame)
{
    TokenKit kit;
    EXPECT_NE(0u, kit.token->GetPCSCCardContext());
    kit.token->CloseConnection();
    CardSim::CardFile* file = kit.RoleFile(6);
    ASSERT_NE(nullptr, file);
    file->content[CnsTokenInfo::kCardTypeOffset] = 0x0B;
    CK_TOKEN_INFO info = Sample();
    CK_TOKEN_INFO back;
    std::memset(&back, 0xA5, sizeof back);
    kit.token->BeginTokenTransaction(false, false);
    kit.VerifySo();
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->WriteTokenInfo(info); }));
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->ReadTokenInfo(back); }));
    kit.token->EndTokenTransaction(false);
    EXPECT_NE(0u, kit.token->GetPCSCCardHandle());
    // "Demo token", flags 0x400 | 0x8 | 0x2, 1000 sessions, unavailable, the UTC time; numbers low byte first.
    const struct { size_t offset; std::string hex; } fields[] = {
        {0, "44656D6F20746F6B656E202020202020"}, {32, "4D"}, {64, "6D"}, {80, "30"}, {96, "0A040000"},
        {100, "E8030000"}, {116, "10"}, {120, "04"}, {124, "FFFFFFFF"}, {136, "78563412"}, {140, "01020304"},
        {144, "32303236313230363039303030303030"}};
    for (const auto& f : fields)
        EXPECT_EQ(f.hex, TestSupport::ToHex(file->content.data() + f.offset, f.hex.size() / 2)) << f.offset;
    EXPECT_EQ(0x0B, file->content[CnsTokenInfo::kCardTypeOffset]);
    EXPECT_EQ(0, std::memcmp(info.label, back.label, 32) | std::memcmp(info.serialNumber, back.serialNumber, 16) |
                     std::memcmp(info.utcTime, back.utcTime, 16));
    EXPECT_EQ(Fields(info.flags, info.ulMaxSessionCount, info.ulMaxPinLen, info.ulMinPinLen, info.ulTotalPublicMemory,
                     info.ulFreePrivateMemory, info.firmwareVersion.major),
              Fields(back.flags, back.ulMaxSessionCount, back.ulMaxPinLen, back.ulMinPinLen, back.ulTotalPublicMemory,
                     back.ulFreePrivateMemory, back.firmwareVersion.major));
}

// Missing bytes of a short file (or none, not even a buffer) read as zero; nothing past it is read.
TEST(TokenInfoFile, ShortFilesReadAsZeros)
{
    for (size_t n : {0u, 10u, 97u, 100u, 159u}) {
        std::vector<unsigned char> data(n, 0x11);
        CK_TOKEN_INFO info;
        std::memset(&info, 0xA5, sizeof info);
        CnsTokenInfo::Decode(n > 0 ? data.data() : nullptr, n, info);
        EXPECT_EQ(n > 0 ? 0x11 : 0, info.label[0]) << n;
        EXPECT_EQ(n >= 100 ? 0x11111111ul : (n > 96 ? 0x111111ul >> (8 * (99 - n)) : 0ul), info.flags) << n;
        EXPECT_EQ(0, info.utcTime[15]) << n;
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

class Places : public ::testing::TestWithParam<PlaceRow> {};

TEST_P(Places, NameTheirDirectoryAndId)
{
    const PlaceRow& row = GetParam();
    std::unique_ptr<IFID> fid(row.make());
    ASSERT_NE(nullptr, fid);
    EXPECT_EQ(Fields(row.kind, row.id), Fields(fid->GetKind(), fid->Id()));
    Path dir;
    EXPECT_TRUE(fid->DirPath(dir));
    EXPECT_EQ(row.dir, dir);
}

INSTANTIATE_TEST_SUITE_P(Cns, Places, ::testing::ValuesIn(kPlaces), TestSupport::RowName());

// Bit 0x20 the signature half, the low five bits the entry; one map position.
TEST(CnsFiles, NamesFollowTheContainerScheme)
{
    const struct { unsigned short fid; const char* name; } rows[] = {
        {0x0420, "ksc00"}, {0x0400, "kxc00"}, {0x043D, "ksc1d"}, {0x840A, "kxc0a"}, {0x0220, "kss0"}, {0x0200, "kxs0"},
        {0x022A, "kssa"}, {0x021D, "kxs1d"}, {0x0121, "ksp1"}, {0x0103, "kxp3"}, {0x867F, "cmapfile"},
        {0x067F, "cmapfile"}, {0x867E, ""}, {0x0640, ""}, {0x0601, ""}, {0x0340, ""}, {0x0321, ""}, {0x0460, ""},
        {0x0500, ""}, {0x0000, ""}};
    for (const auto& r : rows) {
        EXPECT_EQ(r.name, CnsFiles::FileNameFromFID(r.fid)) << std::hex << r.fid;
        EXPECT_EQ(r.fid == 0x867F, CnsFiles::IsMapfileId(r.fid)) << std::hex << r.fid;
    }
}

// Files of scope 1 private, 2 public, 3 protected, their type's block and scanned name (null: none).
struct Placed { int scope; uint16_t fid; unsigned type; const char* name; };

const Placed kFiles[] = {
    {2, 0x0420, 0x400, "ksc00"}, {2, 0x0400, 0x400, "kxc00"}, {2, 0x0601, 0x600, ""},
    {2, 0x0125, 0x100, "ksp5"},  {2, 0x1FFD, 0, nullptr}, {2, 0x0705, 0, nullptr},  // no object types
    {3, 0x867F, 0x600, "cmapfile"}, {3, 0x8422, 0x400, "ksc02"},
    {1, 0x0220, 0x200, "kss0"},  {1, 0x0641, 0x600, ""},   {1, 0x0305, 0x300, ""},
};

TEST(CnsAdminScan, RecordsEveryObjectFileOfTheScope)
{
    for (const auto scope : {IObjectId::ScopePublic, IObjectId::ScopePrivate}) {
        SCOPED_TRACE(scope == IObjectId::ScopePublic ? "public" : "private");
        TokenKit kit;
        for (const Placed& p : kFiles) {
            CardSim::CardFile* dir = kit.card.state().find(CnsLayout::ScopeDir(p.scope));
            ASSERT_NE(nullptr, dir);
            dir->addEF(p.fid, CardSim::Bytes(16, 0));
        }
        CCnsAdminFile admin(*kit.token, IFileSystem::DataObject, kit.token->Api());
        std::unique_ptr<CSharedMemoryForDF> df(new CSharedMemoryForDF());
        df->Reset();
        kit.card.clearCommandLog();
        admin.GetAdminIdsInDir(scope, *df);
        // The public scan lists the public and the protected directory.
        EXPECT_EQ(scope == IObjectId::ScopePublic ? 2u : 1u, kit.Count(0x16));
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
            for (const auto& info : (*df)[type].m_ids)
                used += info.m_fid != 0;
        EXPECT_EQ(expected, used);
    }
}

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
        kit.token->BeginTokenTransaction(false, false);
        kit.token->GetObjectIdsByFilename(nullptr, 0, &fileName, ids, type);
        kit.token->EndTokenTransaction(false);
        EXPECT_EQ(IFileSystem::X509CertificateObject, type) << name;
        ASSERT_EQ(name == "ksc00" ? 1u : 0u, ids.size()) << name;
        for (IObjectId* id : ids) {
            EXPECT_EQ(kCertificateFid, dynamic_cast<BaseObjectId&>(*id).GetId());
            delete id;
        }
    }
}

TEST(CnsObjectFiles, AnImageTooLargeCreatesNoFile)
{
    TokenKit kit;
    auto data = TestSupport::LabelledObject(*kit.token, "", 65530, 0, 'x');
    const BaseObjectId id(0x0650, IObjectId::ScopePublic, "");
    kit.token->BeginTokenTransaction(false, false);
    EXPECT_NE(CKR_OK, CodeOf([&] { WriteObject(*kit.token, *data, CKO_DATA, id, 0); }));
    kit.token->EndTokenTransaction(false);
    const CnsLayout::Path path = TokenKit::ObjectPath(2, 0x0650);
    EXPECT_EQ(nullptr, kit.card.state().find(path));
    EXPECT_EQ(0u, kit.card.fileCounters(path).create);
}

// A certificate object, the listed attributes filled from the card's container certificate.
CK_RV FillFromCard(TokenKit& kit, const std::vector<unsigned int>& types, std::unique_ptr<CPKCSObject>& cert)
{
    cert = NewObjectOfType(IFileSystem::X509CertificateObject, true, kit.token.get(), 0);
    EXPECT_NE(nullptr, cert);
    return InTransaction(*kit.token, [&] { kit.token->InitializeCns0ContainerFromCert(cert.get(), types); }, false);
}

// Only the listed attributes are set; a card without the certificate fails.
TEST(CnsContainerCert, AttributesComeFromTheCardsCertificate)
{
    TokenKit kit(TokenKit::Content::Demo);
    std::unique_ptr<CPKCSObject> cert;
    ASSERT_EQ(CKR_OK, FillFromCard(kit, {CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE}, cert));
    const CardSim::CardFile* file = kit.card.state().find({CnsLayout::kTokenDF, CnsLayout::kCns0CertificateEF});
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(file->content, ValueOf(*cert, CKA_VALUE));
    const std::string subject = TextOf(*cert, CKA_SUBJECT);
    ASSERT_FALSE(subject.empty());
    EXPECT_EQ('\x30', subject[0]);  // a Name is a SEQUENCE
    EXPECT_NE(std::string::npos, subject.find("QOR Demo User"));
    EXPECT_EQ(subject, TextOf(*cert, CKA_ISSUER));
    EXPECT_FALSE(ValueOf(*cert, CKA_SERIAL_NUMBER).empty());
    ASSERT_EQ(CKR_OK, FillFromCard(kit, {CKA_ISSUER}, cert));
    EXPECT_EQ(subject, TextOf(*cert, CKA_ISSUER));
    EXPECT_TRUE(ValueOf(*cert, CKA_VALUE).empty() && ValueOf(*cert, CKA_SUBJECT).empty());
    TokenKit without;
    EXPECT_NE(CKR_OK, FillFromCard(without, {CKA_VALUE}, cert));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { without.token->InitializeCns0ContainerFromCert(nullptr, {CKA_VALUE}); }));
}

TEST(CounterGeneration, WritersKeepItPersonalisationMovesIt)
{
    TokenKit kit;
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
        for (int i = 0; i < 2000; ++i, kit.token->IncrementCacheCounter(written))
            before.insert(written);
        unsigned long after = personalised;
        for (int i = 0; i < 2000; ++i, kit.token->IncrementCacheCounter(after)) {
            EXPECT_EQ(0u, before.count(after)) << c.name << ", write " << i;
            EXPECT_EQ(CBaseToken::CounterGeneration(personalised), CBaseToken::CounterGeneration(after)) << c.name;
        }
        EXPECT_NE(CBaseToken::CounterGeneration(c.counter), CBaseToken::CounterGeneration(personalised)) << c.name;
    }
}

// Two tokens with readers of their own names over a card in an image file.
struct TwoUsers {
    TwoUsers()
    {
        std::remove(image.c_str());  // the first kit makes it afresh
        a = std::make_unique<WriteKit>(image, reader + "A");
        b = std::make_unique<WriteKit>(image, reader + "B");
    }
    ~TwoUsers()
    {
        b.reset(), a.reset();  // the first kit's registry and value set serve both: it goes last
        RemoveReaderIpc(reader + "A"), RemoveReaderIpc(reader + "B"), std::remove(image.c_str());
    }
    const std::string image = "/tmp/qor-follow-image-" + std::to_string(getpid());
    const std::string reader = "QOR_Follow_" + std::to_string(getpid()) + "_";
    std::unique_ptr<WriteKit> a, b;
};

// A card personalised by another user is a new token to every other process, never shown the old PIN.
TEST(CounterFollow, ACardPersonalisedElsewhereIsANewToken)
{
    TwoUsers users;
    WriteKit sibling(users.image, users.reader + "B");
    ISharedMemory& segmentA = users.a->shared->SharedMemory();
    ISharedMemory& segmentB = users.b->shared->SharedMemory();
    const std::uint8_t versionA = segmentA.GetInitTokenVersion();
    for (WriteKit* kit : {users.a.get(), &sibling})
        ASSERT_EQ(CKR_OK, InTransaction(*kit->token, [] {}));
    unsigned char so[] = "12345678", label[] = "Made by B                       ";
    users.b->token->SetLogin(IToken::kLoginNobody);
    ASSERT_EQ(CKR_OK, CodeOf([&] { users.b->token->Initialize(so, 8, label, nullptr, nullptr); }));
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
}

}  // namespace
}  // namespace CnsTest
