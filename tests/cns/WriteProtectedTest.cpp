// Objects of the protected scope (the vendor flag CKA_QOR_PROTECTED) keep
// their files in the protected directory through every write: creation,
// key generation, a change in place, a change through the backup file, a
// rewrite cut by a pulled card and finished by recovery, and deletion.
// Each step is checked on the card itself and by a fresh token that loads
// the objects again.
#include "WriteKit.h"

#include <algorithm>

#include "cardsim/CardCrypto.h"
#include "cns/layout/CnsLayout.h"
#include "objects/ObjectFactory.h"

namespace CnsTest {
namespace {

constexpr size_t kLargeValue = 3100;  // an image above the atomic limit

using Dir = std::vector<uint16_t>;
const Dir kPublicDir{CnsLayout::kTokenDF, CnsLayout::kPublicDF};
const Dir kProtectedDir{CnsLayout::kTokenDF, CnsLayout::kProtectedDF};

// The ids of the EFs of a DF of the card, the backup and journal left out.
std::vector<uint16_t> FilesIn(CardSim::Card& card, const Dir& dir)
{
    std::vector<uint16_t> out;
    card.withState([&](CardSim::CardState& s) {
        const CardSim::CardFile* df = s.mf.get();
        for (uint16_t step : dir)
            df = df != nullptr ? df->child(step) : nullptr;
        if (df == nullptr)
            return;
        for (const auto& f : df->children)
            if (!f->isDF() && f->fid != CnsLayout::kObjectBackupEF && f->fid != CnsLayout::kUpdateJournalEF)
                out.push_back(f->fid);
    });
    return out;
}

bool Has(const std::vector<uint16_t>& files, uint16_t fid)
{
    return std::find(files.begin(), files.end(), fid) != files.end();
}

unsigned short IdOf(const IPKCSObject& object)
{
    const BaseObjectId* id = dynamic_cast<const BaseObjectId*>(object.TokenId());
    return id != nullptr ? id->GetId() : 0;
}

CK_RV Relabel(CPKCSObject& object, const std::string& label)
{
    CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())};
    return Rv([&] { object.SetAttributes(0, &a, 1); });
}

CK_RV Delete(WriteKit& w, CPKCSObject& object)
{
    ObjectFactory factory;
    return Rv([&] {
        CTokenTransaction transaction(*w.token, nullptr, true);
        w.token->DeleteObject(0, factory, &object);
        transaction.End();
    });
}

Template ProtectedData(const std::string& label, size_t valueSize)
{
    Template t;
    t.ULong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, "qor").Add(CKA_VALUE, Bytes(valueSize, 0x3C));
    t.Text(CKA_LABEL, label).Bool(CKA_PRIVATE, false).Bool(CKA_QOR_PROTECTED, true);
    return t;
}

// The ways a protected object reaches the card; each answers the objects
// it made (a key pair: both halves).
struct MakeRow {
    const char* name;
    IFileSystem::ObjectType_t type;
    CK_ULONG keyType;
    std::vector<std::unique_ptr<CPKCSObject>> (*make)(WriteKit&);
};

std::vector<std::unique_ptr<CPKCSObject>> One(CK_RV rv, CPKCSObject* raw)
{
    std::vector<std::unique_ptr<CPKCSObject>> out;
    EXPECT_EQ(CKR_OK, rv);
    if (raw != nullptr)
        out.emplace_back(raw);
    return out;
}

std::vector<std::unique_ptr<CPKCSObject>> CreateFrom(WriteKit& w, Template& t)
{
    std::unique_ptr<CPKCSObject> object;
    const CK_RV rv = w.Create(t, object);
    return One(rv, object.release());
}

