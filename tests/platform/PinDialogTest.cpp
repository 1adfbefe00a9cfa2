#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "platform/PinDialog.h"
#include "platform/TestHooks.h"
#include "platform/ckExcept.h"
#include "tests/support/CodeOf.h"

namespace {

// The glue pointed at the stand-in library, and the library's own controls.
class DialogLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        qor_test::SetPinDialogLibraryPath(QOR_TEST_PINDIALOG_PATH);
        m_handle = dlopen(QOR_TEST_PINDIALOG_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
        m_script = reinterpret_cast<void (*)(int, int, uint32_t)>(dlsym(m_handle, "qorTestScript"));
        m_lastVerify = reinterpret_cast<const unsigned char* (*)()>(dlsym(m_handle, "qorTestLastVerify"));
        m_fingerByte = reinterpret_cast<unsigned char (*)()>(dlsym(m_handle, "qorTestFingerByte"));
        ASSERT_TRUE(m_script && m_lastVerify && m_fingerByte);
        m_script(0, 0, 0);
    }
    void TearDown() override
    {
        qor_test::SetPinDialogLibraryPath(nullptr);
        if (m_handle != nullptr)
            dlclose(m_handle);
    }
    uint64_t Seen(size_t offset, size_t width)
    {
        uint64_t v = 0;
        std::memcpy(&v, m_lastVerify() + offset, width);
        return v;
    }

    void* m_handle = nullptr;
    void (*m_script)(int, int, uint32_t) = nullptr;
    const unsigned char* (*m_lastVerify)() = nullptr;
    unsigned char (*m_fingerByte)() = nullptr;
};

TEST_F(DialogLibrary, LoginRecordCrossesIntact)
{
    qorVerifyData data;
    std::memcpy(data.tokenLabel, "CNS token label                 ", 32);
    std::strcpy(data.readerName, "Reader 00 00");
    data.cardContext = 0x0102030405060708L;
    data.fingerData[3][0] = 0xC3;
    EXPECT_EQ(qorLogin(data), 1);
    // The library reads the record by byte offsets; the offsets themselves
    // are pinned where the record is declared.
    const unsigned char* seen = m_lastVerify();
    EXPECT_EQ(std::memcmp(seen + 72, "CNS token label", 15), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(seen + 448), "Reader 00 00");
    EXPECT_EQ(Seen(2624, 8), 0x0102030405060708u);
    EXPECT_EQ(m_fingerByte(), 0xC3) << "the fingerprint table is reachable";

    EXPECT_EQ(data.pinLen, 4u);
    EXPECT_EQ(std::memcmp(data.pin, "4321", 4), 0);
    EXPECT_EQ(data.defaultFinger, 7);
    EXPECT_EQ(data.bioStatusWord, 0x9000);
    EXPECT_EQ(data.encPinTicketLen, 32u);
    EXPECT_EQ(std::memcmp(data.encPinTicket, data.tokenLabel, 32), 0);
    EXPECT_EQ(data.fingerData[9][9999], 0x5A);

    EXPECT_EQ(qorLoginCleanup(data), 2);
    EXPECT_EQ(data.pinLen, 0u);
    EXPECT_EQ(qorVerifyError(), 12);
    EXPECT_EQ(qorVerifyFailedError(), 0) << "an entry the library lacks answers 0";
    qorInitPINData init;
    EXPECT_EQ(qorInitPIN(init), 0);
}

TEST_F(DialogLibrary, ResultCodesBecomeExceptions)
{
    // Result 2 is the preset left as it was; the status word counts only when verified.
    const struct { int result; int verified; uint32_t sw; CK_RV expected; } cases[] = {
        {0, 0, 0, CKR_OK}, {3, 0, 0, CKR_OK}, {1, 0, 0, CKR_FUNCTION_CANCELED}, {4, 0, 0, CKR_DEVICE_REMOVED},
        {2, 0, 0, CKR_FUNCTION_FAILED}, {5, 0, 0x63C0, CKR_FUNCTION_FAILED}, {5, 1, 0x63C0, CKR_PIN_LOCKED},
        {5, 1, 0x6300, CKR_PIN_INCORRECT}, {5, 1, 0x63C1, CKR_PIN_INCORRECT}, {5, 1, 0x63CF, CKR_PIN_INCORRECT},
        {5, 1, 0x63D0, CKR_FUNCTION_FAILED}, {5, 1, 0x9000, CKR_FUNCTION_FAILED}, {2, 1, 0x6300, CKR_PIN_INCORRECT},
        {-1, 1, 0x6983, CKR_FUNCTION_FAILED}, {1, 1, 0x63C0, CKR_FUNCTION_CANCELED}};
    for (const auto& c : cases) {
        for (int variant = 0; variant < 2; ++variant) {
            m_script(c.result, c.verified, c.sw);
            qorVerifyData data;
            const CK_RV got =
                TestSupport::CodeOf([&] { (variant == 0 ? LoginDialog : LoginDialog2)(CKU_USER, nullptr, 0, data); });
            EXPECT_EQ(got, c.expected) << "result " << c.result << " verified " << c.verified
                                       << " sw " << std::hex << c.sw << " variant " << variant;
            EXPECT_EQ(Seen(208, 4), 2u) << "result preset to 2 before the dialog";
        }
    }
}

TEST(PinDialogMissing, EveryEntryAnswersZeroAndTheLoginDialogFails)
{
    qor_test::SetPinDialogLibraryPath("/nonexistent-dir/libQorPinDialog.so");
    qorVerifyData verify;
    qorInitPINData init;
    EXPECT_EQ(qorLogin(verify) + qorLoginCleanup(verify) + qorInitPIN(init) + qorInitCleanup(init) + qorSetPIN(init) +
                  qorSetPinError() + qorVerifyError() + qorVerifyFailedError(), 0);

    // No dialog and no PIN: nothing was collected.
    EXPECT_THROW(LoginDialog(CKU_USER, nullptr, 0, verify), ckeFunctionFailed);
    EXPECT_EQ(verify.result, 2);
    CK_UTF8CHAR pin[] = {'1'};
    EXPECT_NO_THROW(LoginDialog(CKU_USER, pin, 1, verify));
    EXPECT_NO_THROW(LoginCleanup(CKU_USER, nullptr, 0, verify));
    qor_test::SetPinDialogLibraryPath(nullptr);
}

// The login record's wipe on destruction: LoginRecordTickets.RecordWipesItsSecretsWhenItGoes.
TEST(PinDialogRecords, ConstructionZeroesAndDestructionWipesThePin)
{
    alignas(qorVerifyData) unsigned char storage[sizeof(qorVerifyData)];
    std::memset(storage, 0xA5, sizeof storage);
    qorVerifyData* data = new (storage) qorVerifyData();
    for (size_t i = sizeof(void*); i < sizeof storage; ++i)
        ASSERT_EQ(storage[i], 0) << "offset " << i;
    for (int f = 0; f < kQorFingerCount; ++f)
        ASSERT_EQ(data->fingerData[f][kQorFingerDataSize - 1], 0);
    data->~qorVerifyData();

    alignas(qorInitPINData) unsigned char initStorage[sizeof(qorInitPINData)];
    qorInitPINData* held = new (initStorage) qorInitPINData();
    std::memcpy(held->newPin, "1111", 4);
    std::memcpy(held->oldPin, "2222", 4);
    held->~qorInitPINData();
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(initStorage[i], 0);
        EXPECT_EQ(initStorage[72 + i], 0);
    }
}

}  // namespace
