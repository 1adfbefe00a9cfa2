// The card's security state through factory-built commands: PIN try
// counters, blocking and unblocking, what clears the security status,
// access conditions per operation, memory running out, and what the PINs of
// the personalised CNS card open (its PIN values and files are read by the
// token's and the clients' tests over these cards).
#include "tests/support/CardKit.h"

#include "cardsim/CnsContent.h"
#include "cns/layout/CnsLayout.h"

#include <cstring>
#include <functional>

using CardSim::Bytes;
using CardSim::CardState;
using CardSim::SecurityObject;
using namespace TestSupport;
namespace CnsCard = CardSim::CnsCard;

namespace {

using Build = std::function<SmartPtr<CNSLib::IApdu>()>;

Bytes sm16(16, 0), sm24(24, 0);

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A block with one operation under ref and the rest always allowed.
Bytes acWith(std::initializer_list<std::pair<int, uint8_t>> ops)
{
    Bytes ac(9, 0);
    for (const auto& o : ops)
        ac[size_t(o.first)] = o.second;
    return ac;
}

uint16_t createPin(CardKit& k, uint8_t ref, const std::string& pin, uint8_t tries,
                   uint8_t unblockRef, const Bytes& ac)
{
    Bytes p = text(pin), a = ac;
    return k.sw(Factory().getCNSCardCreatePINApdu(ref, tries, unblockRef, p.data(), unsigned(p.size()), 0,
                                           true, sm16.data(), a.data()));
}

struct Step { const char* what; Build command; uint16_t sw; };

void run(CardKit& k, const std::vector<Step>& steps)
{
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        EXPECT_EQ(k.sw(st.command()), st.sw);
    }
}

TEST(CardSecurity, PinTryCountersBlockingAndUnblocking)
{
    CardKit k;
    ASSERT_EQ(k.select(0x1100), 0x9000);
    // PIN 20 (3 tries) unblocked with PIN 21 (5 tries); PIN 11 (in the MF)
    // may reset its counter without the unblocking PIN.
    ASSERT_EQ(createPin(k, 0x21, "99999999", 0x05, 0xFF, AcAll(0)), 0x9000);
    ASSERT_EQ(createPin(k, 0x20, "1234", 0x03, 0x21, acWith({{1, 0x20}, {2, 0x11}})), 0x9000);

    Bytes right = text("1234"), wrong = text("0000"), puk = text("99999999"),
          badPuk = text("99999990"), fresh = text("5678");
    auto verify = [&](Bytes& pin) {
        return [&] { return Factory().getCNSCardVerifyPINApdu(0x20, pin.data(), unsigned(pin.size()), true); };
    };
    auto query = [] { return Factory().getCNSCardVerifyPINApdu(0x20, nullptr, 0, true); };
    auto unblock = [&](Bytes& code, Bytes& pin) {
        return [&] {
            return Factory().getCNSCardUnlockAndChangePINApdu(0x20, code.data(), unsigned(code.size()),
                                                        pin.data(), unsigned(pin.size()), true);
        };
    };
    run(k, {
               {"tries left", query, 0x63C3}, {"wrong", verify(wrong), 0x63C2},
               {"right restores the tries", verify(right), 0x9000}, {"verified", query, 0x9000},
               {"wrong 1", verify(wrong), 0x63C2}, {"wrong 2", verify(wrong), 0x63C1},
               {"wrong 3", verify(wrong), 0x63C0}, {"blocked", verify(right), 0x6983},
               {"blocked query", query, 0x6983},
               {"no change while blocked",
                [&] { return Factory().getCNSCardChangePINApdu(0x20, fresh.data(), 4, true); }, 0x6983},
               {"wrong unblocking PIN", unblock(badPuk, fresh), 0x63C4},
               {"unblock and change", unblock(puk, fresh), 0x9000},
               {"the old PIN is gone", verify(right), 0x63C2}, {"the new PIN works", verify(fresh), 0x9000},
           });
    EXPECT_EQ(k.card().state().objectAnywhere(0x21)->triesLeft, 5);

    // Resetting the counter alone needs PIN 11.
    for (int i = 0; i < 3; ++i)
        k.sw(Factory().getCNSCardVerifyPINApdu(0x20, wrong.data(), 4, true));
    EXPECT_EQ(k.sw(Factory().getCNSCardUnlockKeyApdu(0x20)), 0x6982);
    EXPECT_EQ(k.verify(0x11, "87654321"), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardUnlockKeyApdu(0x20)), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardVerifyPINApdu(0x20, fresh.data(), 4, true)), 0x9000);
    EXPECT_EQ(k.verify(0x42, "1234"), 0x6A88);
}

