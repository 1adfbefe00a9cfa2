// The card's security through factory-built commands (PINs, security status, access, memory, the CNS card's PINs)
// and its cryptography: secure messaging against published vectors and both sides, RSA against OpenSSL.
#include "tests/support/CardKit.h"

#include "cardsim/CnsContent.h"
#include "cnslib/transport/CardCommands.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

using namespace CardSim;
using namespace TestSupport;

namespace {

using Build = std::function<SmartPtr<CNSLib::IApdu>()>;

// All-zero blocks passed wherever a creation command takes its secure-messaging conditions: the
// 16-byte one with PINs and keys, the 24-byte one with files and DFs.
Bytes sm16(16, 0), sm24(24, 0);

// The string's characters as bytes, with no terminator, so "1234" gives four bytes and its length
// is the PIN length the commands are given.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds the create-PIN command in the currently selected DF from the PIN's bytes, its try count,
// the reference of the PIN that unblocks it and a nine-byte condition block, and returns only the
// card's status word.
uint16_t createPin(CardKit& k, uint8_t ref, const std::string& pin, uint8_t tries, uint8_t unblockRef, Bytes ac)
{
    Bytes p = text(pin);
    return k.sw(Factory().getCNSCardCreatePINApdu(ref, tries, unblockRef, p.data(), unsigned(p.size()), 0, true,
                                                  sm16.data(), ac.data()));
}

TEST(CardSecurity, PinTryCountersBlockingAndUnblocking)
{
    CardKit k;
    ASSERT_EQ(k.select(0x1100), 0x9000);
    // PIN 20 (3 tries) unblocked with PIN 21 (5 tries); PIN 11 (MF) may reset its counter without PIN 21.
    ASSERT_EQ(createPin(k, 0x21, "99999999", 0x05, 0xFF, AcAll(0)), 0x9000);
    // PIN 20's block differs from AcAll(0) only in its second and third bytes, 0x20 and 0x11; the
    // reset steps at the end show that resetting its counter needs PIN 11.
    ASSERT_EQ(createPin(k, 0x20, "1234", 0x03, 0x21, Bytes{0, 0x20, 0x11, 0, 0, 0, 0, 0, 0}), 0x9000);
    Bytes right = text("1234"), wrong = text("0000"), fresh = text("5678");
    Bytes puk = text("99999999"), badPuk = text("99999990");
    // Returns a builder instead of a command, so each step makes its VERIFY only when the loop
    // reaches it, reading the PIN buffer at that moment.
    auto verify = [&](Bytes& pin) {
        return [&] { return Factory().getCNSCardVerifyPINApdu(0x20, pin.data(), unsigned(pin.size()), true); };
    };
    // VERIFY without PIN data asks for the state: 63Cx with x tries left, 9000 once verified, 6983
    // once blocked.
    auto query = [] { return Factory().getCNSCardVerifyPINApdu(0x20, nullptr, 0, true); };
    auto unblock = [&](Bytes& code, Bytes& pin) {
        // The lengths 8 and 4 are fixed to match the eight-digit unblocking codes and the
        // four-digit new PIN used here.
        return [&] { return Factory().getCNSCardUnlockAndChangePINApdu(0x20, code.data(), 8, pin.data(), 4, true); };
    };
    // The steps run in order on one card, so each expected word follows from those before: three
    // tries give 63C3, a wrong PIN 63C2, the right one refills to three, three wrong ones end at
    // 63C0 and then 6983; the one wrong unblocking code takes PIN 21 from five tries to 63C4.
    const struct { const char* what; Build command; uint16_t sw; } steps[] = {
        {"tries left", query, 0x63C3}, {"wrong", verify(wrong), 0x63C2},
        {"right restores the tries", verify(right), 0x9000}, {"verified", query, 0x9000},
        {"wrong 1", verify(wrong), 0x63C2}, {"wrong 2", verify(wrong), 0x63C1}, {"wrong 3", verify(wrong), 0x63C0},
        {"blocked", verify(right), 0x6983}, {"blocked query", query, 0x6983},
        {"no change while blocked", [&] { return Factory().getCNSCardChangePINApdu(0x20, fresh.data(), 4, true); },
         0x6983},
        {"wrong unblocking PIN", unblock(badPuk, fresh), 0x63C4}, {"unblock and change", unblock(puk, fresh), 0x9000},
        {"the old PIN is gone", verify(right), 0x63C2}, {"the new PIN works", verify(fresh), 0x9000}};
    for (const auto& st : steps) EXPECT_EQ(k.sw(st.command()), st.sw) << st.what;
    // The correct unblocking code after one wrong one leaves PIN 21 back at its five tries, read
    // from the card's state instead of through a command.
    EXPECT_EQ(k.card().state().objectAnywhere(0x21)->triesLeft, 5);
    // Resetting the counter alone needs PIN 11.
    for (int i = 0; i < 3; ++i) k.sw(verify(wrong)());
    EXPECT_EQ(k.sw(Factory().getCNSCardUnlockKeyApdu(0x20)), 0x6982);
    EXPECT_EQ(k.verify(0x11, "87654321"), 0x9000);
    // Once PIN 11 is verified the reset is accepted, and the next step shows it restored the tries
    // without touching the PIN's value.
    EXPECT_EQ(k.sw(Factory().getCNSCardUnlockKeyApdu(0x20)), 0x9000);
    EXPECT_EQ(k.sw(verify(fresh)()), 0x9000);
    // A reference with no PIN behind it is refused with 6A88, not counted as a wrong try.
    EXPECT_EQ(k.verify(0x42, "1234"), 0x6A88);
}

TEST(CardSecurity, SecurityStatusIsClearedBySeveralEvents)
{
    CardKit k;
    // The four-byte reference of PIN 10, the object the first row clears alone.
    Bytes ref = Hex("00 00 00 10");
    // Selects the whole path each time, so the read reaches EF 1102 whatever the previous row did
    // to the current file.
    auto readProtected = [&] {
        k.select(0x3F00), k.select(0x1100), k.select(0x1102);
        return k.sw(Factory().getCNSCardReadBinaryApdu(0, 4));
    };
    const struct { const char* what; std::function<void()> clear; } rows[] = {
        {"one PIN", [&] { EXPECT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(1, ref.data(), 4)), 0x9000); }},
        {"all", [&] { EXPECT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0)), 0x9000); }},
        {"reset security status", [&] { EXPECT_EQ(k.sw(Factory().getCardOSResetSecurityStatusApdu()), 0x9000); }},
        {"warm reset", [&] { k.inProcess().reset(true, 2, 1); }},
        {"power off", [&] { k.inProcess().removeCard(), k.inProcess().insertCard(), k.inProcess().reconnect(2, 1); }},
    };
    // Each row first proves the read is refused, that PIN 10 opens it, and then that its way of
    // clearing closes it again, both in the state and through a command.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(readProtected(), 0x6982);
        EXPECT_EQ(k.verify(0x10, "12345"), 0x9000);
        EXPECT_EQ(readProtected(), 0x9000);
        r.clear();
        EXPECT_FALSE(k.card().state().isVerified(0x10));
        EXPECT_EQ(readProtected(), 0x6982);
    }
    // Clearing one object leaves the others: Pins.ChangeAndInvalidate.
    ref[3] = 0x55;
    // Clearing a reference the card does not hold gives 6A88.
    EXPECT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(1, ref.data(), 4)), 0x6A88);
}

