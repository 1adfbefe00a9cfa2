// Every operation refuses arguments that cannot be right (null buffers,
// lengths the card cannot take, identifiers of the wrong kind) before it
// sends anything; the status-word table at the edges the card never shows
// through the card API (failed exchanges, the end of the 63Cx range, the
// catch-all row) and the class a file that already exists is thrown as.
#include "tests/support/CardKit.h"

#include <functional>

#include "cardapi/ICardAPI.h"
#include "cardapi/StatusTable.h"

using namespace TestSupport;
using CardSim::Bytes;

namespace {

// Path to the private DF under the token DF; the EF and key identifiers in the refusal rows are
// built on it.
const CnsLayout::Path kPrivate{CnsLayout::kTokenDF, CnsLayout::kPrivateDF};

// One table row: the code the call must give, the call's own text for the trace, and the call
// itself run against the card API.
struct Refusal {
    CK_RV want;
    const char* what;
    std::function<void(CnsCardAPI&)> call;
};

// A row named by the call it makes.
#define R(want, call) {want, #call, [&](CnsCardAPI& a) { a.call; }}

// One card kit serves every row, since each row must send nothing that could change the card for
// the next; the log is drained before each call, so the later take() holds only what that call
// sent.
TEST(Refusals, NothingIsSentForArgumentsThatCannotBeRight)
{
    const FidInCNSPathDFFID ef(kPrivate, 0x0401);
    const BSOInCNSPathDFFID key(kPrivate, 0x21), pin = CardKit::UserPin();
    const CEFAccessCondition ac(CnsLayout::EFAccess(0));
    // The buffers are larger than any length a row passes (at most 513), and the counts start at a
    // non-zero 10, so each row breaks only the one argument it names.
    static unsigned char b[600] = {};
    static unsigned short us = 10;
    static unsigned int ui = 10;
    static unsigned long ul = 10;
    const Refusal rows[] = {
        R(CKR_ARGUMENTS_BAD, ReadBinary(ef, 0, nullptr, b)),
        R(CKR_ARGUMENTS_BAD, ReadBinary(ef, 0, &us, nullptr)),
        R(CKR_ARGUMENTS_BAD, UpdateBinary(ef, 0, 5, nullptr, false)),
        R(CKR_DATA_LEN_RANGE, UpdateBinary(ef, 0x7FF0, 0x20, b, false)),
        R(CKR_ARGUMENTS_BAD, WriteBinary(ef, 0, 5, nullptr)),
        R(CKR_ARGUMENTS_BAD, UpdateBinaryAtomically(ef, 0, 5, nullptr)),
        R(CKR_DATA_LEN_RANGE, UpdateBinaryAtomically(ef, 0x7FFF, 2, b)),
        R(CKR_DATA_LEN_RANGE, CreateBinary(ef, 0x8000, ac)),
        R(CKR_ARGUMENTS_BAD, CreateBinary(key, 10, ac)),
        R(CKR_ARGUMENTS_BAD, CreateBinary(MFFID(), 10, ac)),
        R(CKR_ARGUMENTS_BAD, CreateCyclicRecord(ef, 60, 0, ac)),
        R(CKR_ARGUMENTS_BAD, AppendRecord(ef, 20, nullptr, false)),
        R(CKR_DATA_LEN_RANGE, AppendRecord(ef, 300, b, false)),
        R(CKR_ARGUMENTS_BAD, DeleteFile(MFFID())),
        R(CKR_ARGUMENTS_BAD, VerifyPIN(pin, nullptr, 5)),
        R(CKR_PIN_LEN_RANGE, VerifyPIN(pin, b, 17)),
        R(CKR_FUNCTION_FAILED, VerifyPIN(ShortFID(0x10), b, 5)),
        R(CKR_PIN_LEN_RANGE, SecureVerifyPIN(pin, b, 17)),
        R(CKR_PIN_LEN_RANGE, ChangePIN(pin, b, 0, false, nullptr, 0, nullptr, 0)),
        R(CKR_PIN_LEN_RANGE, ChangePIN(pin, b, 17, false, nullptr, 0, nullptr, 0)),
        R(CKR_ARGUMENTS_BAD, VerifyPINAndGetTicket(pin, b, 5, b, nullptr)),
        R(CKR_ARGUMENTS_BAD, SecureVerifyPINAndGetTicket(pin, b, 5, nullptr, &ul)),
        R(CKR_ARGUMENTS_BAD, GetUserPINRemainingAttempts(nullptr, 2)),
        R(CKR_ARGUMENTS_BAD, GetUserPINRemainingAttempts(b, 0)),
        R(CKR_ARGUMENTS_BAD, GetSOPINRemainingAttempts(nullptr, 1, false)),
        R(CKR_ARGUMENTS_BAD, ExternalAuthenticate(nullptr, 8, nullptr)),
        R(CKR_DATA_LEN_RANGE, ExternalAuthenticate(b, 300, nullptr)),
        R(CKR_ARGUMENTS_BAD, ExternalAuthenticateAndGetTicket(b, 8, b, nullptr, nullptr)),
        R(CKR_ARGUMENTS_BAD, VerifyBioTicket(CardKit::RolePin(24), nullptr, 20)),
        R(CKR_DATA_LEN_RANGE, VerifyBioTicket(CardKit::RolePin(24), b, 300)),
        R(CKR_ARGUMENTS_BAD, GetBiometricKeyPublicData(1, b, nullptr)),
        R(CKR_ARGUMENTS_BAD, GetFinger(nullptr)),
        R(CKR_ARGUMENTS_BAD, RemoveFingers(nullptr)),
        R(CKR_ARGUMENTS_BAD, GetRandom(10, nullptr)),
        R(CKR_ARGUMENTS_BAD, GetRSAModulus(key, b, nullptr)),
        R(CKR_ARGUMENTS_BAD, GetRSAPubExp(key, nullptr, &ul)),
        R(CKR_ARGUMENTS_BAD, GetRSAModulus(ef, b, &ul)),
        R(CKR_ARGUMENTS_BAD, GetRSAModulusAndPubExp(key, b, &ul, b, nullptr)),
        R(CKR_ARGUMENTS_BAD, GetSymmetricKeyLen(ef)),
        R(CKR_ARGUMENTS_BAD, CreateDESKey(key, nullptr, 16, false)),
        R(CKR_KEY_SIZE_RANGE, CreateDESKey(key, b, 9, false)),
        R(CKR_KEY_SIZE_RANGE, CreateAESKey(key, b, 33, false)),
        R(CKR_ARGUMENTS_BAD, CreatePublicRSAKey(key, nullptr, 128, b, 3, nullptr)),
        R(CKR_DATA_LEN_RANGE, CreatePublicRSAKey(key, b, 513, b, 3, nullptr)),
        R(CKR_ARGUMENTS_BAD, CreatePublicRSAKey(key, b, 128, b, 0, nullptr)),
        R(CKR_ARGUMENTS_BAD,
          CreatePrivateRSAKey2(key, b, 128, b, 3, nullptr, 128, nullptr, 0, nullptr, false, nullptr, 0)),
        R(CKR_ARGUMENTS_BAD, CreatePrivateCRTRSAKey(key, b, 3, b, 128, b, 127, b, 190, nullptr, 0, nullptr, false)),
        R(CKR_ARGUMENTS_BAD, CreatePrivateCRTRSAKey(key, b, 3, b, 128, b, 128, b, 100, nullptr, 0, nullptr, false)),
        R(CKR_KEY_SIZE_RANGE, GenerateRSAKeyPair(key, key, 100, nullptr, 0, nullptr, 0, nullptr, nullptr)),
        R(CKR_KEY_SIZE_RANGE, GenerateRSAKeyPair(key, key, 1024, nullptr, 0, nullptr, 0, nullptr, nullptr)),
        R(CKR_ARGUMENTS_BAD, GenerateRSAKeyPair(key, key, 128, nullptr, 3, nullptr, 0, nullptr, nullptr)),
        R(CKR_DATA_LEN_RANGE, GenerateRSAKeyPair(key, key, 128, b, 17, nullptr, 0, nullptr, nullptr)),
        R(CKR_ARGUMENTS_BAD, CreateHPKC(ef, 0, nullptr, 3, b, 3, b, 128, b, 3, ac, true)),
        R(CKR_DATA_LEN_RANGE, CreateHPKC(ef, 0, b, 3, b, 300, b, 128, b, 3, ac, true)),
        R(CKR_ARGUMENTS_BAD, UpdateHPKCAtomically(ef, 0, b, 3, b, 3, nullptr, 128, b, 3, nullptr, true)),
        R(CKR_ARGUMENTS_BAD, GetSerialNumber(b, nullptr)),
        R(CKR_ARGUMENTS_BAD, GetSerialNumber(nullptr, &ui)),
    };
    // Demo content gives the rows real PINs, keys and files to name, so a refusal cannot come from
    // a missing object.
    CardKit k(DemoContent);
    for (const Refusal& r : rows) {
        SCOPED_TRACE(r.what);
        k.take();
        EXPECT_EQ(r.want, Rv([&] { r.call(k.api()); }));
        // An empty log is the proof that the refusal came before any command reached the card.
        EXPECT_TRUE(k.take().empty());
        // A refused call must not leave a secure-messaging session open behind it.
        EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
    }
    // A null key object gives a null identifier rather than a code.
    EXPECT_EQ(nullptr, k.api().GetFIDOfKeyObject(nullptr));
    // A card API over a null talker is refused when it is built.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([] { CnsCardAPI api(nullptr); }));
}
#undef R

// A non-zero rc marks a failed exchange, which is a device error even when the status word reads
// 9000; among the 63Cx try counters, 63CF is still a wrong PIN but 63D0 is past the range and
// falls to the general failure.
TEST(StatusTable, MapsReturnCodesAndStatusWords)
{
    // The over pointer selects which row set Check consults: the common rows or the
    // PIN-verification rows.
    const CardStatus::Rows common = CardStatus::Common(), verify = CardStatus::VerifyPin();
    const struct {
        const char* what;
        const CardStatus::Rows* over;
        int rc;
        uint16_t sw;
        CK_RV want;
    } rows[] = {
        {"failed exchange hides a 9000", &common, 18, 0x9000, CKR_DEVICE_ERROR},
        {"failed verification exchange", &verify, 9, 0x9000, CKR_DEVICE_ERROR},
        {"memory full", &common, 0, 0x6502, CKR_DEVICE_MEMORY},
        {"no status word at all", &common, 0, 0x0000, CKR_DEVICE_ERROR},
        {"last try counter", &verify, 0, 0x63CF, CKR_PIN_INCORRECT},
        {"past the try counters", &verify, 0, 0x63D0, CKR_FUNCTION_FAILED},
        {"verification refused otherwise", &verify, 0, 0x6982, CKR_FUNCTION_FAILED},
    };
    // SCOPED_TRACE puts the row's text on any failure, since all rows share one loop.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.want, Rv([&] { CardStatus::Check(r.rc, r.sw, r.over); }));
    }
    // 0x1234 matches no row, so Find returns the catch-all, whose sw field is 0x0000.
    EXPECT_EQ(CardStatus::Find(0x1234).sw, 0x0000);  // every table ends in a catch-all
    EXPECT_STREQ(CardStatus::Find(0x6502).text, "card memory exhausted");
}

// A file or key the card already holds is a device error to every caller,
// and of its own class to a caller that can clear the way.
TEST(StatusTable, ExistingObjectIsADeviceErrorOfItsOwnClass)
{
    const CardStatus::Rows common = CardStatus::Common();
    // The same status word must be caught both as the existing-object class and as a device error,
    // so a caller that catches only device errors still handles it.
    EXPECT_THROW(CardStatus::Check(0, 0x6A89, &common), ckeCardObjectExists);
    EXPECT_THROW(CardStatus::Check(0, 0x6A89, &common), ckeDeviceError);
    // 6A82 must reach only the device-error handler; the derived class is caught first, because a
    // base-class handler placed ahead of it would take both.
    bool ownClass = false;
    try {
        CardStatus::Check(0, 0x6A82, &common);
    } catch (const ckeCardObjectExists&) {
        ownClass = true;
    } catch (const ckeDeviceError&) {
    }
    EXPECT_FALSE(ownClass);
}

}  // namespace
