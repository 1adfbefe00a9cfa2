// The cache counter, the host certificate cache vouched for by the card's hash, the database's shared images;
// sessions (open, close, invalidation, destruction) and transactions (and their scope guard) ended once if begun.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <future>

#include "objects/ObjectClasses.h"
#include "platform/NSEnvServices.h"
#include "platform/TestHooks.h"
#include "tests/support/CardKit.h"
#include "tests/support/EnvScope.h"
#include "tests/support/Fields.h"
#include "tests/support/RowName.h"
#include "tests/support/TimeLimit.h"
#include "tests/support/TokenDouble.h"
#include "token/DataBase.h"
#include "token/FSSharedMemory.h"
#include "token/api/TokenTransaction.h"
#include "token/storage/ObjectImage.h"

namespace TestSupport {
namespace {

using namespace std::chrono_literals;

// Instruction bytes, matched against the second byte of each logged command by Count.
constexpr uint8_t kUpdateBinary = 0xD6, kReadBinary = 0xB0;
constexpr auto kPublic = IObjectId::ScopePublic;

class CacheCounter : public ::testing::Test {
protected:
    // The comma operator returns v after ReadCacheCounter has filled it.
    unsigned long Read(bool fromCard) { unsigned long v = 0; return kit.token->ReadCacheCounter(v, fromCard), v; }
    auto* Area() { return kit.token->Shared().Area(); }
    TokenKit kit{TokenKit::Unrecognised()};
};
using SharedCopies = CacheCounter;

// Each half advances on its own, without carry; bits above 31 are dropped.
TEST_F(CacheCounter, HalvesAdvanceWithoutCarry)
{
    // Each 16-bit half goes up by one modulo 0x10000, with no carry into the other half. For
    // example, 0x0000FFFF becomes 0x00010000 (the low half wraps, the high half goes from 0 to 1),
    // and in 0x100000005 the bit above 31 is dropped before 0x00000005 becomes 0x00010006.
    const std::pair<unsigned long, unsigned long> rows[] = {
        {0x00000000, 0x00010001}, {0x00010001, 0x00020002}, {0x0000FFFF, 0x00010000}, {0xFFFF0000, 0x00000001},
        {0xFFFFFFFF, 0x00000000}, {0x1234ABCD, 0x1235ABCE}, {0x100000005UL, 0x00010006}};
    // IncrementCacheCounter changes value in place, and the comma gives the changed value.
    for (auto [value, advanced] : rows) EXPECT_EQ(advanced, (kit.token->IncrementCacheCounter(value), value));
    // The counter's and the PIN freshness's places in the file; a file too short for them holds nothing back.
    kit.SetCounterFile({0xEE, 0xEE, 0xEE, 0x07, 0, 0, 0, 0}), kit.VerifyUser();
    kit.token->WriteCacheCounter(0x01020304);
    EXPECT_EQ((Bytes{0xEE, 0xEE, 0xEE, 0x07, 0x04, 0x03, 0x02, 0x01}), kit.CounterFile());
    // Both the token's copy and the shared copy are cleared, so the value read back can only have
    // come from the card.
    kit.token->SetCounterMirror(0, false), Area()->m_cacheCounterValid = 0;
    EXPECT_EQ(0x01020304u, Read(true));
    // A six-byte file ends before the counter's bytes, so the card read fails with
    // CKR_DEVICE_ERROR and the token's copy stays not held.
    kit.SetCounterFile({0, 0, 0, 0, 0x05, 0x06}), kit.token->SetCounterMirror(0, false);
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { Read(true); }));
    EXPECT_FALSE(kit.token->CounterHeld());
    kit.SetCounterFile({0, 0, 0, 0x2A, 0x01, 0, 0x01, 0});
    unsigned char freshness = 0;
    kit.token->ReadPinFreshness(freshness);
    EXPECT_EQ(Fields(0x2A, 1), Fields(freshness, Area()->m_pinFreshnessValid));
    // Only byte 3 changes. The counter in bytes 4 to 7 keeps 0x00010001.
    kit.token->WritePinFreshness(0x00);
    EXPECT_EQ((Bytes{0, 0, 0, 0x00, 0x01, 0, 0x01, 0}), kit.CounterFile());
    // After the write, reading the freshness again sends no READ BINARY, and the value read is the
    // 0 just written.
    kit.card.clearCommandLog(), kit.token->ReadPinFreshness(freshness);
    EXPECT_EQ(Fields(0, 0), Fields(freshness, kit.Count(kReadBinary)));
}

enum class Source { Token, Shared, Card };
struct SourceCase { const char* name; bool useMemory, tokenHeld, sharedHeld, fromCard; Source source; };
class ReadSource : public CacheCounter, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ReadSource, AnswerAndMirrorsAfter)
{
    const SourceCase c = GetParam();
    // Each copy gets a distinct value (own 0x00110011, shared 0x00220022, card 0x00330033), so the
    // value read shows which copy answered.
    kit.SetCounterFile({0, 0, 0, 0, 0x33, 0, 0x33, 0});  // card: 0x00330033
    kit.token->SetUseMemory(c.useMemory), kit.token->SetCounterMirror(0x00110011, c.tokenHeld);
    Area()->m_cacheCounter = 0x00220022, Area()->m_cacheCounterValid = c.sharedHeld ? 1 : 0, kit.card.clearCommandLog();
    const unsigned long value = Read(c.fromCard);
    // Source's order (Token, Shared, Card) indexes this array.
    const unsigned long expected = std::array<unsigned long, 3>{0x00110011, 0x00220022, 0x00330033}[int(c.source)];
    // Whichever copy answers, the token's own copy is afterwards held with that answer. A READ
    // BINARY is counted only for a card answer.
    EXPECT_EQ(Fields(expected, c.source == Source::Card, true, expected),
              Fields(value, kit.Count(kReadBinary), kit.token->CounterHeld(), kit.token->CounterMirror()));
    const bool card = c.source == Source::Card;  // only a card read moves the shared copy
    EXPECT_EQ(Fields(card || c.sharedHeld, card ? 0x00330033 : 0x00220022),
              Fields(Area()->m_cacheCounterValid, Area()->m_cacheCounter));
}

// fromCard always reads the card. In memory mode, a held own copy answers even over a newer shared
// one, and without it the card answers, never the shared copy. Otherwise a valid shared copy
// answers, and failing that the card.
const SourceCase kSources[] = {
    {"OwnCopyWhileInMemory", true, true, true, false, Source::Token},  // even when others moved on
    {"NeverSharedWhileInMemory", true, false, true, false, Source::Card},
    {"SharedOverOwn", false, true, true, false, Source::Shared}, {"Shared", false, false, true, false, Source::Shared},
    {"OwnWithoutSharedReadsCard", false, true, false, false, Source::Card},
    {"NothingHeld", false, false, false, false, Source::Card}, {"FromCard", false, true, true, true, Source::Card},
    {"FromCardInMemory", true, true, true, true, Source::Card}};
