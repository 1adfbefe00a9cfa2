// Two users' tokens over one card (shared areas apart) follow the card's counter;
// a card personalised by the other is a new token, never shown the old PIN.
#include "WriteKit.h"

#include <set>

namespace CnsTest {
namespace {

// Each row is checked in two ways. First, one personalisation must give the expected counter; in
// the rows it adds one to the upper 16 bits, wrapping at the top, and keeps the lower 16 bits
// (0xFFFF0005 becomes 0x00000005). Second, 2000 writer increments from the old counter and 2000
// from the new one must produce disjoint values.
TEST(CounterGeneration, WritersKeepItPersonalisationMovesIt)
{
    // The kit's token serves only as the owner of IncrementCacheCounter; no card is touched here.
    TokenKit kit;
    TokenDouble& token = *kit.token;
    const struct {
        const char* name;
        unsigned long counter;
        unsigned long advanced;  // by personalisation
    } cases[] = {
        {"a card without a counter", 0x00000000, 0x00010000},
        {"the simulated card's", 0x00010001, 0x00020001},
        {"high half wrapping", 0xFFFF0005, 0x00000005},
        {"low half full", 0x1234FFFF, 0x1235FFFF},
    };
    for (const auto& c : cases) {
        unsigned long personalised = c.counter;
        CBaseToken::AdvanceCounterGeneration(personalised);
        EXPECT_EQ(c.advanced, personalised) << c.name;
        // Whatever the writers do after either, the two lines never meet.
        std::set<unsigned long> before;
        // The increment sits in the loop's third clause, so the first value recorded is the
        // starting counter itself, followed by 1999 incremented ones.
        unsigned long written = c.counter;
        for (int i = 0; i < 2000; ++i, token.IncrementCacheCounter(written))
            before.insert(written);
        unsigned long after = personalised;
        // The "low half full" row makes this strict. From 0x1235FFFF, an increment may not carry
        // into the generation, or the second check below would fail.
        for (int i = 0; i < 2000; ++i, token.IncrementCacheCounter(after)) {
            EXPECT_EQ(0u, before.count(after)) << c.name << ", write " << i;
            EXPECT_EQ(CBaseToken::CounterGeneration(personalised), CBaseToken::CounterGeneration(after)) << c.name;
        }
        // Without a changed generation, a token from before personalisation could not tell the new
        // card from the old.
        EXPECT_NE(CBaseToken::CounterGeneration(c.counter), CBaseToken::CounterGeneration(personalised)) << c.name;
    }
}

// Two tokens with readers of their own names over a card in an image file.
struct TwoUsers {
    // Both kits open the same image under distinct reader names, so they act as two users of one
    // card. Kit a is made first, and it is the one that creates the image.
    TwoUsers()
    {
        std::remove(image.c_str());  // the first kit makes it afresh
        a = std::make_unique<WriteKit>(image, reader + "A");
        b = std::make_unique<WriteKit>(image, reader + "B");
    }
    ~TwoUsers()
    {
        // The first kit's registry and value set serve both: it goes last.
        b.reset();
        a.reset();
        // The readers' IPC is removed only after both kits are gone, because either kit could
        // still be using it until then.
        RemoveReaderIpc(reader + "A");
        RemoveReaderIpc(reader + "B");
        std::remove(image.c_str());
    }
    // Public data objects are loaded through the given kit's token. Duplicate labels collapse into
    // a single entry of the set.
    std::set<std::string> Labels(WriteKit& kit)
    {
        std::set<std::string> labels;
        for (const auto& object : Load(*kit.token, IFileSystem::DataObject, IObjectId::ScopePublic))
            labels.insert(TextOf(*object, CKA_LABEL));
        return labels;
    }
    // Returns the CK_RV that InTransaction reports for CheckAndUpdateObjectFromToken, so a dead
    // object shows up as an error code rather than an exception.
    CK_RV Check(WriteKit& kit, IPKCSObject* object)
    {
        return InTransaction(*kit.token, [&] { kit.token->CheckAndUpdateObjectFromToken(object, false); }, false);
    }
    // Putting the pid in the image and reader names keeps parallel test processes apart.
    const std::string image = "/tmp/qor-follow-image-" + std::to_string(getpid());
    const std::string reader = "QOR_Follow_" + std::to_string(getpid()) + "_";
    std::unique_ptr<WriteKit> a, b;
};

TEST(CounterFollow, WhatTheOtherUserWritesIsSeenAtTheNextTransaction)
{
    TwoUsers users;
    std::unique_ptr<CPKCSObject> keep, change, gone, fresh;
    ASSERT_EQ(CKR_OK, users.a->Create(DataTemplate("keep", 5), keep));
    ASSERT_EQ(CKR_OK, users.a->Create(DataTemplate("change", 5), change));
    ASSERT_EQ(CKR_OK, users.a->Create(DataTemplate("gone", 5), gone));
    // B sees A's three objects only through the shared card, which proves the two share state
    // before any counter logic runs.
    ASSERT_EQ((std::set<std::string>{"keep", "change", "gone"}), users.Labels(*users.b));
    ASSERT_EQ(CKR_OK, users.b->Create(DataTemplate("fresh", 5), fresh));
    auto mine = Load(*users.b->token, IFileSystem::DataObject, IObjectId::ScopePublic);
    for (auto& object : mine) {
        const std::string label = TextOf(*object, CKA_LABEL);
        // B renames "change", deletes "gone" and leaves the rest, all on its own loaded copies,
        // not on A's.
        ASSERT_EQ(CKR_OK, label == "change" ? Relabel(*object, "changed")
                          : label == "gone" ? users.b->Delete(*object)
                                            : CKR_OK);
    }
    // A's copies: read again (handle kept, value new) or found dead; never the old value.
    const struct { const char* name; IPKCSObject* object; bool alive; const char* label; } rows[] = {
        {"unchanged", keep.get(), true, "keep"},
        {"changed by the other", change.get(), true, "changed"},
        {"deleted by the other", gone.get(), false, ""},
    };
    for (const auto& r : rows) {
        const CK_RV rv = users.Check(*users.a, r.object);
        EXPECT_EQ(r.alive ? CKR_OK : CKR_OBJECT_HANDLE_INVALID, rv) << r.name;
        // A dead row expects an empty label and compares it with an empty string, so only live
        // rows check a label.
        EXPECT_EQ(r.label, rv == CKR_OK ? TextOf(*r.object, CKA_LABEL) : "") << r.name;
    }
    // A's fresh load also shows B's new "fresh" object and no longer shows "gone".
    EXPECT_EQ((std::set<std::string>{"keep", "changed", "fresh"}), users.Labels(*users.a));
}

TEST(CounterFollow, ACardPersonalisedElsewhereIsANewToken)
{
    TwoUsers users;
    // The sibling reuses B's reader name, so it is the same user as b and shares b's segment, as
    // the rows below expect.
    WriteKit sibling(users.image, users.reader + "B");
    ISharedMemory& segmentA = users.a->shared->SharedMemory();
    ISharedMemory& segmentB = users.b->shared->SharedMemory();
    const std::uint8_t versionA = segmentA.GetInitTokenVersion();
    // A and the sibling each complete a transaction on the current card, so they hold state from
    // before B re-personalises it.
    for (WriteKit* kit : {users.a.get(), &sibling})
        ASSERT_EQ(CKR_OK, InTransaction(*kit->token, [] {}));
    unsigned char so[] = "12345678";
    unsigned char label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Made by B", 9);
    users.b->token->SetLogin(IToken::kLoginNobody);
    ASSERT_EQ(CKR_OK, Rv([&] { users.b->token->Initialize(so, 8, label, nullptr, nullptr); }));
    // B's version is read after Initialize, so it already includes whatever change the
    // personalisation made.
    const std::uint8_t versionB = segmentB.GetInitTokenVersion();
    const struct {
        const char* name;
        WriteKit* kit;
        CK_RV expected;
        ISharedMemory* segment;
        std::uint8_t version;  // of its user's segment afterwards
    } rows[] = {
        {"the other user's token", users.a.get(), CKR_DEVICE_REMOVED, &segmentA, std::uint8_t(versionA + 1)},
        {"the personalising token", users.b.get(), CKR_OK, &segmentB, versionB},
        {"the same user's other token", &sibling, CKR_DEVICE_REMOVED, &segmentB, versionB},
    };
    for (const auto& r : rows) {
        // The login state is captured before the transaction because the removed rows are expected
        // to log out during it.
        const bool loggedIn = r.kit->token->LoginUser() == IToken::kLoginUser;
        // Clearing the log leaves only this transaction's commands to inspect.
        r.kit->card.clearCommandLog();
        EXPECT_EQ(r.expected, InTransaction(*r.kit->token, [] {})) << r.name;
        // Byte 1 of an APDU is its instruction byte, and 0x20 is VERIFY in ISO/IEC 7816-4, so no
        // PIN verification may reach the re-personalised card.
        for (const CardSim::LoggedCommand& c : r.kit->card.commandLog())
            EXPECT_NE(0x20, c.plain.size() > 1 ? c.plain[1] : 0) << r.name << ": the old PIN went to the new card";
        if (r.expected == CKR_DEVICE_REMOVED) {
            EXPECT_TRUE(loggedIn) << r.name;
            EXPECT_EQ(IToken::kLoginNobody, r.kit->token->LoginUser()) << r.name;
            EXPECT_FALSE(r.kit->token->Valid()) << r.name << ": waits to be built anew";
        }
        // A's segment moves by exactly one, while B's stays at the value B's own personalisation
        // left.
        EXPECT_EQ(r.version, r.segment->GetInitTokenVersion()) << r.name << ": every process of the user rebuilds";
    }
}

}  // namespace
}  // namespace CnsTest