TEST(CardSecurity, SecurityStatusIsClearedBySeveralEvents)
{
    CardKit k;
    Bytes ref = Hex("00 00 00 10");
    auto readProtected = [&] {
        k.select(0x3F00), k.select(0x1100), k.select(0x1102);
        return k.sw(Factory().getCNSCardReadBinaryApdu(0, 4));
    };
    struct Row {
        const char* what;
        std::function<void()> clear;
    };
    const Row rows[] = {
        {"clear the PIN", [&] { EXPECT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(1, ref.data(), 4)), 0x9000); }},
        {"clear everything", [&] { EXPECT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0)), 0x9000); }},
        {"reset security status", [&] { EXPECT_EQ(k.sw(Factory().getCardOSResetSecurityStatusApdu()), 0x9000); }},
        {"warm reset", [&] { k.inProcess().reset(true, 2, 1); }},
        {"power off", [&] { k.inProcess().removeCard(), k.inProcess().insertCard(), k.inProcess().reconnect(2, 1); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(readProtected(), 0x6982);
        EXPECT_EQ(k.verify(0x10, "12345"), 0x9000);
        EXPECT_EQ(readProtected(), 0x9000);
        r.clear();
        EXPECT_FALSE(k.card().state().isVerified(0x10));
        EXPECT_EQ(readProtected(), 0x6982);
    }
    // Clearing one object leaves the others.
    EXPECT_EQ(k.verify(0x10, "12345"), 0x9000);
    EXPECT_EQ(k.verify(0x11, "87654321"), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(1, ref.data(), 4)), 0x9000);
    EXPECT_FALSE(k.card().state().isVerified(0x10));
    EXPECT_TRUE(k.card().state().isVerified(0x11));
    Bytes unknown = Hex("00 00 00 55");
    EXPECT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(1, unknown.data(), 4)), 0x6A88);
}

TEST(CardSecurity, AccessConditionsPerOperation)
{
    CardKit k;
    ASSERT_EQ(createPin(k, 0x30, "1111", 3, 0xFF, AcAll(0)), 0x9000);
    // EF 4000 and record file 4001 need PIN 30 for everything; DF 4100 takes
    // new files after PIN 30; EF 4002 is never updated.
    Bytes ac30 = AcAll(0x30), never = acWith({{1, 0xFF}}), data = Hex("0102"), record = Hex("AABBCC");
    ASSERT_EQ(k.sw(Factory().getCNSCardCreateRecordApdu(0x4001, 0x04, 64, 0, 1, sm24.data(), ac30.data())), 0x9000);
    k.select(0x3F00);
    ASSERT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x4002, 4, 1, sm24.data(), never.data())), 0x9000);
    k.select(0x3F00);
    ASSERT_EQ(k.sw(Factory().getCNSCardCreateDFApdu(0x4100, 0, 1, nullptr, 0, sm24.data(), acWith({{7, 0x30}}).data())),
              0x9000);
    k.select(0x3F00);
    ASSERT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x4000, 8, 1, sm24.data(), ac30.data())), 0x9000);
    struct Row { const char* what; uint16_t file; Build op; };
    const Row rows[] = {
        {"read", 0x4000, [] { return Factory().getCNSCardReadBinaryApdu(0, 2); }},
        {"update", 0x4000, [&] { return Factory().getCNSCardUpdateBinaryApdu(0, 0, data.data(), 2); }},
        {"deactivate", 0x4000, [] { return Factory().getCNSCardDeactivateApdu(); }},
        {"activate", 0x4000, [] { return Factory().getCNSCardActivateApdu(); }},
        {"manage conditions", 0x4000, [&] { return Factory().getCNSCardManageACApdu(nullptr, 0, sm24.data(), ac30.data()); }},
        {"append record", 0x4001, [&] { return Factory().getCNSCardAppendRecordApdu(record.data(), 3); }},
        {"read record", 0x4001, [] { return Factory().getCNSCardReadRecordApdu(1, false, 0); }},
        {"create in the DF", 0x4100,
         [] { return Factory().getCNSCardCreateBinaryEFApdu(0x4101, 2, 1, sm24.data(), AcAll(0).data()); }},
        {"delete", 0x3F00, [] { return Factory().getCNSCardDeleteFileApdu(0x4000); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0));
        k.select(0x3F00);
        k.select(r.file);
        EXPECT_EQ(k.sw(r.op()), 0x6982);
        EXPECT_EQ(k.verify(0x30, "1111"), 0x9000);
        EXPECT_EQ(k.sw(r.op()), 0x9000);
    }
    // Never stays never.
    k.select(0x3F00);
    ASSERT_EQ(k.select(0x4002), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardUpdateBinaryApdu(0, 0, data.data(), 2)), 0x6982);
    EXPECT_EQ(k.sw(Factory().getCNSCardReadBinaryApdu(0, 2)), 0x9000);
}