INSTANTIATE_TEST_SUITE_P(Table, ReadSource, ::testing::ValuesIn(kSources), RowName());

// Refused once, the write is retried behind the second transport key; refused twice, it fails, mirrors unchanged.
TEST_F(CacheCounter, WriteRetriedOnceBehindTheSecondTransportKey)
{
    kit.SetCounterFile({0, 0, 0, 0, 0, 0, 0, 0}), kit.VerifyUser();
    // A refusal status word on UPDATE BINARY, injected on the card.
    const CardSim::Fault refused = CardSim::Fault::statusWord(0x6982, kUpdateBinary);
    // A single refusal: the first update is refused, the second transport key is verified once,
    // and the retried write lands on the card and in the shared copy.
    kit.card.injectFault(refused);
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->WriteCacheCounter(0x00050005); }));
    EXPECT_EQ(Fields(1, 0x00050005), Fields(kit.token->calls.secondKeys, Area()->m_cacheCounter));
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0x05, 0, 0x05, 0}), kit.CounterFile());
    // Two refusals: the retry is refused as well. The token keeps 0x00010001 and the shared area
    // keeps the 0x00050005 from before.
    kit.token->SetCounterMirror(0x00010001, true), kit.card.injectFault(refused), kit.card.injectFault(refused);
    EXPECT_NE(CKR_OK, CodeOf([&] { kit.token->WriteCacheCounter(0x00020002); }));
    EXPECT_EQ(Fields(0x00010001, 0x00050005), Fields(kit.token->CounterMirror(), Area()->m_cacheCounter));
}

// Nothing verified, the backup is refused and the counter still answered; after the PINs a missing file is made.
TEST_F(CacheCounter, BackupCreatesAMissingBackupFileAndAnswersTheCounter)
{
    // No PIN is verified yet. The backup is refused, yet the counter 0x00090009 is still returned
    // from the counter file.
    kit.SetCounterFile({0, 0, 0, 0, 0x09, 0, 0x09, 0});
    unsigned long value = 1;
    EXPECT_EQ(CKR_OK, CodeOf([&] { value = kit.token->BackupCacheCounter(); }));
    EXPECT_EQ(0x00090009u, value);
    // Role 17 is the backup file.
    ASSERT_EQ(nullptr, kit.RoleFile(17));  // a personalised card has none yet
    kit.VerifyUser(), kit.VerifySo();
    EXPECT_EQ(0x00090009u, kit.token->BackupCacheCounter());
    ASSERT_NE(nullptr, kit.RoleFile(17));
    // The backup file holds the counter's four bytes, in the same order as bytes 4 to 7 of the
    // counter file.
    EXPECT_EQ((Bytes{0x09, 0, 0x09, 0}), kit.RoleFile(17)->content);
}

// Memory-counter start and end, and a refresh, each in a card transaction, ended even after a failed read.
TEST_F(CacheCounter, MemoryCounterStartAndEndNeedTheCardAndRunInATransaction)
{
    // The refresh replaces the token's 0x00010001 with the card's 0x00440044 and also updates the
    // shared copy.
    kit.SetCounterFile({0, 0, 0, 0, 0x44, 0, 0x44, 0});
    kit.token->SetUseMemory(true), kit.token->SetCounterMirror(0x00010001, true);
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->RefreshCacheCounterFromCard(); }));
    EXPECT_EQ(Fields(0x00440044, 0x00440044), Fields(kit.token->CounterMirror(), Area()->m_cacheCounter));
    // With a two-byte file the read fails, but the refresh still returns CKR_OK, keeps begins and
    // ends equal and leaves the token free to take.
    kit.SetCounterFile({0, 0});  // too short to read
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->RefreshCacheCounterFromCard(); }));
    EXPECT_EQ(kit.token->calls.cardBegins, kit.token->calls.cardEnds);
    EXPECT_TRUE(CanTakeWithin(*kit.token, true, 2000ms));
    // The call counts are reset. Start and end each run one card transaction, giving two begins
    // and two ends.
    kit.token->calls = {}, kit.token->SetUseMemory(false), kit.token->StartUsingMemoryCacheCounter();
    EXPECT_TRUE(kit.token->UseMemory());
    kit.token->EndUsingMemoryCacheCounter();
    const TokenDouble::Calls& calls = kit.token->calls;
    EXPECT_EQ(Fields(false, 2, 2), Fields(kit.token->UseMemory(), calls.cardBegins, calls.cardEnds));
    // With the token absent, all three calls refuse with CKR_TOKEN_NOT_PRESENT.
    kit.slot.SetTokenPresent(false);
    TokenDouble& t = *kit.token;
    EXPECT_EQ(Fields(CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_PRESENT),
              Fields(CodeOf([&] { t.StartUsingMemoryCacheCounter(); }), CodeOf([&] { t.EndUsingMemoryCacheCounter(); }),
                     CodeOf([&] { t.RefreshCacheCounterFromCard(); })));
}

TEST_F(SharedCopies, WrittenUnderTheSharedAreasLock)
{
    kit.SetCounterFile({0, 0, 0, 0, 0, 0, 0, 0}), kit.VerifyUser();
    TokenDouble& token = *kit.token;
    // Holding the shared area's lock keeps the writer thread from storing the shared copy. After
    // 200 ms the write has still not finished and the shared copy is still invalid.
    kit.token->Shared().Lock();
    auto written = std::async(std::launch::async, [&token] { token.WriteCacheCounter(0x00070007); });
    EXPECT_EQ(std::future_status::timeout, written.wait_for(200ms));
    EXPECT_EQ(0, Area()->m_cacheCounterValid);
    // Once the lock is freed, the write finishes within 5 seconds and the shared copy shows the
    // value.
    kit.token->Shared().Free();
    ASSERT_EQ(std::future_status::ready, written.wait_for(5000ms));
    EXPECT_EQ(Fields(1, 0x00070007), Fields(Area()->m_cacheCounterValid, Area()->m_cacheCounter));
}

constexpr unsigned short kCertId = 0x0441;

// HOME in a directory of its own and the public cache switched on (off: Listing.CommandsOfTwentyObjects).
struct CacheEnvironment {
    // Reset on the way in so the variables set below are read, and on the way out so they do not
    // carry over to later tests in the process.
    CacheEnvironment() { qor_test::ResetCachedSettings(); }  // the mask is read once per process
    ~CacheEnvironment() { qor_test::ResetCachedSettings(); }
    TempDir dir;
    // HOME points the host cache into the temporary directory, and QOR_PKCS_CACHE_CERT set to "1"
    // turns the public cache on.
    EnvScope home{"HOME", dir.path().c_str()}, cache{"QOR_PKCS_CACHE_CERT", "1"};
};

