// Each object type and scope written, read back, changed, deleted; refused templates; mends of the writes;
// the token's template helpers.
#include <map>
#include <set>

#include "CnsObjects.h"
#include "WriteKit.h"

#include "tests/support/Hex.h"
#include "tests/support/RowName.h"
#include "tests/support/TimeLimit.h"
#include "token/MapFile.h"

namespace CnsTest {
namespace {

using TestSupport::Hex;

// A 1024-bit key whose second CRT exponent is one byte short of half the modulus.
const Bytes kShortN = Hex("B732ED9FC05EF58118CF77DB00B07770D678A3362CE147FC415EC606576F09E20426E0D5AA467427E10710879D27"
    "C45A396F1EBBFF9333FE0046E232FE70E550B059FF36736578CDA503B21867BDA3533CF52D537E52557C18CAD301AD011BFEEA52D080FE32DC"
    "D316B828D521FB84283D8E80192D74BD3349690DD3DE4B5973");
// The private exponent and CRT parts that go with kShortN. Only kShortDq's length is checked: 63
// bytes, against the 64 that half of a 128-byte (1024-bit) modulus takes.
const Bytes kShortD = Hex("60EDC64236F3472C15E7777FDD3E8103A7C64E7C948461A4FB255CDAF019E4FDBBBAA24D0A799A6D9B2734BCBC0E"
    "D559F37772A87F91EFF95D4623DA5D3B786831C051E391FDC106E09B3C8D4DACC42B462BB5F99D4D6EF475CB42FEC2AEF1D292F477326C48A5"
    "7F1CF1495FA5752253186586319605D072ABFEC66BC5F58611");
const Bytes kShortP = Hex("ECE029B48EFB17632FBB093F29E1004EF1CFCEE62F9151AFA187B1904CC2E83A95D6C26CA6555C43F909513CC4C2"
    "F617C763B2C92E980092B3342DE48D4BDDF9");
const Bytes kShortQ = Hex("C5FD5AC69EB8197CD088EEF3BAC76D5231DC1F63CFAE1EC8A4B68A6F2065FA2B674BB7EA4795E7AF30EF39C02302"
    "435CEF638CAEAA040477540239B2E0AE3DCB");
const Bytes kShortDp = Hex("E42688A4EB6E77394698DCB024D31DABEC069F1E60C4942C18E60CA592F9CC19D9868F9F7C9A0D133F43B52655"
    "D1FE9C2AA52167DAE3F6F1557FB5904473C569");
// This is the short part. CrtKeyWithAShortPartIsTaken asserts its 63-byte size before it builds
// the template.
const Bytes kShortDq = Hex("F211D1EB0624110589F1E2361D27B781C7745AECADFF35A41BBF1382CB19E3C52D8666570B2F3D15F5BE87DD62"
    "F0616C3F4477BD1621D3541262A6290E8BFB");
const Bytes kShortQinv = Hex("B06BE4D502A40CD3B71B2C49DD37D9B7EA335841220F1436708FCDEAD4745737886B40826A17133AD5D1ED70"
    "EA763F73DE972EB1808B3901C61D56FA45361D0B");

// scope ScopeVeltra: made protected (CKA_QOR_PROTECTED); key: the key type for loading.
using FS = IFileSystem;
using Type = FS::ObjectType_t;
// One row of WriteEachKind: the name RowName gives the instance, the Way that Make builds the
// object with, the type a fresh token loads it as, its scope, and the key type passed to Load (0
// for objects that are not keys).
struct Kind { const char* name; Way way; Type type; IObjectId::ObjectScope_t scope; CK_ULONG key; };

// Shorthands for the tables and the scope checks. An object of kProtected scope carries bit 0x8000
// in its id; IsCreatedReadBackChangedAndDeleted checks that bit for every object it makes.
constexpr auto kPublic = IObjectId::ScopePublic, kPrivate = IObjectId::ScopePrivate;
constexpr auto kProtected = IObjectId::ScopeVeltra;

// Fourteen rows. The protected rows reuse the Ways of the public and private rows, so only the
// scope differs. A generated pair is listed by its public half's type, because made[0] is the
// object checked and loaded.
const Kind kKinds[] = {
    {"Certificate", Way::Certificate, FS::X509CertificateObject, kPublic, 0},
    {"Data", Way::Data, FS::DataObject, kPublic, 0},
    {"RsaPublic", Way::RsaPublic, FS::PublicKeyObject, kPublic, CKK_RSA},
    {"RsaPrivatePlain", Way::RsaPrivatePlain, FS::PrivateKeyObject, kPrivate, CKK_RSA},
    {"RsaPrivateCrt", Way::RsaPrivateCrt, FS::PrivateKeyObject, kPrivate, CKK_RSA},
    {"Aes", Way::Aes, FS::SecretKeyObject, kPrivate, CKK_AES},
    {"Des", Way::Des, FS::SecretKeyObject, kPrivate, CKK_DES},
    {"Des3", Way::Des3, FS::SecretKeyObject, kPrivate, CKK_DES3},
    {"ProtectedSmallData", Way::Data, FS::DataObject, kProtected, 0},
    {"ProtectedLargeData", Way::LargeData, FS::DataObject, kProtected, 0},
    {"ProtectedCertificate", Way::Certificate, FS::X509CertificateObject, kProtected, 0},
    {"ProtectedCreatedDes3Key", Way::Des3, FS::SecretKeyObject, kProtected, CKK_DES3},
    {"ProtectedGeneratedDes3Key", Way::GeneratedDes3, FS::SecretKeyObject, kProtected, CKK_DES3},
    {"ProtectedGeneratedKeyPair", Way::GeneratedPair, FS::PublicKeyObject, kProtected, CKK_RSA},
};

// Parameterised over kKinds and instantiated at the end of the test.
class WriteEachKind : public ::testing::TestWithParam<Kind> {};

// Many keys of one kind among keys of every other kind in the same directory, pairs alternating signature and
// exchange keys: every key has a card key of its own, under a reference no other key of its directory holds, and
// each private key reads its own public key's modulus.
struct ReferenceRow { const char* name; Way way; bool protect; int count; };

// How many keys of one Way follow the twelve neighbours. Every count is even, so the alternating
// last MakeOptions flag (i % 2 == 1) splits each row into equal halves.
const ReferenceRow kReferenceRows[] = {
    {"PairsOfBothKinds", Way::GeneratedPair, false, 20}, {"CreatedSecretKeys", Way::Des3, false, 40},
    {"GeneratedSecretKeys", Way::GeneratedDes3, false, 40}, {"ProtectedPairs", Way::GeneratedPair, true, 18},
    {"ProtectedSecretKeys", Way::Des3, true, 40}, {"ImportedPrivateKeys", Way::RsaPrivateCrt, false, 20},
    {"PublicKeys", Way::RsaPublic, false, 28}};

class KeyReferences : public ::testing::TestWithParam<ReferenceRow> {};

TEST_P(KeyReferences, NoTwoKeysOfADirectoryShareOne)
{
    // The row's own keys are made after neighbours of every kind, so a reference clash between
    // kinds can show up as well as one within the row.
    const ReferenceRow& row = GetParam();
    WriteKit w;
    Objects made;
    // Stays zero for the first Make only. From then on it holds the container map's handle, and
    // every later key is made against that same map.
    CK_OBJECT_HANDLE map = 0;
    // Both generated pairs are listed twice, so that each value of the alternating flag meets a
    // pair. Run once unprotected and once protected, this gives twelve neighbours, n from 0 to 11.
    const Way everyKind[] = {Way::GeneratedPair, Way::GeneratedPair, Way::Des3, Way::GeneratedDes3, Way::RsaPublic,
                             Way::RsaPrivateCrt};
    int n = 0;
    for (bool protect : {false, true})
        for (Way way : everyKind) {
            const std::string name = "neighbour " + std::to_string(n);
            // n++ % 2 == 1 alternates the last option over all twelve neighbours. The pairs at
            // positions 0 and 1 (and 6 and 7) therefore get one value each.
            ASSERT_EQ(CKR_OK, Make(w, way, made, {name, name, protect, map, n++ % 2 == 1})) << name;
            // MapHandle is asked once, after the first key exists; later iterations keep the
            // handle it returned.
            map = map != 0 ? map : MapHandle(*w.token);
        }
    for (int i = 0; i < row.count; ++i) {
        const std::string name = std::string(row.name) + " " + std::to_string(i);
        ASSERT_EQ(CKR_OK, Make(w, row.way, made, {name, name, row.protect, map, i % 2 == 1})) << name;
    }
    // The checks below read through a second token, so they see the files on the card and not the
    // writer's objects in memory.
    auto fresh = w.Next();
    // The key is the id's type together with the card reference WEF2IEF derives from the file id,
    // and the value is the first label seen. emplace returns false for a second holder of the same
    // pair, and that is the clash being tested.
    std::map<std::pair<int, unsigned>, std::string> holders;
    std::map<std::string, std::set<Bytes>> moduli;  // of the RSA keys of each label
    size_t keys = 0;
    // All three key types in all three scopes. Secret keys are loaded as DES3, which covers every
    // secret key made here (Des3 and GeneratedDes3).
    for (Type type : {FS::PublicKeyObject, FS::PrivateKeyObject, FS::SecretKeyObject})
        for (IObjectId::ObjectScope_t scope : {kPrivate, kPublic, kProtected})
            for (const auto& key : Load(*fresh.token, type, scope, type == FS::SecretKeyObject ? CKK_DES3 : CKK_RSA)) {
                const BaseObjectId& id = dynamic_cast<const BaseObjectId&>(*key->TokenId());
                // Without this filter a protected key would be counted both in its own listing and
                // in the private one, and the total check at the end would fail.
                if ((scope == kProtected) != id.IsVeltra())
                    continue;  // a private listing also holds the protected keys
                ++keys;
                ShortFID fid(id.GetId());
                const unsigned ref = fresh.token->WEF2IEF(fid);
                const std::string label = TextOf(*key, CKA_LABEL);
                // A pair's two halves share a label, so an RSA label's set of moduli has one
                // member only if the private half reads the public half's modulus.
                const auto taken = holders.emplace(std::make_pair(static_cast<int>(id.GetType()), ref), label);
                EXPECT_TRUE(taken.second) << label << " and " << taken.first->second << " share 0x" << std::hex << ref;
                if (type != FS::SecretKeyObject)
                    moduli[label].insert(ValueOf(*key, CKA_MODULUS));
            }
    // Make appends every object it creates, both halves of a pair included, so this compares
    // objects made with keys found.
    EXPECT_EQ(made.size(), keys);
    // Secret keys never enter moduli. A set larger than one means two RSA keys under one label
    // disagree.
    for (const auto& pair : moduli)
        EXPECT_EQ(1u, pair.second.size()) << pair.first;
}

INSTANTIATE_TEST_SUITE_P(Kinds, KeyReferences, ::testing::ValuesIn(kReferenceRows), TestSupport::RowName());

// Relabelled up to the image's room and beyond its file, then deleted: the file
// stays in its scope's directory only, and a fresh token loads what was written.
TEST_P(WriteEachKind, IsCreatedReadBackChangedAndDeleted)
{
    const Kind& kind = GetParam();
    const bool protect = kind.scope == kProtected;
    WriteKit w;
    // Captured before any write. Protected rows must leave this list unchanged at every step, and
    // all rows must bring it back by the end.
    const std::vector<uint16_t> publicBefore = PublicFiles(w.card);
    Objects made;
    // Label "kind", an empty id, and protection taken from the row's scope.
    ASSERT_EQ(CKR_OK, Make(w, kind.way, made, {"kind", "", protect}));
    ASSERT_FALSE(made.empty());
    for (const auto& object : made) {
        // Bit 0x8000 of the id is set for protected objects and clear for the others. Every object
        // made is checked, both halves of a pair included.
        EXPECT_EQ(protect ? 0x8000 : 0, IdOf(*object) & 0x8000);
        EXPECT_TRUE(w.FileExists(kind.scope, IdOf(*object))) << std::hex << IdOf(*object);
    }
    CPKCSObject& object = *made[0];
    EXPECT_EQ(kind.type, object.TokenType());
    const unsigned short fid = IdOf(object);
    // Only the three imported RSA ways carry Key1024's modulus. Other kinds must read back an
    // empty CKA_MODULUS, and a generated pair is skipped because its modulus is not known in
    // advance.
    const bool imported =
        kind.way == Way::RsaPublic || kind.way == Way::RsaPrivatePlain || kind.way == Way::RsaPrivateCrt;
    // The label grows in steps from 4 to 200 bytes. The first entry is the label written at
    // creation.
    for (const std::string& label : {std::string("kind"), std::string("a longer label than before"),
                                     std::string(64, 'L'), std::string(200, 'G')}) {
        SCOPED_TRACE("label of " + std::to_string(label.size()));
        // For "kind" no relabel is made, so the first pass checks the label written at creation.
        ASSERT_EQ(CKR_OK, label != "kind" ? Relabel(object, label) : CKR_OK);
        EXPECT_EQ(label, TextOf(object, CKA_LABEL));
        EXPECT_TRUE(w.FileExists(kind.scope, fid));
        EXPECT_TRUE(!protect || publicBefore == PublicFiles(w.card));
        // A new token for each label, so each read comes from the card as it stands after this
        // relabel.
        auto fresh = w.Next();
        auto found = Load(*fresh, kind.type, kind.scope, kind.key);
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ(fid, IdOf(*found[0]));
        EXPECT_EQ(label, TextOf(*found[0], CKA_LABEL));
        EXPECT_EQ(protect, found[0]->IsVeltraProtected());
        // For kinds that are neither imported nor a generated pair, ValueOf must give empty Bytes,
        // meaning no modulus is stored.
        EXPECT_TRUE(kind.way == Way::GeneratedPair ||
                    (imported ? Key1024().n : Bytes{}) == ValueOf(*found[0], CKA_MODULUS));
    }
    // Every object made is deleted, both halves of a pair included. Each file must leave its
    // scope's directory.
    for (const auto& o : made) {
        const unsigned short gone = IdOf(*o);
        ASSERT_EQ(CKR_OK, w.Delete(*o));
        EXPECT_FALSE(w.FileExists(kind.scope, gone));
    }
    auto fresh = w.Next();
    EXPECT_TRUE(Load(*fresh, kind.type, kind.scope, kind.key).empty());
    // This check holds for every row, unlike the one inside the loop: the public files written for
    // public rows are gone again.
    EXPECT_EQ(publicBefore, PublicFiles(w.card));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteEachKind, ::testing::ValuesIn(kKinds), TestSupport::RowName());

// A CRT part shorter than half the modulus (one key in 256) is padded, not refused.
TEST(WriteObject, CrtKeyWithAShortPartIsTaken)
{
    // Guards the fixture: 63 bytes is one short of the 64 that half a 1024-bit modulus takes.
    ASSERT_EQ(63u, kShortDq.size());
    WriteKit w;
    Template t;
    // A complete CRT private key: modulus, public and private exponents, both primes, both CRT
    // exponents and the coefficient.
    t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, kShortN);
    t.Add(CKA_PUBLIC_EXPONENT, Bytes{0x01, 0x00, 0x01}).Add(CKA_PRIVATE_EXPONENT, kShortD);
    t.Text(CKA_LABEL, "short part").Bool(CKA_DECRYPT, true).Bool(CKA_PRIVATE, true);
    t.Add(CKA_PRIME_1, kShortP).Add(CKA_PRIME_2, kShortQ).Add(CKA_EXPONENT_1, kShortDp);
    t.Add(CKA_EXPONENT_2, kShortDq).Add(CKA_COEFFICIENT, kShortQinv);
    std::unique_ptr<CPKCSObject> object;
    // Success alone is not enough; a second token reads the key back below.
    ASSERT_EQ(CKR_OK, w.Create(std::move(t), object));
    auto other = w.Next();
    auto found = Load(*other.token, FS::PrivateKeyObject, IObjectId::ScopePrivate, CKK_RSA);
    ASSERT_EQ(1u, found.size());
    // The stored key gives back the modulus it was made with.
    EXPECT_EQ(kShortN, ValueOf(*found[0], CKA_MODULUS));
}

TEST(WriteObject, RefusedTemplatesLeaveTheCardUntouched)
{
    const auto& k = Key1024();
    // Public key rows get CKA_PRIVATE false. The private key row adds k.d as CKA_PRIVATE_EXPONENT,
    // and its exponent field still goes to CKA_PUBLIC_EXPONENT like the other rows'. 125 bytes of
    // modulus are 1000 bits.
    const struct { const char* name; CK_OBJECT_CLASS cls; Bytes modulus, exponent; CK_RV expected; } rows[] = {
        {"ExponentOfNineBytes", CKO_PUBLIC_KEY, k.n, Bytes(9, 0x01), CKR_ATTRIBUTE_VALUE_INVALID},
        {"ModulusOf1000Bits", CKO_PUBLIC_KEY, Bytes(125, 0xC1), k.e, CKR_KEY_SIZE_RANGE},
        {"PrivateExponentOfNineBytes", CKO_PRIVATE_KEY, k.n, Bytes(9, 0x01), CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const auto& row : rows) {
        // A new kit and reset counters per row, so any create or update counted below comes from
        // this row's call.
        WriteKit w;
        w.card.resetCounters();
        Template t;
        t.ULong(CKA_CLASS, row.cls).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, row.modulus);
        t.Add(CKA_PUBLIC_EXPONENT, row.exponent);
        if (row.cls == CKO_PRIVATE_KEY)
            t.Add(CKA_PRIVATE_EXPONENT, k.d).Bool(CKA_DECRYPT, true);
        else
            t.Bool(CKA_PRIVATE, false);
        std::unique_ptr<CPKCSObject> object;
        EXPECT_EQ(row.expected, w.Create(std::move(t), object)) << row.name;
        // A refused template hands out no object.
        EXPECT_EQ(nullptr, object);
        // Every file's update and create counts stay at zero: the refusal comes before anything is
        // written to the card.
        for (const auto& entry : w.card.fileCounters())
            EXPECT_EQ(0u, entry.second.update + entry.second.create) << row.name;
    }
}

TEST(WriteMends, EcKeyLabelChangeKeepsItsKeyType)
{
    WriteKit w;
    // Built with NewObjectOfType and written by WriteObject directly, not through Make, under id
    // 0x0150 in the public scope.
    std::unique_ptr<CPKCSObject> key = NewObjectOfType(FS::PublicKeyObject, true, w.token.get(), CKK_EC);
    ASSERT_NE(nullptr, key);
    TestSupport::SetULongAttr(*key, CKA_KEY_TYPE, CKK_EC);
    const Bytes params{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    TestSupport::SetAttr(*key, CKA_EC_PARAMS, params);
    TestSupport::SetAttr(*key, CKA_LABEL, TestSupport::Text("ec"));
    const BaseObjectId id(0x0150, IObjectId::ScopePublic, "");
    ASSERT_EQ(CKR_OK, InTransaction(*w.token, [&] { WriteObject(*w.token, *key, CKO_PUBLIC_KEY, id, 1); }));
    // The relabel rewrites the key's image. Finding exactly one key when loading as CKK_EC, with
    // its CKA_EC_PARAMS intact, is the check that the key type survived.
    ASSERT_EQ(CKR_OK, Relabel(*key, "elliptic curve key"));
    auto other = w.Next();
    auto read = Load(*other.token, FS::PublicKeyObject, IObjectId::ScopePublic, CKK_EC);
    ASSERT_EQ(1u, read.size());
    EXPECT_EQ("elliptic curve key", TextOf(*read[0], CKA_LABEL));
    EXPECT_EQ(params, ValueOf(*read[0], CKA_EC_PARAMS));
}

TEST(WriteMends, RecordOutsideTheImageIsNotWritten)
{
    WriteKit w;
    std::unique_ptr<CPKCSObject> object;
    ASSERT_EQ(CKR_OK, w.Create(DataTemplate("label", 1), object));
    CAttribute* label = object->GetAttribute(CKA_LABEL);
    struct Row { CK_ULONG offset; CK_RV expected; };
    // The label's real image offset. The last row restores it, so that row must write.
    const CK_ULONG good = label->GetImageOffset();
    // Offset 60000 lies far past the image of a one-byte data object, and 0 is refused too. Both
    // must fail with CKR_GENERAL_ERROR and send no update, while the real offset sends exactly
    // one.
    for (const Row& row : {Row{60000, CKR_GENERAL_ERROR}, Row{0, CKR_GENERAL_ERROR}, Row{good, CKR_OK}}) {
        label->SetImageOffset(row.offset);
        w.card.resetCounters();
        EXPECT_EQ(row.expected, InTransaction(*w.token, [&] {
            w.token->UpdateAttribute(object.get(), label, 5, false, false);
        })) << row.offset;
        unsigned updates = 0;
        for (const auto& entry : w.card.fileCounters())
            updates += entry.second.update;
        // Update counts are summed over every file: one for the real offset, none for either bad
        // one.
        EXPECT_EQ(row.expected == CKR_OK ? 1u : 0u, updates) << row.offset;
    }
}

// Else, with the login state of an invalidated token, the entry would live in memory only.
TEST(WriteMends, ContainerMapIsWrittenWhoeverIsLoggedIn)
{
    // The map record must reach the card whether or not a user is logged in.
    for (bool loggedIn : {true, false}) {
        WriteKit w;
        std::unique_ptr<CPKCSObject> map;
        // A data object labelled "cmapfile" with an empty value serves as the container map.
        ASSERT_EQ(CKR_OK, w.Create(DataTemplate("cmapfile", 0), map));
        // Nine bytes, the length of "container".
        CK_ATTRIBUTE name{CKA_ID, const_cast<char*>("container"), 9};
        ObjectFactory factory;
        EXPECT_EQ(CKR_OK, InTransaction(*w.token, [&] {
            // Adds one container to the token's in-memory map. Changed confirms there is something
            // to write.
            w.token->GetMapFile()->InsertPrivateKey(&name, true, 1024, 0, false);
            EXPECT_TRUE(w.token->GetMapFile()->Changed());
            if (!loggedIn)
                w.token->SetLogin(IToken::kLoginNobody);
            w.token->UpdateMapFileObject(map.get(), factory, 7, false);
            // Emptied after the write, so the next token can only get the record from the card.
            w.token->GetMapFile()->ClearContents();
        }));
        auto other = w.Next();
        auto found = Load(*other.token, FS::DataObject, IObjectId::ScopePublic);
        ASSERT_EQ(1u, found.size());
        // 90 bytes are one record: the map that was created empty now holds exactly the inserted
        // container.
        EXPECT_EQ(90u, ValueOf(*found[0], CKA_VALUE).size()) << (loggedIn ? "user" : "nobody");
    }
}

// A map of no whole number of records fails each write and is given back.
TEST(WriteMends, MalformedContainerMapIsGivenBack)
{
    WriteKit w;
    std::unique_ptr<CPKCSObject> made;
    // 50 bytes of 0x01, which is not a whole number of 90-byte records.
    ASSERT_EQ(CKR_OK, w.Create(DataTemplate("cmapfile", 50, 0x01), made));
    // Put into the collection so that GetObjectForUpdate below can take the map by handle.
    const CK_OBJECT_HANDLE map = w.token->ObjectCollection().AddHandleElementNoLock(std::move(made));
    ASSERT_NE(0u, map);
    const std::pair<const char*, Way> rows[] = {{"create", Way::Data}, {"generate", Way::GeneratedPair}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        Objects objects;
        // The pair gets an id and the data object none. Both calls are pointed at the malformed
        // map.
        const MakeOptions o{"made", row.second == Way::GeneratedPair ? "id" : "", false, map};
        EXPECT_EQ(CKR_FUNCTION_FAILED, Make(w, row.second, objects, o));
        // Held again at once: the failed call kept neither lock nor reference.
        ASSERT_TRUE(TestSupport::FinishesWithin(std::chrono::seconds(10), [&] {
            IPKCSObject* again = w.token->GetObjectForUpdate(map);
            w.token->ReleaseObjectAfterUpdate(again);
        }));
    }
    // Destroying the token must not block on the map either.
    EXPECT_TRUE(TestSupport::FinishesWithin(std::chrono::seconds(10), [&] { w.token.reset(); }));
}

TEST(WriteTemplate, MatchingComparesULongsByTheirLow32Bits)
{
    const CK_ULONG eight = CKO_CERTIFICATE;
    const std::uint32_t four = CKO_CERTIFICATE, other = CKO_DATA;
    // a8 holds the class in a full eight-byte CK_ULONG, b4 and c4 hold theirs in four bytes, and
    // empty has no value at all.
    const CK_ATTRIBUTE a8{CKA_CLASS, const_cast<CK_ULONG*>(&eight), 8}, empty{CKA_CLASS, nullptr, 0};
    const CK_ATTRIBUTE b4{CKA_CLASS, const_cast<std::uint32_t*>(&four), 4};
    const CK_ATTRIBUTE c4{CKA_CLASS, const_cast<std::uint32_t*>(&other), 4};
    const CK_ATTRIBUTE label1{CKA_LABEL, const_cast<char*>("abc"), 3}, label2{CKA_LABEL, const_cast<char*>("abd"), 3};
    const CK_ATTRIBUTE label3{CKA_LABEL, const_cast<char*>("ab"), 2};
    // Equal low 32 bits match across lengths, and a value-less attribute matches. Different types,
    // different bytes or different lengths do not match.
    const struct { const CK_ATTRIBUTE *a, *b; bool match; } rows[] = {
        {&a8, &b4, true}, {&a8, &c4, false}, {&a8, &empty, true}, {&label1, &a8, false}, {&label1, &label1, true},
        {&label1, &label2, false}, {&label1, &label3, false}};
    for (const auto& r : rows)
        EXPECT_EQ(r.match, CBaseToken::Matching(*r.a, *r.b)) << &r - rows;
    const CK_ATTRIBUTE t[] = {label1, a8, label2};
    // The first attribute of the asked type wins: label1, not label2.
    EXPECT_EQ(&t[0], CBaseToken::FindAttributeInTemplate(t, 3, CKA_LABEL));
    EXPECT_EQ(&t[1], CBaseToken::FindAttributeInTemplate(t, 3, CKA_CLASS));
    EXPECT_EQ(nullptr, CBaseToken::FindAttributeInTemplate(t, 3, CKA_ID));
    // A null template gives null even with a count of three.
    EXPECT_EQ(nullptr, CBaseToken::FindAttributeInTemplate(nullptr, 3, CKA_ID));
}

TEST(WriteTemplate, LoginNeededToFindByFileName)
{
    WriteKit w;
    // Names of the shape kxc, ksc, ksp or kxp plus two characters, and the full "cmapfile", are
    // searched without login. kss and kxs names, "cmapfil", a bare "ksc", seventeen k's and an
    // unrelated name need a login.
    const struct { std::string name; bool login; } rows[] = {
        {"kxc01", false}, {"ksc00", false}, {"ksp03", false}, {"kxp1f", false}, {"kss01", true}, {"kxs02", true},
        {"cmapfile", false}, {"cmapfil", true}, {"ksc", true}, {std::string(17, 'k'), true}, {"something", true}};
    for (const auto& r : rows) {
        CK_ATTRIBUTE a{CKA_QOR_FILE_NAME, const_cast<char*>(r.name.data()), static_cast<CK_ULONG>(r.name.size())};
        EXPECT_EQ(r.login, w.token->IsLoginRequiredInFindByFilename(&a)) << r.name;
    }
    // A null attribute also needs a login.
    EXPECT_TRUE(w.token->IsLoginRequiredInFindByFilename(nullptr));
    EXPECT_FALSE(w.token->IsLoginRequiredInGetObjectIds(FS::PrivateKeyObject, 1));
}

}  // namespace
}  // namespace CnsTest
