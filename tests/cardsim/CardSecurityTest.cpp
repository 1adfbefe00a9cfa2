// The card's security state through factory-built commands: PIN try
// counters and blocking, change and unblocking, security status and what
// clears it, access conditions per operation, logical objects, internal and
// external authentication, biometric keys and tickets.
#include "CardKit.h"

#include <functional>
#include <memory>

using CardSim::Bytes;
using namespace CardSimTest;

namespace {

using Build = std::function<SmartPtr<CNSLib::IApdu>()>;

Bytes sm16(16, 0), sm24(24, 0);

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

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
    Bytes p = text(pin);
    Bytes a = ac;
    return k.sw(F().getCNSCardCreatePINApdu(ref, tries, unblockRef, p.data(), unsigned(p.size()), 0,
                                           true, sm16.data(), a.data()));
}

struct Step {
    const char* what;
    Build command;
    uint16_t sw;
};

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
    ASSERT_EQ(createPin(k, 0x21, "99999999", 0x05, 0xFF, acAll(0)), 0x9000);
    ASSERT_EQ(createPin(k, 0x20, "1234", 0x03, 0x21, acWith({{1, 0x20}, {2, 0x11}})), 0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardCreatePINApdu");

    Bytes right = text("1234"), wrong = text("0000"), puk = text("99999999"),
          badPuk = text("99999990"), fresh = text("5678");
    auto verify = [&](Bytes& pin) {
        return [&] { return F().getCNSCardVerifyPINApdu(0x20, pin.data(), unsigned(pin.size()), true); };
    };
    auto query = [] { return F().getCNSCardVerifyPINApdu(0x20, nullptr, 0, true); };
    auto unblock = [&](Bytes& code, Bytes& pin) {
        return [&] {
            return F().getCNSCardUnlockAndChangePINApdu(0x20, code.data(), unsigned(code.size()),
                                                        pin.data(), unsigned(pin.size()), true);
        };
    };
    run(k, {
               {"tries left", query, 0x63C3},
               {"wrong", verify(wrong), 0x63C2},
               {"right restores the tries", verify(right), 0x9000},
               {"verified", query, 0x9000},
               {"wrong 1", verify(wrong), 0x63C2},
               {"wrong 2", verify(wrong), 0x63C1},
               {"wrong 3", verify(wrong), 0x63C0},
               {"blocked", verify(right), 0x6983},
               {"blocked query", query, 0x6983},
               {"no change while blocked",
                [&] { return F().getCNSCardChangePINApdu(0x20, fresh.data(), 4, true); }, 0x6983},
               {"wrong unblocking PIN", unblock(badPuk, fresh), 0x63C4},
               {"unblock and change", unblock(puk, fresh), 0x9000},
               {"the old PIN is gone", verify(right), 0x63C2},
               {"the new PIN works", verify(fresh), 0x9000},
           });
    EXPECT_EQ(k.card.state().objectAnywhere(0x21)->triesLeft, 5);

    // Resetting the counter alone needs PIN 11.
    for (int i = 0; i < 3; ++i)
        k.sw(F().getCNSCardVerifyPINApdu(0x20, wrong.data(), 4, true));
    EXPECT_EQ(k.sw(F().getCNSCardUnlockKeyApdu(0x20)), 0x6982);
    EXPECT_EQ(k.verify(0x11, "87654321"), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardUnlockKeyApdu(0x20)), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardVerifyPINApdu(0x20, fresh.data(), 4, true)), 0x9000);
    EXPECT_EQ(k.verify(0x42, "1234"), 0x6A88);
}

TEST(CardSecurity, ChangingAPin)
{
    CardKit k;
    Bytes current = text("12345"), next = text("777777"), wrong = text("54321");
    Bytes currentPadded = CardSim::CardState::paddedPin("12345"),
          nextPadded = CardSim::CardState::paddedPin("777777");
    run(k, {
               {"new value alone needs the PIN",
                [&] { return F().getCNSCardChangePINApdu(0x10, next.data(), 6, true); }, 0x6982},
               {"old and new, old wrong",
                [&] { return F().getCNSCardChangePIN2Apdu(0x10, wrong.data(), 5, next.data(), 6, true); },
                0x63C2},
               {"old and new",
                [&] {
                    return F().getCNSCardChangePIN2Apdu(0x10, current.data(), 5, next.data(), 6, true);
                },
                0x9000},
               {"the new one verifies",
                [&] { return F().getCNSCardVerifyPINApdu(0x10, next.data(), 6, true); }, 0x9000},
               {"verified: the new value alone",
                [&] { return F().getCNSCardChangePINApdu(0x10, current.data(), 5, true); }, 0x9000},
               {"verified: CHANGE with only the new value",
                [&] { return F().getCNSCardChangePIN2Apdu(0x10, nullptr, 0, next.data(), 6, true); },
                0x9000},
           });
    EXPECT_EQ(k.card.state().pin(0x10)->value, nextPadded);
    EXPECT_NE(currentPadded, nextPadded);
}