class HashCacheTest : public ::testing::Test {
protected:
    // Builds a labelled certificate, writes its image to the card under kCertId and returns that
    // image.
    Bytes PutCertificate()
    {
        const auto cert = LabelledObject(*kit.token, "cached", 1200, 3, 0x42, IFileSystem::X509CertificateObject);
        const Bytes image = ImageOf(*kit.token, *cert, kCertId);
        return kit.PutFile(kPublic, kCertId, image), image;
    }
    // Counters are reset, the certificate is loaded and its label checked. The result is the
    // number of card reads of its file.
    unsigned ReadsOfLoad(TokenDouble& token)
    {
        kit.card.resetCounters();
        EXPECT_EQ(Text("cached"), ValueOf(*Loaded(token, IFileSystem::X509CertificateObject, kCertId), CKA_LABEL));
        return kit.Reads(kPublic, kCertId);
    }
    // Lists the public certificates so the directory is scanned. The listed ids are the caller's
    // to delete.
    void ScanDirectory()
    {
        std::vector<IObjectId*> ids;
        kit.token->GetObjectIds(IFileSystem::X509CertificateObject, ids, kPublic);
        for (IObjectId* id : ids) delete id;
    }
    // Declared before kit, so the environment is in place for the token's whole life.
    CacheEnvironment env;
    TokenKit kit{TokenKit::UserVerified()};
};

Bytes Hash(const Bytes& image)
{
    // A 20-byte hash. The test compares it with bytes 12 to 31 of the file on the card.
    Bytes hash(20);
    EXPECT_TRUE(storage::ComputeImageHash(image.data(), image.size(), hash.data(), 20));
    return hash;
}
using HashCacheBroken = HashCacheTest;

// The card's hash spares reading a certificate whose image the host cache holds unchanged, in any process.
TEST_F(HashCacheTest, ColdWarmAndNewProcessReads)
{
    Bytes forged = PutCertificate();
    ScanDirectory();
    // Cold: the host cache holds nothing yet, so loading reads the file at least twice.
    EXPECT_GE(ReadsOfLoad(*kit.token), 2u);
    const Bytes& onCard = kit.FileContent(kPublic, kCertId);
    // The card file carries the image's hash at bytes 12 to 31.
    EXPECT_EQ(Hash(onCard), Bytes(onCard.begin() + 12, onCard.begin() + 32));
    // Warm: the host copy matches the card's hash, so no read is made.
    EXPECT_EQ(0u, ReadsOfLoad(*kit.token));
    unsigned long counter = 0;
    // The counter advances by one step. After a new scan, a load costs exactly one read, both for
    // this token and for a second one.
    kit.token->ReadCacheCounter(counter, false), kit.token->IncrementCacheCounter(counter);
    kit.token->WriteCacheCounter(counter);
    ScanDirectory();
    EXPECT_EQ(1u, ReadsOfLoad(*kit.token));
    EXPECT_EQ(1u, ReadsOfLoad(*kit.SecondToken()));
    // One byte of the host copy is flipped, so its hash no longer matches the card's and the full
    // read returns.
    forged[forged.size() - 10] ^= 0xFF;
    NSEnvServices::WriteObjectToFile(kPublic, kit.token->SerialNumber().c_str(), kCertId, forged.data(), forged.size());
    EXPECT_GE(ReadsOfLoad(*kit.SecondToken()), 2u);
}

TEST_F(HashCacheTest, ObjectWithoutImageLeavesNoHashAndNoCacheFile)
{
    auto certificate = LabelledObject(*kit.token, "huge", 1200, 3, 0x42, IFileSystem::X509CertificateObject);
    certificate->SetIsToken(true), certificate->SetTokenType(IFileSystem::X509CertificateObject);
    certificate->SetTokenId(*new BaseObjectId(kCertId, kPublic, ""));
    // 65520 value bytes give an object too large for an image, so CalcWEFObjectSize refuses it
    // with CKR_GENERAL_ERROR.
    SetAttr(*certificate, CKA_VALUE, Bytes(65520, 0x11));  // fits a record, not an image
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { kit.token->CalcWEFObjectSize(certificate.get()); }));
    kit.PutFile(kPublic, kCertId, Bytes(40, 0xEE)), kit.card.resetCounters();
    // The card file keeps its 40 bytes of 0xEE, and no host cache file is made (length 0 on
    // reading).
    kit.token->WriteObjectToFileAndHashToCard(certificate.get(), true, true);  // never throws
    EXPECT_EQ(0u, kit.Writes(kPublic, kCertId));
    EXPECT_EQ(Bytes(40, 0xEE), kit.FileContent(kPublic, kCertId));
    unsigned char buffer[64];
    unsigned short length = sizeof buffer;
    NSEnvServices::ReadObjectFromFile(kPublic, CardSim::CnsCard::SerialNumber, kCertId, buffer, &length);
    EXPECT_EQ(0u, length);
}

TEST_F(HashCacheBroken, UnparsableCachedImageFallsBackToTheCard)
{
    Bytes onCard = PutCertificate();
    Bytes broken = onCard;
    // The card's hash is made to match the broken host copy, so the hash check passes and only
    // parsing fails. Loading then falls back to reading the card.
    broken[5] = 3;  // a length below the header
    const Bytes hash = Hash(broken);
    std::copy(hash.begin(), hash.end(), onCard.begin() + 12);
    kit.PutFile(kPublic, kCertId, onCard);
    NSEnvServices::WriteObjectToFile(kPublic, CardSim::CnsCard::SerialNumber, kCertId, broken.data(), broken.size());
    ScanDirectory();
    EXPECT_GE(ReadsOfLoad(*kit.token), 2u);
}

constexpr int kRoleEeed = 9, kRoleEeee = 11, kRoleEeef = 13;

FidInCNSPathDFFID* RoleFile(int n) { return new FidInCNSPathDFFID(CardKit::RoleFile(n)); }
// Each call uses a new reader name, so each area stands alone.
auto NewArea() { return std::make_unique<CFSSharedMemory>(UniqueName("DbTest"), "P11TESTDB"); }