const MakeRow kMakes[] = {
    {"SmallData", IFileSystem::DataObject, 0,
     [](WriteKit& w) {
         Template t = ProtectedData("protected", 40);
         return CreateFrom(w, t);
     }},
    {"LargeData", IFileSystem::DataObject, 0,
     [](WriteKit& w) {
         Template t = ProtectedData("protected", kLargeValue);
         return CreateFrom(w, t);
     }},
    {"Certificate", IFileSystem::X509CertificateObject, 0,
     [](WriteKit& w) {
         Bytes der;
         CardSim::CardCrypto::selfSignedCertificate(Key1024(), "Protected", der);
         Template t;
         t.ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Add(CKA_VALUE, der);
         t.Bool(CKA_PRIVATE, false).Text(CKA_LABEL, "protected").Add(CKA_SUBJECT, Bytes{0x30, 0x00});
         t.Bool(CKA_QOR_PROTECTED, true);
         return CreateFrom(w, t);
     }},
    {"CreatedDes3Key", IFileSystem::SecretKeyObject, CKK_DES3,
     [](WriteKit& w) {
         Template t;
         t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_DES3).Add(CKA_VALUE, Bytes(24, 0x5C));
         t.Text(CKA_LABEL, "protected").Bool(CKA_PRIVATE, true).Bool(CKA_QOR_PROTECTED, true);
         return CreateFrom(w, t);
     }},
    {"GeneratedDes3Key", IFileSystem::SecretKeyObject, CKK_DES3,
     [](WriteKit& w) {
         Template t;
         t.Bool(CKA_TOKEN, true).Text(CKA_LABEL, "protected").Bool(CKA_QOR_PROTECTED, true);
         CPKCSObject* raw = nullptr;
         const CK_RV rv = Rv([&] {
             CPKCSObject::GenerateSecretKeyObject(w.token.get(), &raw, t.data(), t.size(), CKM_DES3_KEY_GEN);
         });
         return One(rv, raw);
     }},
    {"GeneratedKeyPair", IFileSystem::PublicKeyObject, CKK_RSA,
     [](WriteKit& w) {
         Template pub, priv;
         pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).ULong(CKA_MODULUS_BITS, 1024);
         pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
         pub.Text(CKA_LABEL, "protected").Bool(CKA_QOR_PROTECTED, true);
         priv.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
         priv.Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true).Text(CKA_LABEL, "protected");
         priv.Bool(CKA_QOR_PROTECTED, true);
         CPKCSObject* rawPub = nullptr;
         CPKCSObject* rawPriv = nullptr;
         const CK_RV rv = Rv([&] {
             CPKCSObject::GenerateKeyPairObjects(w.token.get(), 0, &rawPub, &rawPriv, pub.data(), pub.size(),
                                                 priv.data(), priv.size(), CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
         });
         std::vector<std::unique_ptr<CPKCSObject>> out = One(rv, rawPub);
         if (rawPriv != nullptr)
             out.emplace_back(rawPriv);
         return out;
     }},
};

class WriteProtected : public ::testing::TestWithParam<MakeRow> {};

