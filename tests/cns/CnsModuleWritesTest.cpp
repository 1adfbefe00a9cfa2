// The module's object-writing calls over a CNS card in a reader of the
// process's own PC/SC, as a client makes them: a refused change writes
// nothing to the card; a card pulled in the middle of a call answers
// CKR_DEVICE_REMOVED for that call and no token from then on.
#include "WriteKit.h"

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "cardsim/SimulatedPcsc.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/cryptoki.h"

namespace CnsTest {
namespace {

// Commands that changed the card since the counters were last reset.
unsigned CardWrites(CardSim::Card& card)
{
    unsigned writes = 0;
    for (const auto& entry : card.fileCounters())
        writes += entry.second.update + entry.second.create + entry.second.remove;
    return writes;
}

// The module initialised over a personalised card, with a read-write
// session whose user is logged in.
class ModuleOnCard : public ::testing::Test {
public:
    void SetUp() override
    {
        card.loadPersonalisedContent();
        reader = std::make_unique<CardSim::InProcessReader>(card, "QOR CNS Writes " + std::to_string(getpid()));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG count = 1;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, &slot, &count));
        ASSERT_EQ(1u, count);
        ASSERT_EQ(CKR_OK, C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw));
        const std::string pin = CardSim::CnsCard::UserPinValue;
        ASSERT_EQ(CKR_OK, C_Login(rw, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                                       pin.size()));
    }
    void TearDown() override
    {
        C_Finalize(nullptr);
        reader.reset();
    }
    // A fresh card, module and session.
    void Restart()
    {
        TearDown();
        card.clearFaults();
        SetUp();
    }

    // C_CreateObject of a data object with that label (private if asked).
    CK_RV CreateData(CK_SESSION_HANDLE session, const std::string& label, CK_OBJECT_HANDLE* made = nullptr,
                     CK_BBOOL priv = CK_FALSE)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        char value[] = "data value";
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &priv, 1},
                               {CKA_LABEL, const_cast<char*>(label.data()), label.size()}, {CKA_VALUE, value, 10}};
        CK_OBJECT_HANDLE object = 0;
        return C_CreateObject(session, tmpl, 5, made != nullptr ? made : &object);
    }
    CK_RV Relabel(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, size_t length)
    {
        std::string label(length, 'L');
        CK_ATTRIBUTE change{CKA_LABEL, &label[0], label.size()};
        return C_SetAttributeValue(session, object, &change, 1);
    }

    CardSim::Card card;
    std::unique_ptr<CardSim::InProcessReader> reader;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE rw = 0;
};

// A change the session may not make is refused before the object is taken
// for update: the card, its cache counter included, is not written.
TEST_F(ModuleOnCard, RefusedChangeWritesNothing)
{
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(CKR_OK, CreateData(rw, "before", &object));
    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &ro));
    char label[] = "after";
    CK_ATTRIBUTE change{CKA_LABEL, label, 5};
    using SetFn = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
    struct Row {
        const char* name;
        bool loggedIn;
        bool readOnly;
        SetFn set;
        CK_RV expected;
    };
    const Row rows[] = {
        {"read-only session", true, true, C_SetAttributeValue, CKR_SESSION_READ_ONLY},
        {"read-only session, second form", true, true, &C_SetAttributeValue2, CKR_SESSION_READ_ONLY},
        {"nobody logged in", false, false, C_SetAttributeValue, CKR_USER_NOT_LOGGED_IN},
        {"nobody logged in, second form", false, false, &C_SetAttributeValue2, CKR_USER_NOT_LOGGED_IN},
    };
    for (const Row& row : rows) {
        if (!row.loggedIn)
            C_Logout(rw);
        card.resetCounters();
        EXPECT_EQ(row.expected, row.set(row.readOnly ? ro : rw, object, &change, 1)) << row.name;
        EXPECT_EQ(0u, CardWrites(card)) << row.name;
    }
    // The object is as it was.
    char read[16] = {};
    CK_ATTRIBUTE get{CKA_LABEL, read, sizeof read};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(ro, object, &get, 1));
    EXPECT_EQ(std::string("before"), std::string(read, get.ulValueLen));
}

// The calls a pulled card interrupts, each made again and again until one
// fails.
struct PullRow {
    const char* name;
    CK_RV (*call)(ModuleOnCard&, CK_OBJECT_HANDLE object);
};