TEST(CardSecurity, AccessConditionsPerOperation)
{
    CardKit k;
    // PIN 30 is created where CardKit leaves the selection, before any select of this test.
    ASSERT_EQ(createPin(k, 0x30, "1111", 3, 0xFF, AcAll(0)), 0x9000);
    // EF 4000 and record file 4001 need PIN 30 for everything; DF 4100 takes files after it; EF 4002 never updated.
    Bytes ac30 = AcAll(0x30), toDf{0, 0, 0, 0, 0, 0, 0, 0x30, 0}, never{0, 0xFF, 0, 0, 0, 0, 0, 0, 0};
    Bytes data = Hex("0102"), record = Hex("AABBCC");
    // Each creation selects the MF first, so all four files are created there; the comma
    // expression makes the assertion compare only the creation's status word.
    for (auto create : std::vector<Build>{
             [&] { return Factory().getCNSCardCreateRecordApdu(0x4001, 0x04, 64, 0, 1, sm24.data(), ac30.data()); },
             [&] { return Factory().getCNSCardCreateBinaryEFApdu(0x4002, 4, 1, sm24.data(), never.data()); },
             [&] { return Factory().getCNSCardCreateDFApdu(0x4100, 0, 1, nullptr, 0, sm24.data(), toDf.data()); },
             [&] { return Factory().getCNSCardCreateBinaryEFApdu(0x4000, 8, 1, sm24.data(), ac30.data()); }})
        ASSERT_EQ((k.select(0x3F00), k.sw(create())), 0x9000);
    // Order matters: activate follows deactivate on the same file, manage AC writes PIN 30's block
    // back so the later rows still need it, read record reads the record the row before appended,
    // and delete comes last because it removes EF 4000 and is issued from the MF.
    const struct { const char* what; uint16_t file; Build op; } rows[] = {
        {"read", 0x4000, [] { return Factory().getCNSCardReadBinaryApdu(0, 2); }},
        {"update", 0x4000, [&] { return Factory().getCNSCardUpdateBinaryApdu(0, 0, data.data(), 2); }},
        {"deactivate", 0x4000, [] { return Factory().getCNSCardDeactivateApdu(); }},
        {"activate", 0x4000, [] { return Factory().getCNSCardActivateApdu(); }},
        {"manage AC", 0x4000, [&] { return Factory().getCNSCardManageACApdu(nullptr, 0, sm24.data(), ac30.data()); }},
        {"append record", 0x4001, [&] { return Factory().getCNSCardAppendRecordApdu(record.data(), 3); }},
        {"read record", 0x4001, [] { return Factory().getCNSCardReadRecordApdu(1, false, 0); }},
        {"create in the DF", 0x4100,
         [] { return Factory().getCNSCardCreateBinaryEFApdu(0x4101, 2, 1, sm24.data(), AcAll(0).data()); }},
        {"delete", 0x3F00, [] { return Factory().getCNSCardDeleteFileApdu(0x4000); }},
    };
    // Every row starts with all security status cleared, so the first attempt must give 6982 and
    // only the one after verifying PIN 30 may give 9000.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0));
        k.select(0x3F00), k.select(r.file);
        EXPECT_EQ(k.sw(r.op()), 0x6982);
        EXPECT_EQ(k.verify(0x30, "1111"), 0x9000);
        EXPECT_EQ(k.sw(r.op()), 0x9000);
    }
    // Never stays never.
    ASSERT_EQ((k.select(0x3F00), k.select(0x4002)), 0x9000);
    // PIN 30 is still verified from the last row, so this refusal shows the 0xFF byte is met by no
    // PIN; the read at byte 0 is still open.
    EXPECT_EQ(k.sw(Factory().getCNSCardUpdateBinaryApdu(0, 0, data.data(), 2)), 0x6982);
    EXPECT_EQ(k.sw(Factory().getCNSCardReadBinaryApdu(0, 2)), 0x9000);
}