class DataBaseTest : public ::testing::Test {
protected:
    void SetUp() override { kit.verifySo(), db = MakeDb(*shared); }  // the files are written after the SO PIN
    // A database as a process makes it, over an area of its own reader.
    std::unique_ptr<CDataBase> MakeDb(CFSSharedMemory& over)
    {
        auto d = std::make_unique<CDataBase>();
        d->Init(kit.api(), &over, RoleFile(kRoleEeed), RoleFile(kRoleEeee), RoleFile(kRoleEeef));
        return d;
    }
    Bytes& FileBytes(int n) { return kit.card().state().find(CnsLayout::FullPath(*CnsLayout::FindRole(n)))->content; }
    // Returns the length the database gives for the ticket-lifetime buffer, from the card copy or
    // from the shared image depending on fromCard.
    std::uint16_t Length(bool fromCard)  // of the buffer a ticket-lifetime look-up walks
    {
        std::uint8_t* buffer = nullptr;
        std::uint16_t* length = nullptr;
        // GetAppropriateBuffer points length at the buffer's length, and the comma returns that
        // value.
        return db->GetAppropriateBuffer(storage::kTagTicketLifetime, buffer, length, fromCard), *length;
    }
    CardKit kit{CardSim::Personality::extended(), [](CardSim::Card& c) { c.loadDemoContent(1024); }};
    std::unique_ptr<CFSSharedMemory> shared = NewArea();
    // Points into shared and stays valid while shared lives.
    storage::CFSTokenSharedMemory* area = shared->GetTokenSharedMemeory();
    std::unique_ptr<CDataBase> db;
};

// A value set into an empty file is appended and written back; the shared image shows it to a second database.
TEST_F(DataBaseTest, AppendWritesTheFileAndSharesIt)
{
    // The record is tag 0x02C5, length 4 and the value high byte first. The area then holds a
    // 7-byte image, with the byte after it still zero.
    db->SetUnsignedInt(storage::kTagTicketLifetime, 0x01020304, true, true);
    const Bytes& file = FileBytes(kRoleEeee);
    EXPECT_EQ(Bytes({0x02, 0xC5, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00}), Bytes(file.begin(), file.begin() + 8));
    EXPECT_EQ(Fields(1, 7), Fields(area->m_eeeeValid, area->m_eeeeLength));
    auto second = MakeDb(*shared);
    kit.take();
    EXPECT_EQ(0x01020304u, second->GetUnsignedInt(storage::kTagTicketLifetime, true));
    // The second database answers from the shared image without any READ BINARY.
    EXPECT_EQ(0u, kit.count(0xB0));
    // The new value 7 goes through the shared image, so the second database sees it without a read
    // of its own.
    db->SetUnsignedInt(storage::kTagTicketLifetime, 7, false, true);
    EXPECT_EQ(7u, second->GetUnsignedInt(storage::kTagTicketLifetime, true));
    PINsComplexityStruct in{};  // the PIN policy reaches a process with an empty shared area through the card
    in.version = kPINsComplexityVersion, in.verificationType = 1, in.userMinLen = 6, in.userMaxLen = 12;
    in.userMinDigits = 2;
    db->WritePinComplexity(in, true);
    // A fresh area under another reader starts empty, so this database can only learn the policy
    // from the card.
    std::unique_ptr<CFSSharedMemory> other = NewArea();
    auto reader = MakeDb(*other);
    PINsComplexityStruct out{};
    CDataBase::CPinsRestrictions r{};
    reader->ReadPinComplexity(out), reader->GetUserPINRestrictions(r);
    // The restrictions take their minimum length from the same stored complexity, so r.minLen is 6
    // as well.
    EXPECT_EQ(Fields(6, 12, 2, 6), Fields(out.userMinLen, out.userMaxLen, out.userMinDigits, r.minLen));
}

// A file past the 201 bytes of the shared image is read into the process's own copy; the area stays untouched.
TEST_F(DataBaseTest, LongFileIsKeptPerProcessNotShared)
{
    Bytes& file = FileBytes(kRoleEeee);
    std::fill(file.begin(), file.end(), 0);
    size_t pos = 0;
    // Each record is two tag bytes, one length byte of 97 and 97 data bytes. Four records fill
    // bytes 0 to 399, and the lifetime record at 400 ends the data at 407.
    for (unsigned tag = 900; tag < 904; ++tag, pos += 100) {  // four records of 100 bytes
        file[pos] = uint8_t(tag >> 8), file[pos + 1] = uint8_t(tag), file[pos + 2] = 97;
        std::memset(&file[pos + 3], int(tag & 0xFF), 97);
    }
    const Bytes lifetime = {0x02, 0xC5, 4, 0, 0, 0, 9};
    std::copy(lifetime.begin(), lifetime.end(), file.begin() + long(pos));
    // A guard value in the field next to the shared image. If it survives, nothing was copied past
    // the image.
    const std::uint16_t guardLength = area->m_eeefLength = 0x1234;
    EXPECT_EQ(9u, db->GetUnsignedInt(storage::kTagTicketLifetime, true));
    EXPECT_EQ(Fields(0, guardLength), Fields(area->m_eeeeValid, area->m_eeefLength));
    // The per-process buffer holds all 407 bytes, past the shared image's size, and the shared
    // image stays invalid.
    EXPECT_EQ(407, Length(false));
}

// A stored length beyond the shared image (another process's corruption) is bounded to it; a bare database refuses.
TEST_F(DataBaseTest, CorruptSharedImageStaysInsideTheImage)
{
    const Bytes image = {0x02, 0xC5, 0x04, 0, 0, 0, 1};
    std::memset(area->m_eeee, 0xEE, sizeof(area->m_eeee)), std::copy(image.begin(), image.end(), area->m_eeee);
    // The claimed length 0xFFFF is far beyond the image. The read still finds the value 1 in the
    // first 7 bytes, and the walked length stays inside the image.
    area->m_eeeeLength = 0xFFFF, area->m_eeeeValid = 1;
    EXPECT_EQ(1u, db->GetUnsignedInt(storage::kTagTicketLifetime, true));
    EXPECT_LE(Length(true), storage::kSharedImageSize);
    // With neither an area nor a card API, value calls refuse with CKR_GENERAL_ERROR and
    // GetCardType answers 0.
    CDataBase bare;  // neither area nor card API: refused, and getters answer their default
    std::uint32_t len = 0;
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { bare.GetValue(storage::kTagCardType, len, true); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { bare.BackupToMemory(); }));
    EXPECT_EQ(0, bare.GetCardType(true));
}

constexpr CK_FLAGS RO = CKF_SERIAL_SESSION, RW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr unsigned kValid = CBaseToken::kStateValid, kUnknown = CBaseToken::kStateUnknown,
                   kRecognising = CBaseToken::kStateInRecognition;
constexpr unsigned long kNobody = IToken::kLoginNobody, kUser = IToken::kLoginUser, kSO = IToken::kLoginSO;

struct OpenCase { const char* name; bool present; unsigned tokenState; unsigned long login; CK_FLAGS flags; CK_RV rv;
                  CK_STATE state; };
struct AddSessionMatrix : ::testing::TestWithParam<OpenCase> { TokenKit kit; };

