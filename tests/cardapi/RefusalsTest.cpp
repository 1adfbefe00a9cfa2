// Every operation refuses arguments that cannot be right (null buffers,
// lengths the card cannot take, identifiers of the wrong kind) before it
// sends anything; and secure-messaging sessions stay balanced on every way
// out of their scope.
#include "CardApiKit.h"

#include <functional>

namespace CardApiTest {
namespace {

const CnsLayout::Path kPrivate{CnsLayout::kTokenDF, CnsLayout::kPrivateDF};

struct Refusal {
    const char* what;
    CK_RV want;
    std::function<void(CnsCardAPI&)> call;
};

TEST(Refusals, NothingIsSentForArgumentsThatCannotBeRight)
{
    const FidInCNSPathDFFID ef(kPrivate, 0x0401);
    const BSOInCNSPathDFFID key(kPrivate, 0x21), pin = ApiKit::UserPin();
    const CEFAccessCondition ac(CnsLayout::EFAccess(0));
    static unsigned char b[600] = {};
    static unsigned short us = 10;
    static unsigned int ui = 10;
    static unsigned long ul = 10;
    const Refusal rows[] = {
        {"ReadBinary null length", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.ReadBinary(ef, 0, nullptr, b); }},
        {"ReadBinary null buffer", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.ReadBinary(ef, 0, &us, nullptr); }},
        {"UpdateBinary null data", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.UpdateBinary(ef, 0, 5, nullptr, false); }},
        {"UpdateBinary past 15 bits", CKR_DATA_LEN_RANGE,
         [&](CnsCardAPI& a) { a.UpdateBinary(ef, 0x7FF0, 0x20, b, false); }},
        {"WriteBinary null data", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.WriteBinary(ef, 0, 5, nullptr); }},
        {"UpdateBinaryAtomically null", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.UpdateBinaryAtomically(ef, 0, 5, nullptr); }},
        {"UpdateBinaryAtomically past 15 bits", CKR_DATA_LEN_RANGE,
         [&](CnsCardAPI& a) { a.UpdateBinaryAtomically(ef, 0x7FFF, 2, b); }},
        {"CreateBinary too large", CKR_DATA_LEN_RANGE,
         [&](CnsCardAPI& a) { a.CreateBinary(ef, 0x8000, ac); }},
        {"CreateBinary of a BSO", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.CreateBinary(key, 10, ac); }},
        {"CreateBinary of the MF", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.CreateBinary(MFFID(), 10, ac); }},
        {"CreateCyclicRecord no record size", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.CreateCyclicRecord(ef, 60, 0, ac); }},
        {"AppendRecord null", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.AppendRecord(ef, 20, nullptr, false); }},
        {"AppendRecord too long", CKR_DATA_LEN_RANGE,
         [&](CnsCardAPI& a) { a.AppendRecord(ef, 300, b, false); }},
        {"DeleteFile of the MF", CKR_ARGUMENTS_BAD, [&](CnsCardAPI& a) { a.DeleteFile(MFFID()); }},
        {"VerifyPIN null", CKR_ARGUMENTS_BAD, [&](CnsCardAPI& a) { a.VerifyPIN(pin, nullptr, 5); }},
        {"VerifyPIN 17 bytes", CKR_PIN_LEN_RANGE, [&](CnsCardAPI& a) { a.VerifyPIN(pin, b, 17); }},
        {"VerifyPIN by file id", CKR_FUNCTION_FAILED,
         [&](CnsCardAPI& a) { a.VerifyPIN(ShortFID(0x10), b, 5); }},
        {"SecureVerifyPIN 17 bytes", CKR_PIN_LEN_RANGE,
         [&](CnsCardAPI& a) { a.SecureVerifyPIN(pin, b, 17); }},
        {"ChangePIN empty", CKR_PIN_LEN_RANGE,
         [&](CnsCardAPI& a) { a.ChangePIN(pin, b, 0, false, nullptr, 0, nullptr, 0); }},
        {"ChangePIN 17 bytes", CKR_PIN_LEN_RANGE,
         [&](CnsCardAPI& a) { a.ChangePIN(pin, b, 17, false, nullptr, 0, nullptr, 0); }},
        {"VerifyPINAndGetTicket null length", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.VerifyPINAndGetTicket(pin, b, 5, b, nullptr); }},
        {"SecureVerifyPINAndGetTicket null ticket", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.SecureVerifyPINAndGetTicket(pin, b, 5, nullptr, &ul); }},
        {"GetUserPINRemainingAttempts null", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.GetUserPINRemainingAttempts(nullptr, 2); }},
        {"GetUserPINRemainingAttempts no room", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.GetUserPINRemainingAttempts(b, 0); }},
        {"GetSOPINRemainingAttempts null", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.GetSOPINRemainingAttempts(nullptr, 1, false); }},
        {"ExternalAuthenticate null", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.ExternalAuthenticate(nullptr, 8, nullptr); }},
        {"ExternalAuthenticate too long", CKR_DATA_LEN_RANGE,
         [&](CnsCardAPI& a) { a.ExternalAuthenticate(b, 300, nullptr); }},
        {"ExternalAuthenticateAndGetTicket null length", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.ExternalAuthenticateAndGetTicket(b, 8, b, nullptr, nullptr); }},
        {"VerifyBioTicket null", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.VerifyBioTicket(ApiKit::RoleFID(24), nullptr, 20); }},
        {"VerifyBioTicket too long", CKR_DATA_LEN_RANGE,
         [&](CnsCardAPI& a) { a.VerifyBioTicket(ApiKit::RoleFID(24), b, 300); }},
        {"GetBiometricKeyPublicData null length", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.GetBiometricKeyPublicData(1, b, nullptr); }},
        {"GetFinger null", CKR_ARGUMENTS_BAD, [&](CnsCardAPI& a) { a.GetFinger(nullptr); }},
        {"RemoveFingers null", CKR_ARGUMENTS_BAD, [&](CnsCardAPI& a) { a.RemoveFingers(nullptr); }},
        {"GetRandom null", CKR_ARGUMENTS_BAD, [&](CnsCardAPI& a) { a.GetRandom(10, nullptr); }},
        {"GetRSAModulus null length", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.GetRSAModulus(key, b, nullptr); }},
        {"GetRSAPubExp null buffer", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.GetRSAPubExp(key, nullptr, &ul); }},
        {"GetRSAModulus of a file", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.GetRSAModulus(ef, b, &ul); }},
        {"GetRSAModulusAndPubExp null exponent length", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.GetRSAModulusAndPubExp(key, b, &ul, b, nullptr); }},
        {"GetSymmetricKeyLen of a file", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.GetSymmetricKeyLen(ef); }},
        {"CreateDESKey null", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.CreateDESKey(key, nullptr, 16, false); }},
        {"CreateDESKey 9 bytes", CKR_KEY_SIZE_RANGE,
         [&](CnsCardAPI& a) { a.CreateDESKey(key, b, 9, false); }},
        {"CreateAESKey 33 bytes", CKR_KEY_SIZE_RANGE,
         [&](CnsCardAPI& a) { a.CreateAESKey(key, b, 33, false); }},
        {"CreatePublicRSAKey null modulus", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.CreatePublicRSAKey(key, nullptr, 128, b, 3, nullptr); }},
        {"CreatePublicRSAKey 513-byte modulus", CKR_DATA_LEN_RANGE,
         [&](CnsCardAPI& a) { a.CreatePublicRSAKey(key, b, 513, b, 3, nullptr); }},
        {"CreatePublicRSAKey no exponent", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.CreatePublicRSAKey(key, b, 128, b, 0, nullptr); }},
        {"CreatePrivateRSAKey2 null exponent", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) {
             a.CreatePrivateRSAKey2(key, b, 128, b, 3, nullptr, 128, nullptr, 0, nullptr, false,
                                    nullptr, 0);
         }},
        {"CreatePrivateCRTRSAKey odd primes", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) {
             a.CreatePrivateCRTRSAKey(key, b, 3, b, 128, b, 127, b, 190, nullptr, 0, nullptr,
                                      false);
         }},
        {"CreatePrivateCRTRSAKey short CRT parts", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) {
             a.CreatePrivateCRTRSAKey(key, b, 3, b, 128, b, 128, b, 100, nullptr, 0, nullptr,
                                      false);
         }},
        {"GenerateRSAKeyPair odd size", CKR_KEY_SIZE_RANGE,
         [&](CnsCardAPI& a) {
             a.GenerateRSAKeyPair(key, key, 100, nullptr, 0, nullptr, 0, nullptr, nullptr);
         }},
        {"GenerateRSAKeyPair too large", CKR_KEY_SIZE_RANGE,
         [&](CnsCardAPI& a) {
             a.GenerateRSAKeyPair(key, key, 1024, nullptr, 0, nullptr, 0, nullptr, nullptr);
         }},
        {"GenerateRSAKeyPair null exponent", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) {
             a.GenerateRSAKeyPair(key, key, 128, nullptr, 3, nullptr, 0, nullptr, nullptr);
         }},
        {"GenerateRSAKeyPair long exponent", CKR_DATA_LEN_RANGE,
         [&](CnsCardAPI& a) {
             a.GenerateRSAKeyPair(key, key, 128, b, 17, nullptr, 0, nullptr, nullptr);
         }},
        {"CreateHPKC null id", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.CreateHPKC(ef, 0, nullptr, 3, b, 3, b, 128, b, 3, ac, true); }},
        {"CreateHPKC long label", CKR_DATA_LEN_RANGE,
         [&](CnsCardAPI& a) { a.CreateHPKC(ef, 0, b, 3, b, 300, b, 128, b, 3, ac, true); }},
        {"UpdateHPKCAtomically null modulus", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) {
             a.UpdateHPKCAtomically(ef, 0, b, 3, b, 3, nullptr, 128, b, 3, nullptr, true);
         }},
        {"GetSerialNumber null length", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.GetSerialNumber(b, nullptr); }},
        {"GetSerialNumber null buffer", CKR_ARGUMENTS_BAD,
         [&](CnsCardAPI& a) { a.GetSerialNumber(nullptr, &ui); }},
    };
    ApiKit k;
    for (const Refusal& r : rows) {
        SCOPED_TRACE(r.what);
        k.take();
        EXPECT_EQ(r.want, Rv([&] { r.call(*k.api); }));
        EXPECT_TRUE(k.take().empty());
        EXPECT_EQ(k.api->SecureMessagingDepth(), 0);
    }
    EXPECT_EQ(nullptr, k.api->GetFIDOfKeyObject(nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([] { CnsCardAPI api(nullptr); }));
}