TEST(CardSecurity, MemoryRunsOut)
{
    Bytes ac = AcAll(0), key16(16, 0x42);
    CardKit k;
    // Leaves exactly 100 bytes of room above what the loaded content uses.
    k.card().state().totalMemory = k.card().state().usedMemory() + 100;
    // A 100-byte body is refused with all 100 bytes free, so a file costs more than its body; 60
    // bytes fit.
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x2000, 100, 1, sm24.data(), ac.data())), 0x6502);
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x2000, 60, 1, sm24.data(), ac.data())), 0x9000);
    // With the 60-byte file in place the remaining room is too small for a key, a DF or a data
    // object, each refused with 6502.
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateDESKeyApdu(0x05, key16.data(), 16, sm16.data(), ac.data())), 0x6502);
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateDFApdu(0x2100, 0, 1, nullptr, 0, sm24.data(), ac.data())), 0x6502);
    EXPECT_EQ(k.sw(Factory().getCNSCardPutDataApdu(0x60, key16.data(), 16)), 0x6502);
    // Deleting gives the room back.
    EXPECT_EQ(k.sw(Factory().getCNSCardDeleteFileApdu(0)), 0x9000);
    // The same key creation that failed now succeeds once the delete has returned its room.
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateDESKeyApdu(0x05, key16.data(), 16, sm16.data(), ac.data())), 0x9000);
}