// An absent or unrecognised token refuses sessions as its accessibility check does.
TEST_P(AddSessionMatrix, StateOrRefusal)
{
    const OpenCase c = GetParam();
    kit.slot.SetTokenPresent(c.present), kit.token->SetState(c.tokenState), kit.token->SetLogin(c.login);
    // Only the not-present and not-recognized refusals come from the accessibility check. The
    // other refusals come from AddSession alone.
    const bool reachable = c.rv != CKR_TOKEN_NOT_PRESENT && c.rv != CKR_TOKEN_NOT_RECOGNIZED;
    EXPECT_EQ(reachable ? CKR_OK : c.rv, CodeOf([&] { kit.token->CheckForTokenAccessibility(); }));
    TestSession* session = new TestSession();
    EXPECT_EQ(c.rv, CodeOf([&] { kit.token->AddSession(session, c.flags); }));
    // A refused open leaves the collection empty, and an accepted one leaves exactly one session.
    EXPECT_EQ(c.rv == CKR_OK ? 1u : 0u, kit.token->SessionCollection().Size());
    if (c.rv != CKR_OK) return;
    EXPECT_EQ(Fields(c.state, kit.slot.Id(), c.flags, true, true),
              Fields(session->State(), session->GetInfo().slotID, session->GetInfo().flags,
                     session->GetToken() == kit.token.get(), session->GetHandle() != 0));
}

// An SO login refuses a read-only session. A missing CKF_SERIAL_SESSION refuses as parallel.
// Absence is reported ahead of an unknown state.
const OpenCase kOpens[] = {
    {"PublicRO", true, kValid, kNobody, RO, CKR_OK, CKS_RO_PUBLIC_SESSION},
    {"PublicRW", true, kValid, kNobody, RW, CKR_OK, CKS_RW_PUBLIC_SESSION},
    {"UserRO", true, kValid, kUser, RO, CKR_OK, CKS_RO_USER_FUNCTIONS},
    {"UserRW", true, kValid, kUser, RW, CKR_OK, CKS_RW_USER_FUNCTIONS},
    {"SORW", true, kValid, kSO, RW, CKR_OK, CKS_RW_SO_FUNCTIONS},
    {"SORO", true, kValid, kSO, RO, CKR_SESSION_READ_WRITE_SO_EXISTS, 0},
    {"NotSerial", true, kValid, kNobody, RW & ~RO, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0},
    {"NoFlags", true, kValid, kUser, 0, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0},
    {"Absent", false, kValid, kNobody, RW, CKR_TOKEN_NOT_PRESENT, 0},
    {"InRecognition", true, kRecognising, kNobody, RW, CKR_TOKEN_NOT_RECOGNIZED, 0},
    {"Unknown", true, kUnknown, kNobody, RW, CKR_TOKEN_NOT_RECOGNIZED, 0},
    {"AbsentAndUnknown", false, kUnknown, kNobody, RW, CKR_TOKEN_NOT_PRESENT, 0}};
INSTANTIATE_TEST_SUITE_P(Table, AddSessionMatrix, ::testing::ValuesIn(kOpens), RowName());

// A session with a reference taken, as the frame holds it when it closes one.
ISession* Open(TokenDouble& token, CK_FLAGS flags = RW)
{
    TestSession* s = new TestSession();
    // Returns the reference taken by GetSession. The caller must release it, as the close matrix
    // does for its extra sessions.
    return token.AddSession(s, flags), ISession::GetSession(s->GetHandle());
}

IPKCSObject* AddTokenObject(TokenDouble& token)
{
    // AddHandleElementNoLock needs the collection held exclusively. The raw pointer is taken
    // before ownership moves into the collection.
    CExclusiveLocker hold(token.ObjectCollection());
    auto object = std::make_unique<CDataPKCSObject>(true, &token);
    IPKCSObject* raw = object.get();
    return token.ObjectCollection().AddHandleElementNoLock(std::move(object)), raw;
}

// Sessions open before one closes; who is logged in, PIN clears, sessions, objects and credentials wiped after.
struct CloseCase { const char* name; unsigned long login, loginAfter; int sessions, clearPins;
                   size_t sessionsAfter, objectsAfter; bool wiped; };
struct CloseSessionMatrix : ::testing::TestWithParam<CloseCase> { TokenKit kit; };

TEST_P(CloseSessionMatrix, WhatGoes)
{
    const CloseCase c = GetParam();
    kit.token->SetLogin(c.login);
    ISession* closing = Open(*kit.token);
    // The extra sessions are released at once, so only the token's collection keeps them.
    for (int i = 1; i < c.sessions; ++i) ISession::ReleaseSession(Open(*kit.token));
    AddTokenObject(*kit.token), kit.token->FillSecrets();
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->CloseSession(closing, closing->GetHandle()); }));
    EXPECT_EQ(Fields(c.sessionsAfter, c.objectsAfter, c.loginAfter, c.clearPins, c.wiped),
              Fields(kit.token->SessionCollection().Size(), kit.token->ObjectCollection().Size(),
                     kit.token->LoginUser(), kit.token->calls.clearPins, kit.token->NothingKept()));
}

// Closing the last session logs out and clears the PIN once. It also removes the object and wipes
// the secrets for User and SO, while Nobody keeps its object and secrets. A close that is not the
// last one changes none of this.
const CloseCase kCloses[] = {{"LastUser", kUser, kNobody, 1, 1, 0, 0, true}, {"LastSO", kSO, kNobody, 1, 1, 0, 0, true},
                             {"LastNobody", kNobody, kNobody, 1, 1, 0, 1, false},
                             {"NotLastUser", kUser, kUser, 3, 0, 2, 1, false}};
INSTANTIATE_TEST_SUITE_P(Table, CloseSessionMatrix, ::testing::ValuesIn(kCloses), RowName());

TEST(CloseSession, AHandleTheTokenDoesNotHoldIsSessionClosed)
{
    TokenKit kit;
    ISession *a = Open(*kit.token), *b = Open(*kit.token);
    const CK_SESSION_HANDLE stale = b->GetHandle();
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->CloseSession(b, stale); }));
    // Closing b makes its handle unknown to the session look-up.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, CodeOf([&] { ISession::GetSession(stale); }));
    ISession* again = ISession::GetSession(a->GetHandle());
    // Closing with a handle the token no longer holds reports CKR_SESSION_CLOSED and leaves a in
    // place.
    EXPECT_EQ(CKR_SESSION_CLOSED, CodeOf([&] { kit.token->CloseSession(again, stale); }));
    EXPECT_EQ(1u, kit.token->SessionCollection().Size());
    ISession::ReleaseSession(a);
}