// Made, relabelled shorter, longer and beyond its file, read by a fresh
// token, deleted: at every step the object's file is in the protected
// directory and nowhere else.
TEST_P(WriteProtected, StaysInItsOwnDirectory)
{
    const MakeRow& row = GetParam();
    WriteKit w;
    const std::vector<uint16_t> publicBefore = FilesIn(w.kit.card, kPublicDir);
    std::vector<std::unique_ptr<CPKCSObject>> made = row.make(w);
    ASSERT_FALSE(made.empty()) << row.name;
    for (const auto& object : made) {
        const unsigned short fid = IdOf(*object);
        EXPECT_EQ(0x8000, fid & 0x8000) << row.name;
        EXPECT_TRUE(Has(FilesIn(w.kit.card, kProtectedDir), fid)) << row.name << std::hex << " " << fid;
    }
    CPKCSObject& first = *made[0];
    const unsigned short fid = IdOf(first);
    // The longest label that fits the room the image keeps for it, then
    // one that makes the image outgrow its file.
    for (const std::string& label : {std::string("short"), std::string(64, 'L'), std::string(200, 'G')}) {
        ASSERT_EQ(CKR_OK, Relabel(first, label)) << row.name;
        EXPECT_TRUE(Has(FilesIn(w.kit.card, kProtectedDir), fid)) << row.name << " after " << label.size();
        EXPECT_EQ(publicBefore, FilesIn(w.kit.card, kPublicDir)) << row.name;
        TokenOnCard fresh(w.kit.card, w.kit.slot);
        auto found = WriteKit::Load(*fresh.token, row.type, IObjectId::ScopeVeltra, row.keyType);
        ASSERT_EQ(1u, found.size()) << row.name;
        EXPECT_EQ(fid, IdOf(*found[0])) << row.name;
        EXPECT_EQ(BytesOf(label), ValueOf(*found[0], CKA_LABEL)) << row.name;
        EXPECT_TRUE(found[0]->IsVeltraProtected()) << row.name;
    }
    for (const auto& object : made) {
        const unsigned short gone = IdOf(*object);
        ASSERT_EQ(CKR_OK, Delete(w, *object)) << row.name;
        EXPECT_FALSE(Has(FilesIn(w.kit.card, kProtectedDir), gone)) << row.name;
    }
    TokenOnCard fresh(w.kit.card, w.kit.slot);
    EXPECT_TRUE(WriteKit::Load(*fresh.token, row.type, IObjectId::ScopeVeltra, row.keyType).empty()) << row.name;
    EXPECT_EQ(publicBefore, FilesIn(w.kit.card, kPublicDir)) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Ways, WriteProtected, ::testing::ValuesIn(kMakes),
                         [](const ::testing::TestParamInfo<MakeRow>& info) { return std::string(info.param.name); });

// A large change of a protected object cut after each of its writes: the
// next token finishes or drops the rewrite, and the object is old or new,
// whole, in the protected directory.
TEST(WriteProtectedCut, RecoveryFinishesInTheProtectedDirectory)
{
    unsigned completedAt = 0;
    for (unsigned k = 1; k < 60 && completedAt == 0; ++k) {
        WriteKit w;
        Template t = ProtectedData("before", kLargeValue);
        std::unique_ptr<CPKCSObject> object;
        ASSERT_EQ(CKR_OK, w.Create(t, object));
        const unsigned short fid = IdOf(*object);
        const std::vector<uint16_t> publicBefore = FilesIn(w.kit.card, kPublicDir);
        w.kit.card.stopAfterWrites(k);
        const CK_RV rv = Relabel(*object, "after the change");
        w.kit.card.clearFaults();
        if (rv == CKR_OK)
            completedAt = k;
        object.reset();
        w.token.reset();

        TokenOnCard next(w.kit.card, w.kit.slot);
        {
            CTokenTransaction transaction(*next.token, nullptr, true);
            next.token->RecoverVeltraObjectUpdating();
            transaction.End();
        }
        EXPECT_TRUE(Has(FilesIn(w.kit.card, kProtectedDir), fid)) << "k=" << k;
        EXPECT_EQ(publicBefore, FilesIn(w.kit.card, kPublicDir)) << "k=" << k;
        TokenOnCard fresh(w.kit.card, w.kit.slot);
        auto found = WriteKit::Load(*fresh.token, IFileSystem::DataObject, IObjectId::ScopeVeltra);
        ASSERT_EQ(1u, found.size()) << "k=" << k;
        const Bytes label = ValueOf(*found[0], CKA_LABEL);
        EXPECT_TRUE(label == BytesOf("before") || label == BytesOf("after the change")) << "k=" << k;
        EXPECT_EQ(Bytes(kLargeValue, 0x3C), ValueOf(*found[0], CKA_VALUE)) << "k=" << k;
    }
    EXPECT_GT(completedAt, 3u) << "the large change took fewer writes than its backup needs";
}

}  // namespace
}  // namespace CnsTest