// Directories take files after their PIN only: a key of its reference is no PIN, the SO PIN alone opens nothing.
TEST(CnsContent, DirectoriesTakeFilesAfterTheirPinOnly)
{
    const struct { const char* name; bool keyWithPinRef, dsApp; uint8_t ref; const char* value; } rows[] = {
        {"AnObjectDirectoryTakesObjectsAfterTheUserPinOnly", false, false, CnsLayout::kUserPin, CnsCard::UserPinValue},
        {"AKeySharingThePinsReferenceDoesNotShadowThePin", true, false, CnsLayout::kUserPin, CnsCard::UserPinValue},
        {"TheSignatureApplicationTakesKeysAfterItsOwnPin", false, true, CnsLayout::kDsPin, CnsCard::DsPinValue},
        {"TheSignatureApplicationTakesKeysAfterTheUserPin", false, true, CnsLayout::kUserPin, CnsCard::UserPinValue},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Rows of the signature application work in its DF under the token DF, the others in the
        // directory ScopeDir(1) gives.
        const CnsLayout::Path dir =
            r.dsApp ? CnsLayout::Path{CnsLayout::kTokenDF, CnsLayout::kDsDF} : CnsLayout::ScopeDir(1);
        // A fresh card per row, so no verification or added key carries into the next row.
        CardKit k;
        k.card().loadPersonalisedContent();
        // Only the row that asks for it gets the RSA key whose id carries the user PIN's
        // reference, to show such a key does not meet the condition that names the PIN.
        k.card().withState([&](CardState& s) {
            auto key = std::make_unique<SecurityObject>();
            key->id = uint16_t(0x2000 | CnsLayout::kUserPin), key->kind = SecurityObject::Kind::RsaModulus;
            key->value = Bytes(128, 0xA5);
            if (r.keyWithPinRef) s.find(dir)->addObject(std::move(key));
        });
        auto enter = [&] { for (uint16_t f : dir) ASSERT_EQ(k.select(f), 0x9000); };
        Bytes ac = AcAll(0x00);
        auto create = [&] {
            const uint16_t fid = r.dsApp ? 0x8601 : 0x0401;
            return k.sw(Factory().getCNSCardCreateBinaryEFApdu(fid, 16, 1, sm24.data(), ac.data()));
        };
        enter();
        // For the signature application the SO PIN is verified first, so the refusal that follows
        // shows it alone opens nothing; other rows compare 9000 with itself.
        ASSERT_EQ(r.dsApp ? k.verify(CnsLayout::kSoPin, CnsCard::SoPinValue) : 0x9000, 0x9000);
        EXPECT_EQ(create(), 0x6982);
        if (r.dsApp) {
            // openSession selects the MF, so the path is entered again before the PIN and the
            // creation.
            ASSERT_EQ(k.openSession(), 0x9000);
            enter();
        }
        // The signature PIN is verified inside the session with a wrapped VERIFY; the user PIN
        // plainly.
        ASSERT_EQ(r.ref == CnsLayout::kDsPin ? k.verifyWrapped(r.ref, r.value) : k.verify(r.ref, r.value), 0x9000);
        EXPECT_EQ(create(), 0x9000);
    }
}

