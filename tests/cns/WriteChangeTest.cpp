// Attribute changes on the card: a small image rewritten atomically, a
// large one through the scope's backup file; a card pulled after each of
// the large change's writes leaves the object old or new, never lost; a
// card that fills up refuses a creation with nothing left behind; key pairs
// generated on the card.
#include "WriteKit.h"

#include <future>

#include "cns/layout/CnsLayout.h"
#include "token/api/ISharedMemory.h"

namespace CnsTest {
namespace {

constexpr size_t kLargeValue = 3100;  // makes an image above the atomic limit

Template DataTemplate(const std::string& label, size_t valueSize)
{
    Template t;
    t.ULong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, "qor").Add(CKA_VALUE, Bytes(valueSize, 0x3C));
    t.Text(CKA_LABEL, label).Bool(CKA_PRIVATE, false);
    return t;
}

CK_RV Relabel(CPKCSObject& object, const std::string& label)
{
    CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())};
    return Rv([&] { object.SetAttributes(0, &a, 1); });
}

CardSim::FileCounters BackupCounters(CardSim::Card& card)
{
    return card.fileCounters(CnsLayout::kObjectBackupEF);
}

TEST(WriteChange, SmallChangeIsWrittenInPlaceWithoutBackup)
{
    WriteKit w;
    Template t = DataTemplate("small", 40);
    std::unique_ptr<CPKCSObject> object;
    ASSERT_EQ(CKR_OK, w.Create(t, object));
    w.kit.card.resetCounters();
    ASSERT_EQ(CKR_OK, Relabel(*object, "small, and then longer"));
    EXPECT_EQ(0u, BackupCounters(w.kit.card).create);
    TokenOnCard other(w.kit.card, w.kit.slot);
    auto found = WriteKit::Load(*other.token, IFileSystem::DataObject, IObjectId::ScopePublic);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(BytesOf("small, and then longer"), ValueOf(*found[0], CKA_LABEL));
}

TEST(WriteChange, LargeChangeGoesThroughTheBackupFileAndRemovesIt)
{
    WriteKit w;
    Template t = DataTemplate("large", kLargeValue);
    std::unique_ptr<CPKCSObject> object;
    ASSERT_EQ(CKR_OK, w.Create(t, object));
    w.kit.card.resetCounters();
    ASSERT_EQ(CKR_OK, Relabel(*object, "large and relabelled"));
    EXPECT_EQ(1u, BackupCounters(w.kit.card).create);
    EXPECT_EQ(1u, BackupCounters(w.kit.card).remove);
    TokenOnCard other(w.kit.card, w.kit.slot);
    auto found = WriteKit::Load(*other.token, IFileSystem::DataObject, IObjectId::ScopePublic);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(BytesOf("large and relabelled"), ValueOf(*found[0], CKA_LABEL));
    EXPECT_EQ(Bytes(kLargeValue, 0x3C), ValueOf(*found[0], CKA_VALUE));
    // The object in memory keeps working: a second change on the same handle.
    ASSERT_EQ(CKR_OK, Relabel(*object, "again"));
    found = WriteKit::Load(*other.token, IFileSystem::DataObject, IObjectId::ScopePublic);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(BytesOf("again"), ValueOf(*found[0], CKA_LABEL));
}

// The card is pulled right after the k-th write of a large change, for
// every k the change makes. The next process to open an update of the
// scope finishes or drops the rewrite; the object is then the old or the
// new one, whole.
TEST(WriteChange, CardPulledAfterEachWriteOfALargeChangeLosesNothing)
{
    unsigned completedAt = 0;
    for (unsigned k = 1; k < 60 && completedAt == 0; ++k) {
        WriteKit w;
        Template t = DataTemplate("before", kLargeValue);
        std::unique_ptr<CPKCSObject> object;
        ASSERT_EQ(CKR_OK, w.Create(t, object));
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
            next.token->RecoverPublicObjectUpdating();
            transaction.End();
        }
        auto found = WriteKit::Load(*next.token, IFileSystem::DataObject, IObjectId::ScopePublic);
        ASSERT_EQ(1u, found.size()) << "k=" << k;
        const Bytes label = ValueOf(*found[0], CKA_LABEL);
        EXPECT_TRUE(label == BytesOf("before") || label == BytesOf("after the change")) << "k=" << k;
        EXPECT_EQ(Bytes(kLargeValue, 0x3C), ValueOf(*found[0], CKA_VALUE)) << "k=" << k;
        EXPECT_EQ(0u, w.kit.card.fileCounters(CnsLayout::kObjectBackupEF).create -
                          w.kit.card.fileCounters(CnsLayout::kObjectBackupEF).remove)
            << "a backup file stayed behind, k=" << k;
    }
    EXPECT_GT(completedAt, 3u) << "the large change took fewer writes than its backup needs";
}

