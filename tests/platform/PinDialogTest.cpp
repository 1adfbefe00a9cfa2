// The PIN-dialog glue with the tests' dialog library behind it, loaded by path as the real one is.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "platform/PinDialog.h"
#include "platform/TestHooks.h"
#include "tests/support/CodeOf.h"
#include "tests/support/pindialog/DialogLibrary.h"

namespace {

// Values the stub dialog writes back into the record it is handed; the result test sets them
// afresh for each case.
struct Answer { int result; int verified; uint32_t sw; };
Answer g_answer;
// The record's result field as the stub found it on entry, so a test can check what LoginDialog
// preset before the dialog ran.
int g_resultSeen = 0;
// The fields the stub read from the record, joined with '|', so one string comparison proves they
// all crossed.
std::string g_seen;

// Stands in for the dialog's login entry: it notes what arrived, writes back the chosen answer,
// the PIN "4321" and one byte at fingerData[9][9999], and returns 1, which the intact-record test
// expects qorLogin to pass back.
int AnswerLogin(void* p)
{
    qorVerifyData& r = *static_cast<qorVerifyData*>(p);
    g_resultSeen = r.result;
    // Only the first 15 label bytes are taken, which drops the space padding of the 32-byte label;
    // the card context is printed in decimal.
    g_seen = std::string(reinterpret_cast<const char*>(r.tokenLabel), 15) + "|" + r.readerName + "|" +
             std::to_string(r.cardContext) + "|" + std::to_string(r.fingerData[3][0]);
    r.result = g_answer.result, r.dialogVerified = g_answer.verified, r.dialogStatusWord = g_answer.sw;
    std::memcpy(r.pin, "4321", 4);
    r.pinLen = 4, r.fingerData[9][9999] = 0x5A;
    return 1;
}

class DialogLibrary : public ::testing::Test {
protected:
    // Each test starts with AnswerLogin installed in the test dialog library, so qorLogin reaches
    // it through the library loaded by path.
    void SetUp() override { m_library.Set(&AnswerLogin); }
    TestSupport::DialogLibrary m_library;
};

// The record crosses intact both ways, the fingerprint table included; every entry reaches its own.
TEST_F(DialogLibrary, LoginRecordCrossesIntact)
{
    qorVerifyData data;
    std::memcpy(data.tokenLabel, "CNS token label                 ", 32);
    std::strcpy(data.readerName, "Reader 00 00");
    // The card context 0x0102030405060708 prints as 72623859790382856 in decimal, and 0xC3 as 195,
    // which gives the expected g_seen string.
    data.cardContext = 0x0102030405060708L, data.fingerData[3][0] = 0xC3;
    EXPECT_EQ(qorLogin(data), 1);
    EXPECT_EQ(g_seen, "CNS token label|Reader 00 00|72623859790382856|195");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.pin), data.pinLen), "4321");
    // A write deep in the fingerprint table by the stub must be visible here, so the whole table
    // travels back, not just its head.
    EXPECT_EQ(data.fingerData[9][9999], 0x5A);
    qorInitPINData init;
    // The stub library's other seven entries each answer 0, so any nonzero sum means an entry
    // reached the wrong function.
    const int others = qorLoginCleanup(data) + qorInitPIN(init) + qorInitCleanup(init) + qorSetPIN(init) +
                       qorSetPinError() + qorVerifyError() + qorVerifyFailedError();
    EXPECT_EQ(others, 0);
    // Each named counter belongs to one entry; a count of exactly 1 shows every call reached its
    // own entry, login included, once.
    for (const char* calls : {"qorTestLogins", "qorTestCleanups", "qorTestInits", "qorTestInitCleanups", "qorTestSets",
                              "qorTestSetPinErrors", "qorTestVerifyErrors", "qorTestVerifyFailedErrors"})
        EXPECT_EQ(m_library.Count(calls), 1) << calls;
}