// The commands that end a session on the card.
// The session-key commands without a cryptogram (the ends of sessions).
size_t SessionEnds(const std::vector<CardSim::LoggedCommand>& log)
{
    size_t n = 0;
    for (const auto& c : log)
        n += c.plain.size() >= 4 && c.plain.size() <= 8 && c.plain[1] == 0x2A && c.plain[2] == 0xB8 &&
             c.plain[3] == 0x86;
    return n;
}

TEST(SecureMessagingScope, BalancedOnEveryWayOut)
{
    ApiKit k;
    const std::string wrong = "00000", right = CardSim::DemoCard::UserPinValue;
    const struct {
        const char* what;
        std::function<void(CnsCardAPI&)> body;
        CK_RV want;
    } rows[] = {
        {"normal end",
         [&](CnsCardAPI& a) { a.VerifyPIN(ApiKit::UserPin(), U(right), right.size()); }, CKR_OK},
        {"card refusal",
         [&](CnsCardAPI& a) { a.VerifyPIN(ApiKit::UserPin(), U(wrong), wrong.size()); },
         CKR_PIN_INCORRECT},
        {"argument refusal", [&](CnsCardAPI& a) { a.VerifyPIN(ApiKit::UserPin(), nullptr, 4); },
         CKR_ARGUMENTS_BAD},
        {"nested",
         [&](CnsCardAPI& a) {
             IBaseCardAPI::CSecureMessaging inner(a);
             EXPECT_EQ(a.SecureMessagingDepth(), 2);
             a.VerifyPIN(ApiKit::UserPin(), U(right), right.size());
         },
         CKR_OK},
        {"nested, thrown inside",
         [&](CnsCardAPI& a) {
             IBaseCardAPI::CSecureMessaging inner(a);
             a.VerifyPIN(ApiKit::UserPin(), U(wrong), wrong.size());
         },
         CKR_PIN_INCORRECT},
        {"a session inside an operation",
         [&](CnsCardAPI& a) {
             unsigned char t[24];
             unsigned long n = sizeof t;
             a.SecureVerifyPINAndGetTicket(ApiKit::UserPin(), U(wrong), wrong.size(), t, &n);
         },
         CKR_PIN_INCORRECT},
        {"the card pulled inside",
         [&](CnsCardAPI& a) {
             k.card.injectFault(CardSim::Fault::dropConnection());
             a.VerifyPIN(ApiKit::UserPin(), U(right), right.size());
         },
         CKR_DEVICE_ERROR},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        k.connect();
        k.take();
        const CK_RV rv = Rv([&] {
            IBaseCardAPI::CSecureMessaging session(*k.api);
            EXPECT_EQ(k.api->SecureMessagingDepth() > 0, true);
            r.body(*k.api);
        });
        EXPECT_EQ(rv, r.want);
        EXPECT_EQ(k.api->SecureMessagingDepth(), 0);
        const auto log = k.take();
        EXPECT_EQ(SessionEnds(log), std::string(r.what) == "the card pulled inside" ? 0u : 1u);
        // Inside the session the PIN went wrapped; the end of it in plain.
        for (const auto& c : log) {
            if (c.plain.size() > 1 && c.plain[1] == 0x20) {
                EXPECT_TRUE(c.secureMessaging);
            }
        }
    }
    // A session left open is closed with the card API.
    k.connect();
    k.take();
    k.api->StartSecureMessaging();
    k.api.reset();
    EXPECT_EQ(SessionEnds(k.take()), 1u);
    // An end without a start does nothing.
    k.connect();
    k.take();
    k.api->EndSecureMessaging();
    EXPECT_TRUE(k.take().empty());
}

}  // namespace
}  // namespace CardApiTest
