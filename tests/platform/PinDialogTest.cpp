#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/PinDialog.h"
#include "platform/TestHooks.h"
#include "platform/ckExcept.h"

namespace {

// Entry numbers of the stand-in library's call counters.
enum { kLogin, kLoginCleanup, kInitPin, kInitCleanup, kSetPin, kSetPinError, kVerifyError };

template <class T>
T Raw(const unsigned char* record, size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// The glue pointed at the stand-in library, and the library's own controls.
class DialogLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        qor_test::SetPinDialogLibraryPath(QOR_TEST_PINDIALOG_PATH);
        m_handle = dlopen(QOR_TEST_PINDIALOG_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
        m_reset = reinterpret_cast<void (*)()>(dlsym(m_handle, "qorTestReset"));
        m_script = reinterpret_cast<void (*)(int, int, uint32_t)>(dlsym(m_handle, "qorTestScript"));
        m_calls = reinterpret_cast<int (*)(int)>(dlsym(m_handle, "qorTestCalls"));
        m_lastVerify = reinterpret_cast<const unsigned char* (*)()>(dlsym(m_handle, "qorTestLastVerify"));
        m_lastInit = reinterpret_cast<const unsigned char* (*)()>(dlsym(m_handle, "qorTestLastInit"));
        m_fingerByte = reinterpret_cast<unsigned char (*)()>(dlsym(m_handle, "qorTestFingerByte"));
        ASSERT_TRUE(m_reset && m_script && m_calls && m_lastVerify && m_lastInit && m_fingerByte);
        m_reset();
    }
    void TearDown() override
    {
        qor_test::SetPinDialogLibraryPath(nullptr);
        if (m_handle != nullptr)
            dlclose(m_handle);
    }

    void* m_handle = nullptr;
    void (*m_reset)() = nullptr;
    void (*m_script)(int, int, uint32_t) = nullptr;
    int (*m_calls)(int) = nullptr;
    const unsigned char* (*m_lastVerify)() = nullptr;
    const unsigned char* (*m_lastInit)() = nullptr;
    unsigned char (*m_fingerByte)() = nullptr;
};

TEST_F(DialogLibrary, LoginRecordCrossesIntact)
{
    qorVerifyData data;
    std::memcpy(data.tokenLabel, "CNS token label                 ", 32);
    data.tokenLabelLen = 32;
    data.slotId = 0x1234;
    data.verificationType = 4;
    std::strcpy(data.readerName, "Reader 00 00");
    data.rsaModulusLen = 1024;
    data.rsaPubExpLen = 8;
    data.cardHandle = 0x7766554433221100L;
    data.cardContext = 0x0102030405060708L;
    data.dsFlag = 1;
    data.pinKind = 3;
    data.fingerData[3][0] = 0xC3;
    m_script(0, 0, 0);

    EXPECT_EQ(qorLogin(data), 1);

    const unsigned char* seen = m_lastVerify();
    EXPECT_EQ(std::memcmp(seen + 72, "CNS token label", 15), 0);
    EXPECT_EQ(Raw<uint64_t>(seen, 192), 32u);
    EXPECT_EQ(Raw<uint32_t>(seen, 200), 4u);
    EXPECT_EQ(Raw<uint32_t>(seen, 212), 0x1234u);
    EXPECT_STREQ(reinterpret_cast<const char*>(seen + 448), "Reader 00 00");
    EXPECT_EQ(Raw<uint32_t>(seen, 2560), 1024u);
    EXPECT_EQ(Raw<uint32_t>(seen, 2572), 8u);
    EXPECT_EQ(Raw<int64_t>(seen, 2584), 0x7766554433221100L);
    EXPECT_EQ(Raw<int64_t>(seen, 2624), 0x0102030405060708L);
    EXPECT_EQ(seen[3686], 1);
    EXPECT_EQ(Raw<uint32_t>(seen, 3680), 3u);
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
}

TEST_F(DialogLibrary, InitAndChangeRecordsCrossIntact)
{
    qorInitPINData data;
    data.verificationType = 3;
    data.adminPinRequest = 1;
    data.changeRequest = 1;
    data.slotId = 9;
    data.imageQuality = 51;
    data.matcherParameter = 214748;
    data.fingers[6] = 1;
    data.maxFingers = 2;
    std::strcpy(data.readerName, "Reader 01");
    data.cardHandle = 0x55;
    data.rsaModulusLen = 1024;
    data.rsaPubExpLen = 8;
    data.cardContext = 0x66;
    std::memcpy(data.tokenLabel, "label", 5);
    data.tokenLabelLen = 32;
    data.cardType = 11;
    data.pinKind = 4;
    m_script(0, 0, 0);

    EXPECT_EQ(qorInitPIN(data), 3);
    const unsigned char* seen = m_lastInit();
    EXPECT_EQ(Raw<uint32_t>(seen, 144), 3u);
    EXPECT_EQ(seen[148], 1);
    EXPECT_EQ(seen[149], 1);
    EXPECT_EQ(Raw<uint32_t>(seen, 156), 9u);
    EXPECT_EQ(seen[160], 51);
    EXPECT_EQ(Raw<uint32_t>(seen, 164), 214748u);
    EXPECT_EQ(seen[168 + 6], 1);
    EXPECT_EQ(Raw<uint32_t>(seen, 180), 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(seen + 184), "Reader 01");
    EXPECT_EQ(Raw<int64_t>(seen, 256), 0x55);
    EXPECT_EQ(Raw<uint32_t>(seen, 2336), 1024u);
    EXPECT_EQ(Raw<uint32_t>(seen, 2348), 8u);
    EXPECT_EQ(Raw<int64_t>(seen, 2352), 0x66);
    EXPECT_EQ(std::memcmp(seen + 2368, "label", 5), 0);
    EXPECT_EQ(Raw<uint64_t>(seen, 2400), 32u);
    EXPECT_EQ(Raw<uint32_t>(seen, 2408), 11u);
    EXPECT_EQ(Raw<uint32_t>(seen, 4468), 4u);
    EXPECT_EQ(data.newPinLen, 6u);
    EXPECT_EQ(std::memcmp(data.newPin, "987654", 6), 0);
    EXPECT_EQ(data.fingers[2], 1);

    EXPECT_EQ(qorSetPIN(data), 7);
    EXPECT_EQ(data.dialogChanged, 1u);
    EXPECT_EQ(data.encTicket1Len, 20u);
    EXPECT_EQ(data.encTicket1[19], 0xE1);
    EXPECT_EQ(data.encTicket2Len, 20u);
    EXPECT_EQ(data.encTicket2[0], 0xE2);

    EXPECT_EQ(qorInitCleanup(data), 4);
    EXPECT_EQ(qorSetPinError(), 11);
    EXPECT_EQ(qorVerifyError(), 12);
    EXPECT_EQ(qorVerifyFailedError(), 0) << "an entry the library lacks answers 0";
    EXPECT_EQ(m_calls(kInitCleanup), 1);
}

TEST_F(DialogLibrary, ResultCodesBecomeExceptions)
{
    struct Case { int result; int verified; uint32_t sw; CK_RV expected; };
    const Case cases[] = {
        {0, 0, 0, CKR_OK},
        {3, 0, 0, CKR_OK},
        {1, 0, 0, CKR_FUNCTION_CANCELED},
        {4, 0, 0, CKR_DEVICE_REMOVED},
        {2, 0, 0, CKR_FUNCTION_FAILED},          // the preset left as it was
        {5, 0, 0x63C0, CKR_FUNCTION_FAILED},     // status word ignored when not verified
        {5, 1, 0x63C0, CKR_PIN_LOCKED},
        {5, 1, 0x6300, CKR_PIN_INCORRECT},
        {5, 1, 0x63C1, CKR_PIN_INCORRECT},
        {5, 1, 0x63CF, CKR_PIN_INCORRECT},
        {5, 1, 0x63D0, CKR_FUNCTION_FAILED},
        {5, 1, 0x9000, CKR_FUNCTION_FAILED},
        {2, 1, 0x6300, CKR_PIN_INCORRECT},
        {-1, 1, 0x6983, CKR_FUNCTION_FAILED},
        {1, 1, 0x63C0, CKR_FUNCTION_CANCELED},
    };
    for (const Case& c : cases) {
        for (int variant = 0; variant < 2; ++variant) {
            m_script(c.result, c.verified, c.sw);
            qorVerifyData data;
            CK_RV got = CKR_OK;
            try {
                if (variant == 0)
                    LoginDialog(CKU_USER, nullptr, 0, data);
                else
                    LoginDialog2(CKU_USER, nullptr, 0, data);
            } catch (const ckExcept& e) {
                got = e.code();
            }
            EXPECT_EQ(got, c.expected) << "result " << c.result << " verified " << c.verified
                                       << " sw " << std::hex << c.sw << " variant " << variant;
            EXPECT_EQ(Raw<int32_t>(m_lastVerify(), 208), 2) << "result preset to 2 before the dialog";
        }
    }
}

TEST_F(DialogLibrary, WhenTheDialogRuns)
{
    enum Fn { Dialog, Dialog2, Cleanup };
    struct Case { Fn fn; CK_USER_TYPE type; bool pinGiven; unsigned char policy; unsigned char dsKnown; bool runs; };
    const Case cases[] = {
        {Dialog, CKU_USER, false, 0, 0, true},
        {Dialog, CKU_USER, true, 0, 0, false},
        {Dialog, CKU_USER, false, 2, 1, true},       // the DS rule is for type 2 only
        {Dialog, CKU_CONTEXT_SPECIFIC, false, 0, 0, true},
        {Dialog, CKU_CONTEXT_SPECIFIC, false, 2, 1, false},
        {Dialog, CKU_CONTEXT_SPECIFIC, false, 2, 0, true},
        {Dialog, CKU_CONTEXT_SPECIFIC, false, 1, 1, true},
        {Dialog, CKU_CONTEXT_SPECIFIC, true, 0, 0, false},
        {Dialog, CKU_SO, false, 0, 0, false},
        {Dialog2, CKU_USER, false, 0, 0, true},
        {Dialog2, CKU_USER, true, 0, 0, false},
        {Dialog2, CKU_CONTEXT_SPECIFIC, false, 0, 0, false},
        {Dialog2, CKU_SO, false, 0, 0, false},
        {Cleanup, CKU_USER, false, 0, 0, true},
        {Cleanup, CKU_USER, true, 0, 0, false},
        {Cleanup, CKU_CONTEXT_SPECIFIC, false, 0, 0, false},
        {Cleanup, CKU_SO, false, 0, 0, false},
    };
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    for (const Case& c : cases) {
        m_reset();
        m_script(0, 0, 0);
        qorVerifyData data;
        data.dsVerificationPolicy = c.policy;
        data.dsPinKnown = c.dsKnown;
        CK_UTF8CHAR_PTR p = c.pinGiven ? pin : nullptr;
        const CK_ULONG len = c.pinGiven ? sizeof pin : 0;
        switch (c.fn) {
        case Dialog: LoginDialog(c.type, p, len, data); break;
        case Dialog2: LoginDialog2(c.type, p, len, data); break;
        case Cleanup: LoginCleanup(c.type, p, len, data); break;
        }
        const int calls = m_calls(c.fn == Cleanup ? kLoginCleanup : kLogin);
        EXPECT_EQ(calls, c.runs ? 1 : 0)
            << "fn " << c.fn << " type " << c.type << " pin " << c.pinGiven
            << " policy " << int(c.policy) << " known " << int(c.dsKnown);
        if (c.fn != Cleanup && !c.runs) {
            EXPECT_EQ(data.result, 0) << "record left untouched";
        }
    }
}

TEST_F(DialogLibrary, LoadedOnceForAllThreads)
{
    qor_test::SetPinDialogLibraryPath(QOR_TEST_PINDIALOG_PATH);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            for (int j = 0; j < 50; ++j)
                qorVerifyError();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(m_calls(kVerifyError), 400);
}

TEST(PinDialogMissing, EveryEntryAnswersZeroAndTheLoginDialogFails)
{
    qor_test::SetPinDialogLibraryPath("/nonexistent-dir/libQorPinDialog.so");
    qorVerifyData verify;
    qorInitPINData init;
    EXPECT_EQ(qorLogin(verify), 0);
    EXPECT_EQ(qorLoginCleanup(verify), 0);
    EXPECT_EQ(qorInitPIN(init), 0);
    EXPECT_EQ(qorInitCleanup(init), 0);
    EXPECT_EQ(qorSetPIN(init), 0);
    EXPECT_EQ(qorSetPinError(), 0);
    EXPECT_EQ(qorVerifyError(), 0);
    EXPECT_EQ(qorVerifyFailedError(), 0);

    // No dialog and no PIN: nothing was collected.
    EXPECT_THROW(LoginDialog(CKU_USER, nullptr, 0, verify), ckeFunctionFailed);
    EXPECT_EQ(verify.result, 2);
    CK_UTF8CHAR pin[] = {'1'};
    EXPECT_NO_THROW(LoginDialog(CKU_USER, pin, 1, verify));
    EXPECT_NO_THROW(LoginCleanup(CKU_USER, nullptr, 0, verify));
    qor_test::SetPinDialogLibraryPath(nullptr);
}

TEST(PinDialogRecords, ConstructionZeroesAndDestructionWipesThePin)
{
    alignas(qorVerifyData) unsigned char storage[sizeof(qorVerifyData)];
    std::memset(storage, 0xA5, sizeof storage);
    qorVerifyData* data = new (storage) qorVerifyData();
    for (size_t i = sizeof(void*); i < sizeof storage; ++i)
        ASSERT_EQ(storage[i], 0) << "offset " << i;
    ASSERT_NE(data->fingerData, nullptr);
    for (int f = 0; f < kQorFingerCount; ++f) {
        ASSERT_NE(data->fingerData[f], nullptr);
        EXPECT_EQ(data->fingerData[f][kQorFingerDataSize - 1], 0);
    }
    std::memcpy(data->pin, "secret-pin", 10);
    data->pinLen = 10;
    std::memcpy(data->cryptogram, "cryptogram", 10);
    data->~qorVerifyData();
    for (size_t i = 8; i < 72; ++i)
        EXPECT_EQ(storage[i], 0) << "PIN byte " << i - 8 << " left in memory";
    for (size_t i = 227; i < 291; ++i)
        EXPECT_EQ(storage[i], 0) << "cryptogram byte " << i - 227 << " left in memory";

    qorInitPINData init;
    std::memset(init.newPin, 0x31, sizeof init.newPin);
    init.result = 4;
    init.reserved264[100] = 9;
    init.Clear();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&init);
    for (size_t i = 0; i < sizeof init; ++i)
        ASSERT_EQ(bytes[i], 0) << "offset " << i;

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