TEST(WriteChange, FullCardRefusesCreationAndLeavesTheSegmentFree)
{
    WriteKit w;
    w.kit.card.injectFault(CardSim::Fault::statusWord(0x6502, 0xE0));
    Template t = DataTemplate("no room", 40);
    std::unique_ptr<CPKCSObject> object;
    EXPECT_EQ(CKR_DEVICE_MEMORY, w.Create(t, object));
    EXPECT_EQ(nullptr, object);
    // Another thread gets the reader segment at once.
    auto locked = std::async(std::launch::async, [&] {
        w.kit.slot.SharedMemory().LockSM();
        w.kit.slot.SharedMemory().UnlockSM();
    });
    ASSERT_EQ(std::future_status::ready, locked.wait_for(std::chrono::seconds(5)));
    TokenOnCard other(w.kit.card, w.kit.slot);
    EXPECT_EQ(CKR_OK, Rv([&] {
        EXPECT_TRUE(WriteKit::Load(*other.token, IFileSystem::DataObject, IObjectId::ScopePublic).empty());
    }));
    // With room again the same template goes on the card.
    Template again = DataTemplate("room", 40);
    EXPECT_EQ(CKR_OK, w.Create(again, object));
    EXPECT_EQ(1u, WriteKit::Load(*other.token, IFileSystem::DataObject, IObjectId::ScopePublic).size());
}

// An image above what a backup file can hold is refused before anything
// is written.
TEST(WriteChange, ChangeBeyondTheBackupLimitIsRefused)
{
    WriteKit w;
    Template t = DataTemplate("big", 40);
    std::unique_ptr<CPKCSObject> object;
    ASSERT_EQ(CKR_OK, w.Create(t, object));
    w.kit.card.resetCounters();
    const Bytes huge(65520, 0x11);
    CK_ATTRIBUTE a{CKA_VALUE, const_cast<unsigned char*>(huge.data()), static_cast<CK_ULONG>(huge.size())};
    EXPECT_EQ(CKR_DEVICE_MEMORY, Rv([&] { object->SetAttributes(0, &a, 1); }));
    EXPECT_EQ(0u, BackupCounters(w.kit.card).create);
}

struct PairCase {
    CK_ULONG bits;
    CK_RV expected;
};

class WriteKeyPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(WriteKeyPair, IsGeneratedOnTheCard)
{
    const PairCase c = GetParam();
    WriteKit w;
    Template pub, priv;
    pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).ULong(CKA_MODULUS_BITS, c.bits);
    pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Text(CKA_LABEL, "pair");
    priv.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
    priv.Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true).Text(CKA_LABEL, "pair").Text(CKA_ID, "pair id");
    CPKCSObject* rawPub = nullptr;
    CPKCSObject* rawPriv = nullptr;
    const CK_RV rv = Rv([&] {
        CPKCSObject::GenerateKeyPairObjects(w.token.get(), 0, &rawPub, &rawPriv, pub.data(), pub.size(), priv.data(),
                                            priv.size(), CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
    });
    std::unique_ptr<CPKCSObject> pubKey(rawPub), privKey(rawPriv);
    ASSERT_EQ(c.expected, rv) << c.bits;
    if (rv != CKR_OK)
        return;
    const Bytes modulus = ValueOf(*pubKey, CKA_MODULUS);
    ASSERT_EQ(c.bits / 8, modulus.size());
    EXPECT_NE(0, modulus[0] & 0x80);
    EXPECT_EQ(modulus, ValueOf(*privKey, CKA_MODULUS));
    TokenOnCard other(w.kit.card, w.kit.slot);
    auto pubs = WriteKit::Load(*other.token, IFileSystem::PublicKeyObject, IObjectId::ScopePublic);
    auto privs = WriteKit::Load(*other.token, IFileSystem::PrivateKeyObject, IObjectId::ScopePrivate);
    ASSERT_EQ(1u, pubs.size());
    ASSERT_EQ(1u, privs.size());
    EXPECT_EQ(modulus, ValueOf(*pubs[0], CKA_MODULUS));
    EXPECT_EQ(modulus, ValueOf(*privs[0], CKA_MODULUS));
    EXPECT_EQ(BytesOf("pair id"), ValueOf(*privs[0], CKA_ID));
}

INSTANTIATE_TEST_SUITE_P(Sizes, WriteKeyPair,
                         ::testing::Values(PairCase{1024, CKR_OK}, PairCase{2048, CKR_OK},
                                           PairCase{1000, CKR_KEY_SIZE_RANGE}, PairCase{0, CKR_KEY_SIZE_RANGE},
                                           PairCase{0x10080, CKR_KEY_SIZE_RANGE},
                                           PairCase{8192, CKR_KEY_SIZE_RANGE}),
                         [](const ::testing::TestParamInfo<PairCase>& info) {
                             return "Bits" + std::to_string(info.param.bits);
                         });

}  // namespace
}  // namespace CnsTest