TEST(CardSecurity, MemoryRunsOut)
{
    Bytes ac = AcAll(0), key16(16, 0x42);
    CardKit k;
    CardSim::CardState& s = k.card().state();
    s.totalMemory = s.usedMemory() + 100;
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x2000, 100, 1, sm24.data(), ac.data())), 0x6502);
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x2000, 60, 1, sm24.data(), ac.data())), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateDESKeyApdu(0x05, key16.data(), 16, sm16.data(), ac.data())), 0x6502);
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateDFApdu(0x2100, 0, 1, nullptr, 0, sm24.data(), ac.data())), 0x6502);
    EXPECT_EQ(k.sw(Factory().getCNSCardPutDataApdu(0x60, key16.data(), 16)), 0x6502);
    // Deleting gives the room back.
    EXPECT_EQ(k.sw(Factory().getCNSCardDeleteFileApdu(0)), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateDESKeyApdu(0x05, key16.data(), 16, sm16.data(), ac.data())), 0x9000);
}

// An object directory takes new files after the user PIN only, and a key in
// it with the user PIN's reference must not stand in for the PIN. The
// signature application answers to its own PIN (presented wrapped) or the
// user PIN, never to the SO PIN alone.
TEST(CnsContent, DirectoriesTakeFilesAfterTheirPinOnly)
{
    const struct {
        const char* name;
        CnsLayout::Path dir;
        uint16_t fid;
        bool keyWithThePinsReference, signatureApp;
        uint8_t ref;
        const char* value;
    } rows[] = {
        {"AnObjectDirectoryTakesObjectsAfterTheUserPinOnly", CnsLayout::ScopeDir(1), 0x0401, false, false,
         CnsLayout::kUserPin, CnsCard::UserPinValue},
        {"AKeySharingThePinsReferenceDoesNotShadowThePin", CnsLayout::ScopeDir(1), 0x0401, true, false,
         CnsLayout::kUserPin, CnsCard::UserPinValue},
        {"TheSignatureApplicationTakesKeysAfterItsOwnPin", {CnsLayout::kTokenDF, CnsLayout::kDsDF}, 0x8601, false,
         true, CnsLayout::kDsPin, CnsCard::DsPinValue},
        {"TheSignatureApplicationTakesKeysAfterTheUserPin", {CnsLayout::kTokenDF, CnsLayout::kDsDF}, 0x8601, false,
         true, CnsLayout::kUserPin, CnsCard::UserPinValue},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CardKit k;
        k.card().loadPersonalisedContent();
        k.card().withState([&](CardState& s) {
            auto key = std::make_unique<SecurityObject>();
            key->id = uint16_t(0x2000 | CnsLayout::kUserPin);
            key->kind = SecurityObject::Kind::RsaModulus;
            key->value = Bytes(128, 0xA5);
            if (r.keyWithThePinsReference)
                s.find(r.dir)->addObject(std::move(key));
            if (r.signatureApp) {
                EXPECT_EQ(s.find(CnsLayout::FullPath(*CnsLayout::FindRole(15)))->content,
                          CnsLayout::InitialDsExistenceMap());
            }
        });
        auto enter = [&] {
            for (uint16_t f : r.dir)
                ASSERT_EQ(k.select(f), 0x9000);
        };
        Bytes ac = AcAll(0x00), sm(24, 0);
        auto create = [&] { return k.sw(Factory().getCNSCardCreateBinaryEFApdu(r.fid, 16, 1, sm.data(), ac.data())); };
        enter();
        if (r.signatureApp) {
            ASSERT_EQ(k.verify(CnsLayout::kSoPin, CnsCard::SoPinValue), 0x9000);
        }
        EXPECT_EQ(create(), 0x6982);
        if (r.signatureApp) {
            ASSERT_EQ(k.openSession(), 0x9000);
            enter();
        }
        const bool wrapped = r.ref == CnsLayout::kDsPin;
        ASSERT_EQ(wrapped ? k.verifyWrapped(r.ref, r.value) : k.verify(r.ref, r.value), 0x9000);
        EXPECT_EQ(create(), 0x9000);
    }
}

// The biometric card's finger: a wrong sample costs a try, the right one
// gives a ticket that a later session presents instead.
TEST(CnsContent, TheBiometricCardsFingerGivesATicket)
{
    CardKit k;
    k.card().loadContent("personalised-bio");
    ASSERT_EQ(k.select(CnsLayout::kTokenDF), 0x9000);
    auto finger = [&](Bytes sample) {
        return k.send(Factory().getCNSCardVerifyBiometricWithTicketApdu(CnsLayout::kBiometric, 1, sample.data(),
                                                                        unsigned(sample.size())));
    };
    EXPECT_EQ(finger(Bytes(8, 0x30)).sw, 0x63C2);
    const char* sample = CnsCard::FingerSample;
    const CardAnswer issued = finger(Bytes(sample, sample + std::strlen(sample)));
    ASSERT_EQ(issued.sw, 0x9000);
    ASSERT_EQ(issued.data.size(), 21u);  // a leading byte, then the 20-byte ticket
    Bytes ticket(issued.data.begin() + 1, issued.data.end());
    ASSERT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0)), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardUseBiometricTicketApdu(CnsLayout::kBiometric, ticket.data(),
                                                              unsigned(ticket.size()))),
              0x9000);
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kBiometric));
}

}  // namespace