TEST(Invalidate, WipesEverySecretAndForgetsTheCard)
{
    TokenKit kit;
    TokenDouble& token = *kit.token;
    token.SetLogin(IToken::kLoginUser), token.AddSession(new TestSession(), CKF_SERIAL_SESSION), AddTokenObject(token);
    // The ticket key is taken before the wipe. After invalidation it comes back with the same
    // bytes (checked at the end).
    const Bytes ticketKey(token.TicketKey(), token.TicketKey() + 24);
    token.FillSecrets(), std::memcpy(token.Info().label, "a label", 7);
    token.Info().flags = CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED;
    token.SetCounterMirror(0x00010001, true), token.SetUseMemory(true);
    kit.slot.Segment().SetUserPinTicketLen(24), kit.slot.Segment().SetBioTicketLen(24);
    CFSTokenSharedMemory* area = token.Shared().Area();
    area->m_cacheCounterValid = area->m_private[IFileSystem::DataObject].m_initedFromCard = 1;
    CAdminFile& admin = token.Admin(IFileSystem::DataObject);
    // File 0x0641 shows up in the admin file's public ids at index 0x41, its low byte.
    kit.PutFile(kPublic, 0x0641, Bytes(16, 0)), admin.ReadFileContentsNoLocks(kPublic);
    ASSERT_NE(nullptr, admin.GetFileContents(kPublic)->ids[0x41]);
    // The value passed to Invalidate ends up as the slot's version.
    token.Invalidate(0x123456);
    EXPECT_TRUE(token.SecretsWiped());
    // The label and the serial number are blank-filled over their full 32 and 16 bytes.
    EXPECT_EQ(std::string(32, ' '), std::string(reinterpret_cast<char*>(token.Info().label), 32));
    EXPECT_EQ(std::string(16, ' '), std::string(reinterpret_cast<char*>(token.Info().serialNumber), 16));
    EXPECT_TRUE(token.SerialNumber().empty());
    EXPECT_EQ(nullptr, admin.GetFileContents(kPublic)->ids[0x41]);
    EXPECT_EQ(Fields(true, false, kNobody, 0, 0, false, 0, false, false, false, 0x123456, 0, 0, 0, 0,
                     storage::kSharedAreaVersion, 1, false),
              Fields(token.InTokenRecognition(), token.Valid(), token.LoginUser(), token.SessionCollection().Size(),
                     token.ObjectCollection().Size(), token.IsWriteProtected(), token.Info().flags, token.CounterHeld(),
                     token.UseMemory(), token.CardSupportedByLibrary(), kit.slot.Version(),
                     kit.slot.Segment().GetUserPinTicketLen(), kit.slot.Segment().GetBioTicketLen(),
                     area->m_cacheCounterValid, area->m_private[IFileSystem::DataObject].m_initedFromCard,
                     area->m_version, token.calls.clearPins, admin.IsPublicCacheCounterInited()));
    EXPECT_EQ(ticketKey, Bytes(token.TicketKey(), token.TicketKey() + 24));  // back, the same, on its next use
}

// The bytes where the secrets lived read zero once the token is gone (looked at before the heap takes them back).
struct Watched : TokenDouble {
    using TokenDouble::TokenDouble;
    static inline std::vector<std::pair<const void*, size_t>> areas;
    static inline bool wiped = false;
    // A class-specific operator delete runs after the destructor but before the memory is freed,
    // so the secret areas can still be read as the wiped object left them.
    static void operator delete(void* p)
    {
        wiped = true;
        // Starts true and stays true only while each recorded area reads all zero.
        for (const auto& a : areas) wiped = wiped && AllZero(a.first, a.second);
        ::operator delete(p);
    }
};

TEST(Destruction, WipesEverySecret)
{
    TokenKit kit;
    Watched* token = new Watched(kit.slot, kit.Talker());
    // The areas are recorded before the delete, since the pointers lead into the object.
    token->FillSecrets(), Watched::areas = token->SecretAreas();
    delete token;
    EXPECT_TRUE(Watched::wiped);
}

// Also: the session and object callbacks refuse the wrong kind of element; only objects marked invalid are destroyed.
TEST(SmallMembers, UnregisteredRoleGivesNullForBothIdentifiers)
{
    TokenKit kit;
    CDataPKCSObject object(true, kit.token.get());
    TestSession session;
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CBaseToken::SessionFlagPredicate(&object); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CBaseToken::ObjectFlagClearPredicate(&session); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CBaseToken::PrivateObjectPredicate(&session); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CBaseToken::SetSessionStatePredicate{0, 2}(&object); }));
    // One invalid object and two valid ones. Only the invalid one may go, which leaves 2.
    AddTokenObject(*kit.token)->SetValid(false);
    AddTokenObject(*kit.token), AddTokenObject(*kit.token);  // two valid: a swapped test would leave one
    kit.token->DestroyInvalidObjects();
    EXPECT_EQ(2u, kit.token->ObjectCollection().Size());
    // Role 31 is not registered, so both identifiers come back null.
    const auto unknown = static_cast<CBaseToken::EFileIdObjects>(31);
    EXPECT_TRUE(!kit.token->GetFileIdObject(unknown, false) && !kit.token->GetFileIdObject(unknown, true));
    EXPECT_NE(nullptr, kit.token->GetFileIdObject(CBaseToken::eFidCacheCounter, false));
    // An unknown object type has the secret keys' admin file.
    EXPECT_EQ(kit.token->GetAdmin(IFileSystem::SecretKeyObject), kit.token->GetAdmin(IFileSystem::NoObjectType));
    EXPECT_EQ(kit.token->GetAdmin(IFileSystem::SecretKeyObject), kit.token->GetAdmin(IFileSystem::ObjectType_t(0x700)));
}

TEST(SmallMembers, DsSupportAskedOncePerTokenLifeAndAgainAfterInvalidate)
{
    TokenKit kit{TokenKit::Unrecognised()};
    TokenDouble& t = *kit.token;
    const auto readsOfAnswer = [&] {  // card reads of an answer, the shared image forgotten first
        // The shared image is marked invalid first, so the answer can only come from the card or
        // from the token's own memory. The result counts READ BINARY.
        return t.Shared().Area()->m_eeeeValid = 0, kit.card.clearCommandLog(), t.IsDSSupported(), kit.Count(0xB0);
    };
    EXPECT_LT(0u, readsOfAnswer());
    EXPECT_EQ(0u, readsOfAnswer());
    // After invalidation and a new validity check, the card is asked again.
    t.Invalidate(0), t.CheckValidity();  // recognised again, as the slot does
    EXPECT_LT(0u, readsOfAnswer());
}