TEST(CardSecurity, SecurityStatusIsClearedBySeveralEvents)
{
    CardKit k;
    Bytes ref = hex("00 00 00 10");
    auto readProtected = [&] {
        k.selectPath("1100 1102");
        return k.sw(F().getCNSCardReadBinaryApdu(0, 4));
    };
    struct Row {
        const char* what;
        std::function<void()> clear;
    };
    const Row rows[] = {
        {"CLEAR SECURITY STATUS of the PIN",
         [&] { EXPECT_EQ(k.sw(F().getCNSCardClearSecurityStatusApdu(1, ref.data(), 4)), 0x9000); }},
        {"CLEAR SECURITY STATUS of everything",
         [&] { EXPECT_EQ(k.sw(F().getCNSCardClearSecurityStatusApdu(0, nullptr, 0)), 0x9000); }},
        {"reset of the card's security status",
         [&] { EXPECT_EQ(k.sw(F().getCardOSResetSecurityStatusApdu()), 0x9000); }},
        {"warm reset", [&] { k.talker.reset(true, 2, 1); }},
        {"power off",
         [&] {
             k.talker.removeCard();
             k.talker.insertCard();
             k.talker.reconnect(2, 1);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(readProtected(), 0x6982);
        EXPECT_EQ(k.verify(0x10, "12345"), 0x9000);
        EXPECT_EQ(readProtected(), 0x9000);
        r.clear();
        EXPECT_FALSE(k.card.state().isVerified(0x10));
        EXPECT_EQ(readProtected(), 0x6982);
    }
    // Clearing one object leaves the others.
    EXPECT_EQ(k.verify(0x10, "12345"), 0x9000);
    EXPECT_EQ(k.verify(0x11, "87654321"), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardClearSecurityStatusApdu(1, ref.data(), 4)), 0x9000);
    EXPECT_FALSE(k.card.state().isVerified(0x10));
    EXPECT_TRUE(k.card.state().isVerified(0x11));
    Bytes unknown = hex("00 00 00 55");
    EXPECT_EQ(k.sw(F().getCNSCardClearSecurityStatusApdu(1, unknown.data(), 4)), 0x6A88);
}

TEST(CardSecurity, AccessConditionsPerOperation)
{
    CardKit k;
    ASSERT_EQ(createPin(k, 0x30, "1111", 3, 0xFF, acAll(0)), 0x9000);
    // An EF and a record file whose every operation needs PIN 30; a DF that
    // takes new files after PIN 30.
    Bytes ac30 = acAll(0x30), never = acWith({{1, 0xFF}});
    ASSERT_EQ(k.sw(F().getCNSCardCreateRecordApdu(0x4001, 0x04, 64, 0, 1, sm24.data(), ac30.data())),
              0x9000);
    ASSERT_EQ(k.select(0x3F00), 0x9000);
    ASSERT_EQ(k.sw(F().getCNSCardCreateBinaryEFApdu(0x4002, 4, 1, sm24.data(), never.data())),
              0x9000);
    ASSERT_EQ(k.select(0x3F00), 0x9000);
    ASSERT_EQ(k.sw(F().getCNSCardCreateDFApdu(0x4100, 0, 1, nullptr, 0, sm24.data(),
                                              acWith({{7, 0x30}}).data())),
              0x9000);
    ASSERT_EQ(k.select(0x3F00), 0x9000);
    ASSERT_EQ(k.sw(F().getCNSCardCreateBinaryEFApdu(0x4000, 8, 1, sm24.data(), ac30.data())), 0x9000);

    Bytes data = hex("0102"), record = hex("AABBCC");
    struct Row {
        const char* what;
        std::function<uint16_t()> op;
    };
    const Row rows[] = {
        {"read", [&] { return k.select(0x4000) == 0x9000 ? k.sw(F().getCNSCardReadBinaryApdu(0, 2)) : 0; }},
        {"update",
         [&] {
             k.select(0x4000);
             return k.sw(F().getCNSCardUpdateBinaryApdu(0, 0, data.data(), 2));
         }},
        {"deactivate",
         [&] {
             k.select(0x4000);
             return k.sw(F().getCNSCardDeactivateApdu());
         }},
        {"activate",
         [&] {
             k.select(0x4000);
             return k.sw(F().getCNSCardActivateApdu());
         }},
        {"manage conditions",
         [&] {
             k.select(0x4000);
             return k.sw(F().getCNSCardManageACApdu(nullptr, 0, sm24.data(), ac30.data()));
         }},
        {"append record",
         [&] {
             k.select(0x4001);
             return k.sw(F().getCNSCardAppendRecordApdu(record.data(), 3));
         }},
        {"read record",
         [&] {
             k.select(0x4001);
             const uint16_t sw = k.sw(F().getCNSCardReadRecordApdu(1, false, 0));
             return sw == 0x6A83 ? uint16_t(0x9000) : sw;  // nothing appended yet
         }},
        {"create in the DF",
         [&] {
             k.select(0x4100);
             const uint16_t sw =
                 k.sw(F().getCNSCardCreateBinaryEFApdu(0x4101, 2, 1, sm24.data(), acAll(0).data()));
             if (sw == 0x9000)
                 k.sw(F().getCNSCardDeleteFileApdu(0));
             return sw;
         }},
        {"delete",
         [&] {
             k.select(0x3F00);
             return k.sw(F().getCNSCardDeleteFileApdu(0x4000));
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        k.sw(F().getCNSCardClearSecurityStatusApdu(0, nullptr, 0));
        EXPECT_EQ(r.op(), 0x6982);
        EXPECT_EQ(k.verify(0x30, "1111"), 0x9000);
        EXPECT_EQ(r.op(), 0x9000);
    }
    // Never stays never.
    ASSERT_EQ(k.select(0x4002), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardUpdateBinaryApdu(0, 0, data.data(), 2)), 0x6982);
    EXPECT_EQ(k.sw(F().getCNSCardReadBinaryApdu(0, 2)), 0x9000);
}

TEST(CardSecurity, LogicalObjectsCombineOtherObjects)
{
    CardKit k;
    ASSERT_EQ(createPin(k, 0x31, "3131", 3, 0xFF, acAll(0)), 0x9000);
    ASSERT_EQ(createPin(k, 0x32, "3232", 3, 0xFF, acAll(0)), 0x9000);
    Bytes entries = hex("31 32"), andJoiner = hex("01"), orJoiner = hex("02");
    ASSERT_EQ(k.sw(F().getCNSCardCreateLogicalObjectApdu(0x33, entries.data(), andJoiner.data(), 2,
                                                         sm16.data(), acAll(0).data())),
              0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardCreateLogicalObjectApdu");
    ASSERT_EQ(k.sw(F().getCNSCardCreateLogicalObjectApdu(0x34, entries.data(), orJoiner.data(), 2,
                                                         sm16.data(), acAll(0).data())),
              0x9000);
    Bytes both = acWith({{0, 0x33}}), either = acWith({{0, 0x34}});
    ASSERT_EQ(k.sw(F().getCNSCardCreateBinaryEFApdu(0x5001, 2, 1, sm24.data(), both.data())), 0x9000);
    ASSERT_EQ(k.select(0x3F00), 0x9000);
    ASSERT_EQ(k.sw(F().getCNSCardCreateBinaryEFApdu(0x5002, 2, 1, sm24.data(), either.data())), 0x9000);
    auto read = [&](uint16_t fid) {
        k.select(0x3F00);
        k.select(fid);
        return k.sw(F().getCNSCardReadBinaryApdu(0, 2));
    };
    EXPECT_EQ(read(0x5001), 0x6982);
    EXPECT_EQ(read(0x5002), 0x6982);
    EXPECT_EQ(k.verify(0x31, "3131"), 0x9000);
    EXPECT_EQ(read(0x5001), 0x6982);
    EXPECT_EQ(read(0x5002), 0x9000);
    EXPECT_EQ(k.verify(0x32, "3232"), 0x9000);
    EXPECT_EQ(read(0x5001), 0x9000);
}

TEST(CardSecurity, ExternalAndInternalAuthentication)
{
    CardKit k;
    const Bytes key = hex("0123456789ABCDEF FEDCBA9876543210");
    Bytes keyCopy = key;
    ASSERT_EQ(k.sw(F().getCNSCardCreateChalResDESKeyApdu(0x35, 0x03, 0x00, keyCopy.data(), 16,
                                                         sm16.data(), acAll(0).data())),
              0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardCreateChalResDESKeyApdu");
    Bytes guarded = acWith({{0, 0x35}});
    ASSERT_EQ(k.sw(F().getCNSCardCreateBinaryEFApdu(0x5100, 2, 1, sm24.data(), guarded.data())), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardReadBinaryApdu(0, 2)), 0x6982);

    // No challenge yet: nothing to check the answer against.
    Bytes eight(8, 0x11);
    EXPECT_EQ(k.sw(F().getCNSCardExternalAuthenticateApdu(0x35, eight.data(), 8)), 0x6985);
    // A wrong answer costs a try; the challenge is spent.
    Answer ch = k.send(F().getGetChallengeApdu(8));
    ASSERT_EQ(ch.data.size(), 8u);
    EXPECT_EQ(k.sw(F().getCNSCardExternalAuthenticateApdu(0x35, eight.data(), 8)), 0x63C2);
    ch = k.send(F().getGetChallengeApdu(8));
    Bytes answer = tdes(key, ch.data);
    EXPECT_EQ(k.sw(F().getCNSCardExternalAuthenticateApdu(0x35, answer.data(), 8)), 0x9000);
    EXPECT_EQ(k.card.state().objectAnywhere(0x35)->triesLeft, 3);
    EXPECT_EQ(k.sw(F().getCNSCardReadBinaryApdu(0, 2)), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardExternalAuthenticateApdu(0x35, answer.data(), 8)), 0x6985);

    // INTERNAL AUTHENTICATE answers without an Le: the challenge enciphered.
    Bytes challenge = hex("0011223344556677");
    Answer ia = k.send(F().getCNSCardInternalAuthenticateApdu(0x35, challenge.data(), 8, nullptr, 0));
    EXPECT_EQ(ia.sw, 0x9000);
    EXPECT_EQ(toHex(ia.data), toHex(tdes(key, challenge)));
    EXPECT_EQ(k.sw(F().getCNSCardInternalAuthenticateApdu(0x36, challenge.data(), 8, nullptr, 0)),
              0x6A88);
}

TEST(CardSecurity, BiometricKeysAndTickets)
{
    CardKit k;
    Bytes device = text("Precise BioMatch 2.0"), sample = hex("5A5A5A01"), pub = hex("0102030405"),
          wrong = hex("5A5A5A02");
    ASSERT_EQ(k.sw(F().getCNSCardCreateBiometricKeyApdu(0x23, 0x03, device.data(),
                                                        unsigned(device.size()), sm16.data(),
                                                        acAll(0).data())),
              0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardCreateBiometricKeyApdu");
    ASSERT_EQ(k.sw(F().getCNSCardChangeBiometricKeyApdu(0x23, 2, device.data(), unsigned(device.size()),
                                                        sample.data(), 4, pub.data(), 5)),
              0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardChangeBiometricKeyApdu");

    Answer listed = k.send(F().getCNSCardGetPublicBiometricDataApdu(0));
    EXPECT_EQ(toHex(listed.data), "00 8A 01 02");
    Answer data = k.send(F().getCNSCardGetPublicBiometricDataApdu(2));
    EXPECT_EQ(toHex(data.data), "00 8A 01 02 82 05 01 02 03 04 05");
    EXPECT_EQ(k.sw(F().getCNSCardGetPublicBiometricDataApdu(3)), 0x6A88);

    // A matching sample gives a ticket that later sessions present.
    EXPECT_EQ(k.sw(F().getCNSCardVerifyBiometricWithTicketApdu(0x23, 2, wrong.data(), 4)), 0x63C2);
    Answer v = k.send(F().getCNSCardVerifyBiometricWithTicketApdu(0x23, 2, sample.data(), 4));
    ASSERT_EQ(v.sw, 0x9000);
    ASSERT_EQ(v.data.size(), 17u);
    Bytes ticket(v.data.begin() + 1, v.data.end());
    EXPECT_TRUE(k.card.state().isVerified(0x23));
    k.talker.reset(true, 2, 1);
    EXPECT_FALSE(k.card.state().isVerified(0x23));
    EXPECT_EQ(k.sw(F().getCNSCardTestBiometricTicketApdu(0x23, 2, ticket.data(), 16)), 0x9000);
    EXPECT_FALSE(k.card.state().isVerified(0x23));
    EXPECT_EQ(k.sw(F().getCNSCardExtAuthBiometricTicketApdu(0x23, ticket.data(), 16)), 0x9000);
    EXPECT_TRUE(k.card.state().isVerified(0x23));
    EXPECT_EQ(k.sw(F().getCNSCardUseBiometricTicketApdu(0x23, wrong.data(), 4)), 0x6300);
    EXPECT_FALSE(k.card.state().isVerified(0x23));

    // Removing a finger: the template naming the finger, its other elements
    // empty.
    Bytes del = hex("80240023 00000B EA09 8A0102 8400 8100 8200");
    EXPECT_EQ(CardSimTest::swOf(k.card.transmit(del)), 0x9000);
    EXPECT_EQ(k.card.commandLog().back().command, "CNSCardDeleteBiometricFingerApdu");
    EXPECT_EQ(CardSimTest::swOf(k.card.transmit(del)), 0x6A88);
    EXPECT_EQ(toHex(k.send(F().getCNSCardGetPublicBiometricDataApdu(0)).data), "00 8A 00");
}

}  // namespace