// The biometric card's finger: a wrong sample costs a try, the right one gives a ticket a later session presents.
TEST(CnsContent, TheBiometricCardsFingerGivesATicket)
{
    CardKit k;
    k.card().loadContent("personalised-bio");
    ASSERT_EQ(k.select(CnsLayout::kTokenDF), 0x9000);
    auto finger = [&](Bytes b) {
        return k.send(
            Factory().getCNSCardVerifyBiometricWithTicketApdu(CnsLayout::kBiometric, 1, b.data(), unsigned(b.size())));
    };
    // A wrong sample costs one try and the card answers with the tries left.
    EXPECT_EQ(finger(Bytes(8, 0x30)).sw, 0x63C2);
    CardAnswer issued = finger(text(CnsCard::FingerSample));
    ASSERT_EQ(issued.sw, 0x9000);
    // The ticket is the 20 bytes after the leading byte, passed below from data[1].
    ASSERT_EQ(issued.data.size(), 21u);  // a leading byte, then the 20-byte ticket
    // Everything is cleared first, so the verified state checked after presenting the ticket comes
    // from the ticket alone.
    ASSERT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0)), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardUseBiometricTicketApdu(CnsLayout::kBiometric, &issued.data[1], 20)), 0x9000);
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kBiometric));
}

// Single DES: the classic "Now is t"; the retail MAC (ISO/IEC 9797-1 algorithm 3, padding 1) of "Now is the
// time for all " under K = 0123..EF, K' = FEDC..10.
TEST(SmCrypto, PublishedVectors)
{
    const Bytes key = Hex("0123456789ABCDEF"), plain = Hex("4E6F772069732074");
    Bytes out(8), back(8);
    SmCrypto::encryptBlock(key.data(), 8, plain.data(), out.data());
    // The single-DES encryption of "Now is t" under 0123456789ABCDEF.
    EXPECT_EQ(SpacedHex(out), "3F A4 0E 8A 98 4D 48 15");
    SmCrypto::decryptBlock(key.data(), 8, out.data(), back.data());
    EXPECT_EQ(back, plain);
    // The double-length key of the retail MAC: K followed by K'.
    const Bytes macKey = Hex("0123456789ABCDEF FEDCBA9876543210");
    EXPECT_EQ(SpacedHex(SmCrypto::retailMac(macKey, {text("Now is the time for all ")})), "A1 C7 2E 74 EA 3F A9 B6");
}

// Every mode (and the 96 object) on both cards, the talker shortening what it wrapped; reads: EveryShortRead.
TEST(SecureMessagingRoundTrip, EveryModeThroughCardAndBack)
{
    // Modes 0x03 and 0x0B appear twice, with and without the 96 object, and 0x12 lies outside 0x01
    // to 0x0F.
    std::vector<std::pair<uint8_t, bool>> cases = {{0x12, false}, {0x03, true}, {0x0B, true}};  // true: with 96
    for (uint8_t mode = 0x01; mode <= 0x0F; ++mode) cases.push_back({mode, false});
    for (const Personality& p : {Personality::extended(), Personality::shortOnly()}) {
        for (const auto& [mode, lengthObject] : cases) {
            SCOPED_TRACE(p.name + ", mode " + std::to_string(mode) + (lengthObject ? " with 96" : ""));
            // The module's talker and command frame on the card, the test keys given to both: no session.
            CardKit k(p);
            Bytes keys = Card::testSmKeys(), data = Hex("A1A2A3");
            // The card and the talker are given the same test keys, so commands wrap and unwrap
            // without a session-key exchange.
            k.card().loadSmKeys(keys, 16);
            // Replies are enciphered only in modes with bit 0x04 set, e.g. 0x05 or 0x0D, not 0x03.
            k.card().setSmEncryptReplies((mode & 0x04) != 0);
            k.talker().CNSSetSecureMessagingKeys(keys.data(), 16, 0, false);
            // The CNS/CIE mode is switched off when the 96 object is wanted and on otherwise.
            k.talker().CNSSetCnsCieMode(lengthObject ? 0 : 1);
            unsigned short sw = 0;
            auto verify = [&](Bytes pin) {
                // sw is zeroed before each call, so a word left from an earlier call cannot pass
                // the check.
                EXPECT_EQ(0, CNSCardVerifyPIN(k.t(), mode, 0x10, pin.data(), unsigned(pin.size()), true, &(sw = 0)));
                return sw;
            };
            unsigned char out[3];
            unsigned int len = sizeof out;
            EXPECT_EQ(0, CNSCardSelect(k.t(), mode, 0x1000, nullptr, nullptr, &sw));
            EXPECT_EQ(sw, 0x9000);
            EXPECT_EQ(0, CNSCardUpdateBinary(k.t(), mode, 0, 4, data.data(), 3, &sw));
            EXPECT_EQ(sw, 0x9000);
            EXPECT_EQ(verify({}), 0x63C3);  // the bare command asks for the tries
            EXPECT_EQ(verify(text("12345")), 0x9000);
            EXPECT_EQ(verify({}), 0x9000);
            EXPECT_EQ(0, CNSCardSelect(k.t(), mode, 0x4242, nullptr, nullptr, &sw));
            EXPECT_EQ(sw, 0x6A82);
            EXPECT_EQ(0, CNSCardReadBinary(k.t(), 0, 4, 3, out, &len, &sw));
            EXPECT_EQ(SpacedHex(Bytes(out, out + len)), "A1 A2 A3");
            // The card saw the update wrapped and logs its plain form.
            const auto log = k.card().commandLog();
            // At least one logged command arrived with class byte 0C, marked as secure messaging,
            // and unwrapped to INS D6, UPDATE BINARY.
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const LoggedCommand& e) {
                return e.secureMessaging && e.raw[0] == 0x0C && e.plain.size() > 1 && e.plain[1] == 0xD6;
            }));
        }
    }
}