TEST(SafeDelete, RefusalsAreIgnoredUnlessWriteProtectionIsAskedFor)
{
    TokenKit kit{TokenKit::Content::Demo};  // its counter backup file is there
    const CnsLayout::Role* r = CnsLayout::FindRole(17);
    FidInCNSPathDFFID backup(r->dir, r->id);
    // Without a verified PIN the card refuses the delete. That refusal is ignored unless write
    // protection is requested, in which case it gives CKR_TOKEN_WRITE_PROTECTED.
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->SafeDelete(&backup, false); }));  // nothing verified: refused, ignored
    EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED, CodeOf([&] { kit.token->SafeDelete(&backup, true); }));
    // A delete of a missing file is refused in another way, which is ignored even with write
    // protection requested.
    FidInCNSPathDFFID missing(r->dir, 0x7777);  // another refusal is ignored even when asked
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->SafeDelete(&missing, true); }));
    kit.VerifySo();
    // After the SO PIN the delete goes through and the file is gone from the card.
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->SafeDelete(&backup, true); }));
    EXPECT_EQ(nullptr, kit.card.state().find(CnsLayout::FullPath(*r)));
}

constexpr unsigned short kKnownFid = 0x0641;
constexpr TokenFault kBeforeCard = TokenFault::BeginBeforeCard, kAfterCard = TokenFault::BeginAfterCard,
                     kMark = TokenFault::SetValidity;

// A token with a public data object whose file is on the card.
class Transactions : public ::testing::Test {
protected:
    Transactions() : known(true, kit.token.get())
    {
        // The object gets the data-object type and an id naming the file put on the card, so
        // transactions can mark it.
        kit.PutFile(kPublic, kKnownFid, Bytes(16, 0)), known.SetTokenType(IFileSystem::DataObject);
        known.SetTokenId(*new BaseObjectId(kKnownFid, kPublic, ""));
    }
    // True when another thread can take the token within two seconds.
    bool LockFree() { return CanTakeWithin(token, true, 2000ms); }
    TokenKit kit;
    TokenDouble& token = *kit.token;
    CDataPKCSObject known;
};
using AbortTransaction = Transactions;
using Validity = Transactions;

// cardBegins is how many card transactions the row expects to be begun and also ended.
struct Failure { const char* name; TokenFault fault; CK_RV code; bool withObject, present; int cardBegins; };
class BeginFailures : public Transactions, public ::testing::WithParamInterface<Failure> {
protected:
    void Run(bool atEnd);  // at EndTransaction, after a begin that succeeded
};
using EndFailures = BeginFailures;

TEST_P(BeginFailures, EndsOnlyWhatBeganAndFreesTheLock) { Run(false); }
TEST_P(EndFailures, LockFreeAndCardTransactionEnded) { Run(true); }

void BeginFailures::Run(bool atEnd)
{
    const Failure c = GetParam();
    IPKCSObject* object = c.withObject ? &known : nullptr;
    kit.LoggedInAs(IToken::kLoginUser);
    // In the end case a begin that succeeds comes first. The fault is armed only after it.
    ASSERT_EQ(CKR_OK, CodeOf([&] { if (atEnd) token.BeginTransaction(object, c.present, true); }));
    token.FailNext(c.fault, c.code);
    EXPECT_EQ(c.code, CodeOf([&] {
        // The armed code comes out unchanged, whether from the begin or the end.
        atEnd ? token.EndTransaction(object, true) : (void)token.BeginTransaction(object, c.present, true);
    }));
    // Begins equal ends, and no transaction is left counted open.
    EXPECT_EQ(Fields(c.cardBegins, c.cardBegins, 0, 0),  // ended once, none that did not begin
              Fields(token.calls.cardBegins, token.calls.cardEnds, token.CardTransactionsOpen(),
                     token.OpenCardTransactions()));
    EXPECT_TRUE(LockFree());
    // One more begin and end with no fault succeed, so the failure left the token usable.
    EXPECT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(nullptr, false, true); }));  // still usable
    EXPECT_EQ(CKR_OK, CodeOf([&] { token.EndTransaction(nullptr, false); }));
    EXPECT_TRUE(LockFree());
}

// A failure before the card transaction leaves 0 begins. A failure after it, or while writing the
// object mark, leaves one begin that was also ended.
const Failure kBegins[] = {
    {"CardTransactionCannotBegin", kBeforeCard, CKR_DEVICE_ERROR, false, true, 0},
    {"CardTransactionCannotBeginNoCredentials", kBeforeCard, CKR_DEVICE_ERROR, false, false, 0},
    {"LoginLifetimeOverAfterItBegan", kAfterCard, 0x8000000F, false, true, 1},
    {"ExpiredPinAfterItBegan", kAfterCard, CKR_PIN_EXPIRED, false, true, 1},
    {"OtherFailureAfterItBeganNoCredentials", kAfterCard, CKR_DEVICE_ERROR, false, false, 1},
    {"ObjectMarkCannotBeWritten", kMark, CKR_DEVICE_ERROR, true, true, 1},
    {"ObjectMarkCannotBeWrittenNoCredentials", kMark, CKR_OBJECT_HANDLE_INVALID, true, false, 1}};
const Failure kEnds[] = {{"CardTransactionEndFails", TokenFault::EndToken, CKR_DEVICE_ERROR, false, true, 1},
                         {"ObjectMarkCannotBeCleared", kMark, CKR_DEVICE_ERROR, true, true, 1},
                         {"EndFailsAfterTheObjectMark", TokenFault::EndToken, CKR_DEVICE_ERROR, true, true, 1}};
INSTANTIATE_TEST_SUITE_P(Table, BeginFailures, ::testing::ValuesIn(kBegins), RowName());
INSTANTIATE_TEST_SUITE_P(Table, EndFailures, ::testing::ValuesIn(kEnds), RowName());

// An object is marked on the card while it changes, by its file's first byte alone.
TEST_F(Validity, OneByteAtOffsetZero)
{
    // Only the first byte changes: it is 1 while the transaction is open and back to 0 after, and
    // the hook records the writes as {1, 0}.
    const Bytes image = {0x00, 0x5A, 0x5B, 0x5C};
    kit.PutFile(kPublic, kKnownFid, image), kit.LoggedInAs(IToken::kLoginUser);
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(&known, true, true); }));
    EXPECT_EQ((Bytes{0x01, 0x5A, 0x5B, 0x5C}), kit.FileContent(kPublic, kKnownFid));
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.EndTransaction(&known, true); }));
    EXPECT_EQ(image, kit.FileContent(kPublic, kKnownFid));
    EXPECT_EQ((Bytes{1, 0}), token.calls.validityWrites);
}