// The card is pulled after its k-th write, for each k until the calls go
// through: the call the pull interrupts answers CKR_DEVICE_REMOVED, and
// from then on the slot has no token and the session is gone.
TEST_F(ModuleOnCard, PulledCardAnswersDeviceRemovedThenNoToken)
{
    const PullRow rows[] = {
        {"C_CreateObject", [](ModuleOnCard& m, CK_OBJECT_HANDLE) { return m.CreateData(m.rw, "made"); }},
        {"C_SetAttributeValue", [](ModuleOnCard& m, CK_OBJECT_HANDLE object) { return m.Relabel(m.rw, object, 3000); }},
        {"C_GenerateKeyPair",
         [](ModuleOnCard& m, CK_OBJECT_HANDLE) {
             CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             CK_ULONG bits = 1024;
             CK_BYTE exponent[] = {1, 0, 1};
             CK_BBOOL yes = CK_TRUE;
             CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
             CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
             CK_OBJECT_HANDLE h1 = 0, h2 = 0;
             return C_GenerateKeyPair(m.rw, &mechanism, pub, 3, priv, 3, &h1, &h2);
         }},
        {"C_DestroyObject",
         [](ModuleOnCard& m, CK_OBJECT_HANDLE object) { return C_DestroyObject(m.rw, object); }},
    };
    const std::set<CK_RV> gone{CKR_TOKEN_NOT_PRESENT, CKR_SESSION_HANDLE_INVALID};
    for (const PullRow& row : rows) {
        unsigned removedAnswers = 0;
        bool pulled = true;
        for (unsigned k = 1; k < 40 && pulled; ++k) {
            SCOPED_TRACE(std::string(row.name) + " k=" + std::to_string(k));
            Restart();
            CK_OBJECT_HANDLE object = 0;
            ASSERT_EQ(CKR_OK, CreateData(rw, "object", &object));
            card.stopAfterWrites(k);
            const CK_RV rv = row.call(*this, object);
            pulled = card.pulled();
            if (!pulled) {
                EXPECT_EQ(CKR_OK, rv);
                break;
            }
            // A call whose work was done before the card went answers OK;
            // any other answers that the card was removed.
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_REMOVED) << rv;
            removedAnswers += rv == CKR_DEVICE_REMOVED ? 1 : 0;
            EXPECT_EQ(1u, gone.count(CreateData(rw, "after")));
            CK_TOKEN_INFO info;
            EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(slot, &info));
            std::string pin = CardSim::CnsCard::UserPinValue;
            EXPECT_EQ(1u, gone.count(C_Login(rw, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size())));
            CK_SESSION_HANDLE other = 0;
            EXPECT_EQ(1u, gone.count(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other)));
        }
        EXPECT_FALSE(pulled) << row.name << ": never went through";
        EXPECT_GT(removedAnswers, 0u) << row.name;
    }
}

// Two sessions, one with public and one with private data objects, make,
// relabel (within and beyond the label's room), read and destroy their
// objects in random interleavings: every call answers CKR_OK, so no step of
// one session kills the other's handle (a private object read again after
// the other's creation once cleared the PIN its update still needed).
TEST_F(ModuleOnCard, TwoSessionsInterleaved)
{
    std::mt19937 random(7);
    for (int trial = 0; trial < 30; ++trial) {
        Restart();
        CK_SESSION_HANDLE s[2] = {rw, 0};
        ASSERT_EQ(CKR_OK, C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s[1]));
        CK_OBJECT_HANDLE obj[2] = {0, 0};
        int step[2] = {0, 0};
        std::string log;
        for (int n = 0; n < 16; ++n) {
            const int w = random() % 2;
            const int what = step[w]++ % 4;
            const size_t length = what == 1 ? random() % 120 + 1 : 0;
            CK_ATTRIBUTE get{CKA_LABEL, nullptr, 0};
            const CK_RV rv = what == 0   ? CreateData(s[w], "c", &obj[w], w ? CK_TRUE : CK_FALSE)
                             : what == 1 ? Relabel(s[w], obj[w], length)
                             : what == 2 ? C_GetAttributeValue(s[w], obj[w], &get, 1)
                                         : C_DestroyObject(s[w], obj[w]);
            const char* names[] = {"create ", "relabel", "read ", "destroy "};
            log += std::to_string(w) + names[what] + (what == 1 ? std::to_string(length) + " " : "");
            ASSERT_EQ(CKR_OK, rv) << "trial " << trial << ": " << log;
        }
    }
}

}  // namespace
}  // namespace CnsTest