TEST(SecureMessagingRoundTrip, CardRefusesBadCommands)
{
    Card card;
    const Bytes keys = Card::testSmKeys();
    card.loadSmKeys(keys, 16);
    HostSecureMessaging h;
    h.setKeys(keys.data(), 16, false);
    h.setMode(0x03);
    // No challenge fetched: the MAC cannot be checked.
    h.setChallenge(Hex("0102030405060708"));
    EXPECT_EQ(SpacedHex(card.transmit(h.wrap(Hex("00B00000 000004"), 2))), "69 87");
    // A fresh challenge, one bit of the MAC flipped.
    Bytes challenge = card.transmit(Hex("0084000008"));
    challenge.resize(8);
    h.setChallenge(challenge);
    Bytes bad = h.wrap(Hex("00A40000 000002 1000"), 3);
    // Flips the top bit of the wrapped command's last byte.
    bad.back() ^= 0x80;
    EXPECT_EQ(SpacedHex(card.transmit(bad)), "69 88");
    // The challenge was used up by the failed attempt.
    h.setChallenge(challenge);
    EXPECT_EQ(SpacedHex(card.transmit(h.wrap(Hex("00A40000 000002 1000"), 3))), "69 87");
    // A garbled object list.
    EXPECT_EQ(SpacedHex(card.transmit(Hex("0CB00000 000003 870501 0000"))), "69 88");
}

// OpenSSL gives the number in its shortest big-endian form, with no leading zero bytes: the usual
// exponent 65537 comes out as 01 00 01.
Bytes param(EVP_PKEY* key, const char* name)
{
    BIGNUM* v = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &v), 1) << name;
    Bytes out(size_t(BN_num_bytes(v)));
    BN_bn2bin(v, out.data());
    BN_free(v);
    return out;
}

// OpenSSL's RSA: the public operation raw (recover) or PKCS#1 (verify), PKCS#1 enciphering or deciphering.
enum class Op { Recover, Verify, Encrypt, Decrypt };
Bytes rsa(EVP_PKEY* key, Op op, const Bytes& in)
{
    // A context per call, freed on every return path by the unique_ptr.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
    const bool recover = op == Op::Recover || op == Op::Verify;
    auto run = recover ? EVP_PKEY_verify_recover : op == Op::Encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    auto init = recover ? EVP_PKEY_verify_recover_init
                        : op == Op::Encrypt ? EVP_PKEY_encrypt_init : EVP_PKEY_decrypt_init;
    EXPECT_EQ(init(ctx.get()), 1);
    // Recover takes the raw public operation with no padding; every other operation uses PKCS#1
    // v1.5.
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), op == Op::Recover ? RSA_NO_PADDING : RSA_PKCS1_PADDING);
    size_t len = 0;
    // The first call, without an output buffer, only sets len to the most the operation can
    // return.
    run(ctx.get(), nullptr, &len, in.data(), in.size());
    Bytes out(len);
    EXPECT_EQ(run(ctx.get(), out.data(), &len, in.data(), in.size()), 1);
    // Shrinks to the length actually produced, e.g. 10 bytes when "top secret" is deciphered.
    out.resize(len);
    return out;
}