// The holder takes the lock again, others wait; each card transaction begun is ended, none for an object without id.
TEST_F(Transactions, HeldByOneThreadNestedAndPaired)
{
    // The same thread takes the token twice, nested, without blocking itself, and ends twice.
    EXPECT_TRUE(FinishesWithin(5000ms, [this] {
        token.BeginTransaction(nullptr, false, true), token.BeginTransaction(nullptr, false, true);
        token.EndTransaction(nullptr, false), token.EndTransaction(nullptr, false);
    }));
    EXPECT_EQ(0, token.OpenCardTransactions());
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(nullptr, false, true); }));
    std::atomic<bool> taken{false};
    // Another thread cannot take the token while the transaction is open. It takes it once
    // EndTransaction frees it.
    auto other = std::async(std::launch::async, [this, &taken] { CLocker hold(token); taken = true; });
    EXPECT_EQ(std::future_status::timeout, other.wait_for(100ms));
    EXPECT_FALSE(taken);
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.EndTransaction(nullptr, false); }));
    EXPECT_EQ(std::future_status::ready, other.wait_for(5000ms));
    EXPECT_TRUE(taken);
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(nullptr, false, true); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.EndTransaction(nullptr, false); }));
    // Two nested and two single transactions give four card begins and four card ends.
    EXPECT_EQ(Fields(4, 4), Fields(token.calls.cardBegins, token.calls.cardEnds));  // the nested begin counts too
    CDataPKCSObject unknown(true, kit.token.get());  // without an id: refused, nothing left open
    // An object with no id is refused with CKR_OBJECT_HANDLE_INVALID, and begins still equal ends.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { token.BeginTransaction(&unknown, true, true); }));
    EXPECT_EQ(token.calls.cardBegins, token.calls.cardEnds);
    EXPECT_TRUE(LockFree());
}

TEST_F(AbortTransaction, EndsTheCardTransactionAndFreesTheLock)
{
    kit.LoggedInAs(IToken::kLoginUser);
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(nullptr, true, true); }));
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.card.clearCommandLog(), token.AbortTransaction(); }));
    // One abort, nothing open, the PIN status left alone.
    EXPECT_EQ(Fields(1, 0, 0), Fields(token.calls.aborts, token.OpenCardTransactions(), kit.TakeLog().clears));
    EXPECT_TRUE(LockFree());
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(nullptr, true, true); }));
    token.FailNext(TokenFault::AbortToken);  // a failure: CKR_FUNCTION_FAILED, the lock freed all the same
    // A failed abort gives CKR_FUNCTION_FAILED, and the token can still be taken by another
    // thread.
    EXPECT_EQ(CKR_FUNCTION_FAILED, CodeOf([&] { token.AbortTransaction(); }));
    EXPECT_TRUE(LockFree());
}

// The PIN status is cleared only where credentials were presented and a clear asked; a refused one: CnsTransactions.
struct ClearCase { const char* name; unsigned long login; bool present, clear; size_t clears; bool failTransport; };
class EndClearsLogin : public Transactions, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(EndClearsLogin, PinStatusThenTransportKey)
{
    const ClearCase c = GetParam();
    kit.LoggedInAs(c.login);
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(nullptr, c.present, true); }));
    kit.card.clearCommandLog();
    // A failed transport-key clear is counted and does not make the end fail.
    if (c.failTransport) token.FailNext(TokenFault::TransportKey);
    EXPECT_EQ(CKR_OK, CodeOf([&] { token.EndTransaction(nullptr, c.clear); }));
    EXPECT_EQ(Fields(c.clears, 1, 0),
              Fields(kit.TakeLog().clears, token.calls.transportClears, token.OpenCardTransactions()));
    // Wherever a clear went out, no PIN is left verified on the card.
    EXPECT_TRUE(c.clears == 0 || kit.NothingVerified());
    EXPECT_TRUE(LockFree());
}

// A clear goes out only when credentials were presented, a clear was requested and a user or the
// SO is logged in.
const ClearCase kClears[] = {
    {"UserPresentedClear", kUser, true, true, 1, false}, {"UserPresentedNoClearAsked", kUser, true, false, 0, false},
    {"UserNotPresented", kUser, false, true, 0, false}, {"NobodyLoggedIn", kNobody, true, true, 0, false},
    {"SOPresentedClear", kSO, true, true, 1, false}, {"TransportKeyFailureIsIgnored", kUser, true, true, 1, true}};
INSTANTIATE_TEST_SUITE_P(Table, EndClearsLogin, ::testing::ValuesIn(kClears), RowName());

// Armed before the guard; the guarded work fails; End() called on the way out; Keep() leaves it open.
struct GuardCase { const char* name; Fail fail; bool throwInside, endEarly, keep; CK_RV rv; unsigned ends; };

// An end for each begin that returned, and a failing end reported only when nothing failed before it.
TEST(TokenApiTest, TransactionGuardTable)
{
    // Rows with Fail::kCount expect no injected failure. ends counts the EndTransaction calls that
    // reach the token. A failing end is reported only when the guarded work did not fail first.
    const GuardCase cases[] = {
        {"plain", Fail::kCount, false, true, false, CKR_OK, 1},
        {"left by exception", Fail::kCount, true, false, false, CKR_FUNCTION_FAILED, 1},
        {"begin fails", Fail::BeginTransaction, false, true, false, CKR_DEVICE_ERROR, 0},
        {"end fails", Fail::EndTransaction, false, true, false, CKR_DEVICE_ERROR, 1},
        {"end fails after work failed", Fail::EndTransaction, true, false, false, CKR_FUNCTION_FAILED, 1},
        {"destructor ends", Fail::kCount, false, false, false, CKR_OK, 1},
        {"kept", Fail::kCount, false, false, true, CKR_OK, 0}};
    // Built before the slot and tokens and destroyed after them.
    RegistryScope registry;  // first: made before the token, gone after it
    TestSlot slot;
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        // In a child: a guard that leaves the token held fails the row instead of hanging the program at its end.
        const int child = InChildWithin(20s, [&] {
            auto token = std::make_unique<TestToken>(slot);
            token->FailNext(c.fail);
            EXPECT_EQ(c.rv, CodeOf([&] {
                          CTokenTransaction transaction(*token, nullptr, true);
                          if (c.throwInside) throw ckeFunctionFailed();
                          if (c.endEarly) transaction.End();
                          if (c.keep) transaction.Keep();
                      }));
            // Kept rows leave one transaction open and no end. Every other row gives one end per
            // successful begin.
            EXPECT_EQ(Fields(c.ends, 0, c.keep),
                      Fields(token->EndCalls(), token->UnpairedEnds(), token->OpenTransactions()));
            // A kept transaction is ended here, so the lock check below looks at the token, not
            // the kept guard.
            if (c.keep) token->EndTransaction(nullptr, true);
            if (!CanTakeWithin(*token, true, 10s)) return 3;
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(0, child) << "1: a check failed; 3: the token stays held; -1: the child hung";
    }
    // Session look-up by handle runs under every session call of the frame tests; the null release they miss.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, CodeOf([] { ISession::ReleaseSession(nullptr); }));
}

}  // namespace
}  // namespace TestSupport