TEST_F(DialogLibrary, ResultCodesBecomeExceptions)
{
    // Result 2 is the preset left as it was; the status word counts only when verified.
    const struct { int result; int verified; uint32_t sw; CK_RV expected; } cases[] = {{0, 0, 0, CKR_OK},
        {3, 0, 0, CKR_OK}, {1, 0, 0, CKR_FUNCTION_CANCELED}, {4, 0, 0, CKR_DEVICE_REMOVED},
        {2, 0, 0, CKR_FUNCTION_FAILED}, {5, 0, 0x63C0, CKR_FUNCTION_FAILED}, {5, 1, 0x63C0, CKR_PIN_LOCKED},
        {5, 1, 0x6300, CKR_PIN_INCORRECT}, {5, 1, 0x63C1, CKR_PIN_INCORRECT}, {5, 1, 0x63CF, CKR_PIN_INCORRECT},
        {5, 1, 0x63D0, CKR_FUNCTION_FAILED}, {5, 1, 0x9000, CKR_FUNCTION_FAILED}, {2, 1, 0x6300, CKR_PIN_INCORRECT},
        {-1, 1, 0x6983, CKR_FUNCTION_FAILED}, {1, 1, 0x63C0, CKR_FUNCTION_CANCELED}};
    // Both dialog forms must map the same result, verified flag and status word to the same code.
    for (const auto& c : cases) {
        for (auto dialog : {LoginDialog, LoginDialog2}) {
            g_answer = {c.result, c.verified, c.sw};
            qorVerifyData data;
            // Rows expecting CKR_OK are results 0 and 3; with verified set, 0x63C0 maps to a
            // locked PIN, while 0x6300 and 0x63C1 to 0x63CF map to an incorrect PIN.
            EXPECT_EQ(TestSupport::CodeOf([&] { dialog(CKU_USER, nullptr, 0, data); }), c.expected)
                << "result " << c.result << " verified " << c.verified << " sw " << std::hex << c.sw
                << (dialog == LoginDialog ? "" : " second form");
            // The stub saw 2 on entry in every case, so LoginDialog writes 2 into the record
            // before the dialog is shown.
            EXPECT_EQ(g_resultSeen, 2) << "result preset to 2 before the dialog";
        }
    }
}

TEST(PinDialogMissing, EveryEntryAnswersZeroAndTheLoginDialogFails)
{
    // A path that cannot load leaves every entry to answer 0 instead of calling into a library.
    qor_test::SetPinDialogLibraryPath("/nonexistent-dir/libQorPinDialog.so");
    qorVerifyData verify;
    qorInitPINData init;
    EXPECT_EQ(qorLogin(verify) + qorLoginCleanup(verify) + qorInitPIN(init) + qorInitCleanup(init) + qorSetPIN(init) +
                  qorSetPinError() + qorVerifyError() + qorVerifyFailedError(), 0);
    // No dialog and no PIN: nothing was collected.
    EXPECT_THROW(LoginDialog(CKU_USER, nullptr, 0, verify), ckeFunctionFailed);
    // The result keeps its preset 2, since no dialog ran to change it.
    EXPECT_EQ(verify.result, 2);
    CK_UTF8CHAR pin[] = {'1'};
    // With a PIN handed in, no dialog is needed, so the missing library does not matter.
    EXPECT_NO_THROW(LoginDialog(CKU_USER, pin, 1, verify));
    EXPECT_NO_THROW(LoginCleanup(CKU_USER, nullptr, 0, verify));
    // A null path puts back the default library for the tests that follow.
    qor_test::SetPinDialogLibraryPath(nullptr);
}

// The login record's wipe is LoginRecordTickets.RecordWipesItsSecretsWhenItGoes.
TEST(PinDialogRecords, ConstructionZeroesAndDestructionWipesThePin)
{
    // Filling with 0xA5 first makes any byte the constructor leaves alone stand out.
    alignas(qorVerifyData) unsigned char storage[sizeof(qorVerifyData)];
    std::memset(storage, 0xA5, sizeof storage);
    qorVerifyData* data = new (storage) qorVerifyData();
    // Every byte from sizeof(void*) to the end must be zero after construction; the first
    // sizeof(void*) bytes are not checked.
    for (size_t i = sizeof(void*); i < sizeof storage; ++i) ASSERT_EQ(storage[i], 0) << "offset " << i;
    // The last byte of each fingerprint row is checked through the object, so the whole table is
    // zeroed, not only its start.
    for (int f = 0; f < kQorFingerCount; ++f) ASSERT_EQ(data->fingerData[f][kQorFingerDataSize - 1], 0);
    data->~qorVerifyData();
    alignas(qorInitPINData) unsigned char initStorage[sizeof(qorInitPINData)];
    qorInitPINData* held = new (initStorage) qorInitPINData();
    std::memcpy(held->newPin, "1111", 4), std::memcpy(held->oldPin, "2222", 4);
    held->~qorInitPINData();
    // The storage outlives the destructor, so the bytes left behind by the wipe can still be read
    // here: both PINs must be all zero.
    for (const unsigned char* pin : {held->newPin, held->oldPin})
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pin), 4), std::string(4, '\0'));
}

}  // namespace