// Key 01 (private, used after PIN 10) and 02 (its public half) in DF 1100.
TEST(RsaCard, SignDecipherEncipherAgainstOpenSsl)
{
    // A 1024-bit key, so the modulus is 128 bytes, the length of the raw block and of the card's
    // cryptogram below.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    EVP_PKEY* pub = key.get();
    // The private key object also serves the public operations; n, e and d are what the card is
    // given.
    Bytes n = param(pub, OSSL_PKEY_PARAM_RSA_N), e = param(pub, OSSL_PKEY_PARAM_RSA_E);
    Bytes d = param(pub, OSSL_PKEY_PARAM_RSA_D);
    CardKit k;
    ASSERT_EQ(k.select(0x1100), 0x9000);
    Bytes priv = AcAll(0), open = AcAll(0);
    priv[8] = 0x10;  // use after PIN 10
    // Each key goes in as two commands, modulus then exponent; key 01 uses the block that asks for
    // PIN 10, key 02 the all-zero one.
    for (const auto& part :
         {Factory().getCNSCardCreatePrivateRSAModKeyApdu(1, 0x0F, n.data(), n.size(), sm16.data(), priv.data()),
          Factory().getCNSCardCreatePrivateRSAExpKeyApdu(1, 0x0F, d.data(), d.size(), sm16.data(), priv.data()),
          Factory().getCNSCardCreatePublicRSAModKeyApdu(2, 0x0F, n.data(), n.size(), sm16.data(), open.data()),
          Factory().getCNSCardCreatePublicRSAExpKeyApdu(2, 0x0F, e.data(), e.size(), sm16.data(), open.data())})
        ASSERT_EQ(k.sw(part), 0x9000);
    // The DigestInfo of a SHA-256, what a host gives the card to sign.
    Bytes info = CardCrypto::digestInfoPrefix(4), msg = text("sign me");
    // Room for the 32-byte SHA-256 digest after the DigestInfo prefix, written in place by
    // EVP_Digest.
    info.resize(info.size() + 32);
    EVP_Digest(msg.data(), msg.size(), info.data() + info.size() - 32, nullptr, EVP_sha256(), nullptr);
    // Nothing to sign with before the environment names a key.
    EXPECT_EQ(k.sw(Factory().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))), 0x6985);
    // B684 names key 01 for signing; B884 below names it for deciphering.
    ASSERT_EQ(k.sw(Factory().getCNSCardSetSEKeyApdu(1, 0xB684)), 0x9000);
    // The key is named but PIN 10 not yet verified: 6982.
    EXPECT_EQ(k.sw(Factory().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))), 0x6982);
    ASSERT_EQ(k.verify(0x10, "12345"), 0x9000);
    CardAnswer sig = k.send(Factory().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size())));
    ASSERT_EQ(sig.sw, 0x9000);
    // Recovering with PKCS#1 padding must give back exactly the DigestInfo the card was given.
    EXPECT_EQ(rsa(pub, Op::Verify, sig.data), info);
    // The public key as read back from the card is OpenSSL's.
    EXPECT_EQ(k.sw(Factory().getCNSCardSelectKeyApdu(2)), 0x9000);
    // Compared with OpenSSL's shortest big-endian bytes, so the card must return the modulus and
    // exponent without leading zeros.
    EXPECT_EQ(k.send(Factory().getCNSCardRsaGetKeyData(0x10, 1)).data, n);
    EXPECT_EQ(k.send(Factory().getCNSCardRsaGetKeyData(0x11, 1)).data, e);
    // A block as long as the modulus is signed raw.
    Bytes block(128, 0x00);
    // The first byte stays 00, so the value is below the 128-byte modulus whose first byte is
    // nonzero; the two marked bytes show the block comes back unchanged.
    block[1] = 0x42, block[127] = 0x17;
    CardAnswer raw = k.send(Factory().getCNSCardRSASignApdu(0, block.data(), 128));
    ASSERT_EQ(raw.sw, 0x9000);
    EXPECT_EQ(SpacedHex(rsa(pub, Op::Recover, raw.data)), SpacedHex(block));
    // PKCS#1 signature padding takes at least 11 bytes, so a 128-byte block holds at most 117
    // bytes of data and 120 is refused.
    Bytes tooLong(120, 0x55);  // more than a block can pad
    EXPECT_EQ(k.sw(Factory().getCNSCardRSASignApdu(0, tooLong.data(), 120)), 0x6A80);
    // Deciphering what OpenSSL enciphered with the public half; a cryptogram a byte short is refused.
    ASSERT_EQ(k.sw(Factory().getCNSCardSetSEKeyApdu(1, 0xB884)), 0x9000);
    // The cryptogram OpenSSL makes is 128 bytes; the second decipher sends 127 of them.
    Bytes secret = text("top secret"), c = rsa(pub, Op::Encrypt, secret);
    CardAnswer plain = k.send(Factory().getCNSCardRSADecryptApdu(c.data(), unsigned(c.size())));
    ASSERT_EQ(plain.sw, 0x9000);
    EXPECT_EQ(plain.data, secret);
    EXPECT_EQ(k.sw(Factory().getCNSCardRSADecryptApdu(c.data(), 127)), 0x6A80);
    // Enciphering on the card: 00 and the cryptogram, which OpenSSL opens.
    CardAnswer enc = k.send(Factory().getCNSCardRSAEncryptApdu(secret.data(), 10));
    ASSERT_EQ(enc.sw, 0x9000);
    // 129 bytes: the leading 00 and a 128-byte cryptogram that only the private key opens.
    ASSERT_EQ(enc.data.size(), 129u);
    EXPECT_EQ(enc.data[0], 0x00);
    EXPECT_EQ(rsa(pub, Op::Decrypt, Bytes(enc.data.begin() + 1, enc.data.end())), secret);
}

// Keys of a deactivated DF sign nothing until it is activated again; its PINs still take VERIFY.
TEST(DeactivatedApplication, ItsKeysRefuseToWorkUntilActivated)
{
    CardKit k;
    // The demo content with a 512-bit key, whose application DF holds a signing key the user PIN
    // opens.
    k.card().loadDemoContent(512);
    ASSERT_EQ(k.select(CardSim::DemoCard::AppDF), 0x9000);
    ASSERT_EQ(k.verify(CardSim::DemoCard::UserPin, CardSim::DemoCard::UserPinValue), 0x9000);
    Bytes digest(20, 0x5A);
    auto sign = [&] { return k.sw(Factory().getCNSCardRSASignApdu(0, digest.data(), unsigned(digest.size()))); };
    ASSERT_EQ(sign(), 0x9000);
    // The command acts on the selected file, the application DF itself.
    ASSERT_EQ(k.sw(Factory().getCNSCardDeactivateApdu()), 0x9000);
    EXPECT_EQ(sign(), 0x6985);
    // A wrong PIN still costs a try in the deactivated DF, so VERIFY is processed there.
    EXPECT_EQ(k.verify(CardSim::DemoCard::UserPin, "00000"), 0x63C2);
    ASSERT_EQ(k.sw(Factory().getCNSCardActivateApdu()), 0x9000);
    // The right PIN again after activation, refilling the try counter the wrong one took, before
    // signing succeeds.
    ASSERT_EQ(k.verify(CardSim::DemoCard::UserPin, CardSim::DemoCard::UserPinValue), 0x9000);
    EXPECT_EQ(sign(), 0x9000);
}

}  // namespace
