// The call frame: exceptions to CK_RV, refusals before C_Initialize, functions left out, the exact set of exports.
#include "CryptokiFixture.h"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>

#include "cryptoki/CallFrame.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/ckExcept.h"
#include "tests/support/CryptokiNames.h"

namespace CryptokiTest {
namespace {

struct Mapping { const char* name; std::function<void()> thrower; CK_RV expected; };

class ExceptionMapping : public Initialized, public ::testing::WithParamInterface<Mapping> {};

TEST_P(ExceptionMapping, ThroughTheFrame)
{
    const Mapping& m = GetParam();
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Shared, m.thrower), m.expected);
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Exclusive, m.thrower), m.expected);
    // The locks were given back on the way out: an exclusive call gets in.
    EXPECT_TRUE(FinishesWithin(std::chrono::seconds(5), [] {
        EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Exclusive, [] {}), CKR_OK);
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Frame, ExceptionMapping,
    ::testing::Values(Mapping{"Nothing", [] {}, CKR_OK}, Mapping{"EarlyOk", [] { throw ckeOK(); }, CKR_OK},
                      Mapping{"BadAlloc", [] { throw std::bad_alloc(); }, CKR_HOST_MEMORY},
                      Mapping{"PinIncorrect", [] { throw ckePinIncorrect(); }, CKR_PIN_INCORRECT},
                      Mapping{"VendorCode", [] { throw ckeQorPinHasChanged(); }, 0x8000000FUL},
                      Mapping{"StdException", [] { throw std::runtime_error("x"); }, CKR_GENERAL_ERROR},
                      Mapping{"NonException", [] { throw 42; }, CKR_GENERAL_ERROR}),
    TestSupport::RowName());

// The loaded module: its function list, its vendor functions by dlsym.
struct Api { CK_FUNCTION_LIST* f; void* h; };

// Every function of the list called with null and zero arguments (a wait for a slot event without blocking).
struct Call { const char* name; std::function<CK_RV(const Api&)> call; bool leftOut = false; };  // out: not offered

template <class... Args> CK_RV Zeros(CK_RV (*f)(Args...)) { return f(Args()...); }

#define QOR_ZERO(Name) Call{#Name, [](const Api& api) { return Zeros(api.f->Name); }}
#define QOR_OUT(Name) Call{#Name, [](const Api& api) { return Zeros(api.f->Name); }, true}
#define QOR_CALL(Name, ...) Call{#Name, [](const Api& api) { return api.f->Name(__VA_ARGS__); }}
#define QOR_VENDOR(Name) \
    Call{#Name, [](const Api& api) { return Zeros(reinterpret_cast<decltype(&Name)>(dlsym(api.h, #Name))); }}

const std::vector<Call>& EveryFunctionButInitAndList()
{
    static const std::vector<Call> calls = {
        QOR_ZERO(C_Finalize), QOR_ZERO(C_GetInfo), QOR_ZERO(C_GetSlotList), QOR_ZERO(C_GetSlotInfo),
        QOR_ZERO(C_GetTokenInfo), QOR_ZERO(C_GetMechanismList), QOR_ZERO(C_GetMechanismInfo), QOR_ZERO(C_InitToken),
        QOR_ZERO(C_InitPIN), QOR_ZERO(C_SetPIN), QOR_ZERO(C_OpenSession), QOR_ZERO(C_CloseSession),
        QOR_ZERO(C_CloseAllSessions), QOR_ZERO(C_GetSessionInfo), QOR_OUT(C_GetOperationState),
        QOR_OUT(C_SetOperationState), QOR_ZERO(C_Login), QOR_ZERO(C_Logout), QOR_ZERO(C_CreateObject),
        QOR_OUT(C_CopyObject), QOR_ZERO(C_DestroyObject), QOR_ZERO(C_GetObjectSize), QOR_ZERO(C_GetAttributeValue),
        QOR_ZERO(C_SetAttributeValue), QOR_ZERO(C_FindObjectsInit), QOR_ZERO(C_FindObjects),
        QOR_ZERO(C_FindObjectsFinal), QOR_OUT(C_EncryptInit), QOR_OUT(C_Encrypt), QOR_OUT(C_EncryptUpdate),
        QOR_OUT(C_EncryptFinal), QOR_OUT(C_DecryptInit), QOR_OUT(C_Decrypt), QOR_OUT(C_DecryptUpdate),
        QOR_OUT(C_DecryptFinal), QOR_OUT(C_DigestInit), QOR_OUT(C_Digest), QOR_OUT(C_DigestUpdate),
        QOR_OUT(C_DigestKey), QOR_OUT(C_DigestFinal), QOR_OUT(C_SignInit), QOR_OUT(C_Sign),
        QOR_OUT(C_SignUpdate), QOR_OUT(C_SignFinal), QOR_OUT(C_SignRecoverInit), QOR_OUT(C_SignRecover),
        QOR_OUT(C_VerifyInit), QOR_OUT(C_Verify), QOR_OUT(C_VerifyUpdate), QOR_OUT(C_VerifyFinal),
        QOR_OUT(C_VerifyRecoverInit), QOR_OUT(C_VerifyRecover), QOR_OUT(C_DigestEncryptUpdate),
        QOR_OUT(C_DecryptDigestUpdate), QOR_OUT(C_SignEncryptUpdate), QOR_OUT(C_DecryptVerifyUpdate),
        QOR_ZERO(C_GenerateKey), QOR_ZERO(C_GenerateKeyPair), QOR_OUT(C_WrapKey), QOR_OUT(C_UnwrapKey),
        QOR_OUT(C_DeriveKey), QOR_ZERO(C_SeedRandom), QOR_ZERO(C_GenerateRandom), QOR_OUT(C_GetFunctionStatus),
        QOR_OUT(C_CancelFunction), QOR_CALL(C_WaitForSlotEvent, CKF_DONT_BLOCK, nullptr, nullptr),
        QOR_VENDOR(C_Control), QOR_VENDOR(C_Login2), QOR_VENDOR(C_LoginWithTicket), QOR_VENDOR(C_SetPIN2),
        QOR_VENDOR(C_InitPIN2), QOR_VENDOR(C_FindObjectsInit2), QOR_VENDOR(C_GetAttributeValue2),
        QOR_VENDOR(C_SetAttributeValue2), QOR_VENDOR(C_ActivateDS), QOR_VENDOR(C_DeactivateDS),
        QOR_VENDOR(C_StartUsingMemoryCacheCounter), QOR_VENDOR(C_EndUsingMemoryCacheCounter),
    };
    return calls;
}

// Before C_Initialize every function refuses; initialised (no PC/SC service here, so no slots) none crashes or answers
// "not initialised", and those left out say so. The 2.20 list holds each standard export in order.
TEST(LoadedModule, EveryFunctionBeforeAndAfterInitialize)
{
    void* h = dlopen(QOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(get(&list), CKR_OK);
    EXPECT_EQ(list->version.major * 100 + list->version.minor, 220);
    void* const* entries = reinterpret_cast<void* const*>(&list->C_Initialize);
    for (size_t i = 0; i < 68; ++i) EXPECT_EQ(entries[i], dlsym(h, TestSupport::kStandardFunctionNames[i])) << i;
    const Api loaded{list, h};
    ASSERT_EQ(EveryFunctionButInitAndList().size(), 66u + 12u);
    for (const Call& c : EveryFunctionButInitAndList())
        EXPECT_EQ(c.call(loaded), CKR_CRYPTOKI_NOT_INITIALIZED) << c.name;
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    for (const Call& c : EveryFunctionButInitAndList()) {
        const std::string name = c.name;
        if (name == "C_Finalize") continue;
        const CK_RV rv = c.call(loaded);
        EXPECT_NE(rv, CKR_CRYPTOKI_NOT_INITIALIZED) << name;
        EXPECT_TRUE(!c.leftOut || rv == CKR_FUNCTION_NOT_SUPPORTED) << name << " 0x" << std::hex << rv;
        EXPECT_TRUE(name != "C_SeedRandom" || rv == CKR_RANDOM_SEED_NOT_SUPPORTED) << std::hex << rv;
    }
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
    dlclose(h);
}

std::set<std::string> ExportedSymbols()
{
    std::set<std::string> names;
    if (FILE* p = popen((std::string("nm -D --defined-only '") + QOR_MODULE_PATH + "'").c_str(), "r")) {
        for (char addr[64], type[8], name[900]; fscanf(p, "%63s %7s %899s", addr, type, name) == 3;) names.insert(name);
        pclose(p);
    }
    return names;
}

// Every name the module exports: Cryptoki functions, talker and PC/SC wrappers, one function per card command.
std::set<std::string> ExpectedExports()
{
    std::set<std::string> names = {"C_Initialize", "C_GetFunctionList"};
    for (const Call& c : EveryFunctionButInitAndList()) names.insert(c.name);
    const std::pair<std::string, const char*> groups[] = {
        {"CNSCard",
         "Activate AppendRecord AppendTLVRecord ChangeBiometricKey ChangeDESKey ChangePIN ChangePIN2 "
         "ChangePrivateECCKey ChangePrivateRSAExpKey ChangePrivateRSAModKey ChangePrivateRSAModKey2 "
         "ChangePublicECCKey ClearSecurityStatus CreateBinaryEF CreateBiometricKey CreateChalResDESKey CreateDESKey "
         "CreateDESSMKey CreateDF CreateECCCurveDataFile CreateEmptySE CreateLogicalObject CreatePIN "
         "CreatePrivateECCKey CreatePrivateRSAExpKey CreatePrivateRSAModKey CreatePublicECCKey CreatePublicRSAExpKey "
         "CreatePublicRSAModKey CreateRecordFile CreateSE CreateSMKey Deactivate DeleteBSO DeleteBiometricFinger "
         "DeleteDF DeleteFile ECCGetKeyData ECCGetSharedKey EraseCard EraseRecord ExtAuthBiometricTicket "
         "ExternalAuthenticate GenerateECCKeyPair GenerateRSAKeyPair GetChallenge GetChildDFs GetChildEFs GetData "
         "GetPublicBiometricData GetSerialNumber GiveRandom HashWithAlgorithm InternalAuthenticate ManageAC "
         "ManageACBSO ManageSE ManageSM PutData RSADecrypt RSADecryptSMKeys RSAEncrypt RSASign ReadBinary ReadRecord "
         "ReadRecordNext RsaGetKeyData Select SelectBSO SelectByName SelectKey SelectMF SelectParent SelectWithPath "
         "SetSEKey TestBiometricTicket UnlockAndChangePIN UnlockKey UpdateBinary UpdateRecord UseBiometricTicket "
         "VerifyBiometricWithTicket VerifyPIN"},
        {"CNSTalk", "EndSecureMessaging SetSecureMessagingKeys"},
        {"CardOS", "ResetSecurityStatus"},
        {"QORCard", "GetChallenge"},
        {"QORTalk",
         "BeginTransaction CloseReader CreateTalker CreateTalker2 CreateTalkerWithVC DestroyTalker "
         "DisconnectAndResetReader EndTransaction GetATR GetCardStatus GetPCSCCardContext GetPCSCCardHandle "
         "IsInVCMode ListReaders OpenReader OpenReader2 ReopenReader ResetReader RetrieveLogBufferContents "
         "SetLogBuffer SetMaxTransmitLength SetReaderAsDisconnected Transmit WaitForCardEvent "
         "WaitForCardEventAndGetPCSCEventCounter"},
        {"qorSCard",
         "BeginTransaction Connect Disconnect EndTransaction EstablishContext FreeMemory GetAttrib GetStatusChange "
         "ListReaders Reconnect ReleaseContext Transmit"},
    };
    for (const auto& group : groups) {
        std::istringstream words(group.second);
        for (std::string word; words >> word;) names.insert(group.first + word);
    }
    return names;
}

// The symbol table is the contract with applications: nothing missing, nothing more (no C++ or library name).
TEST(ModuleExports, ExactlyTheCEntryPoints)
{
    const std::set<std::string> expected = ExpectedExports(), exported = ExportedSymbols();
    ASSERT_EQ(expected.size(), 80u + 124u);
    for (const auto& n : expected) EXPECT_TRUE(exported.count(n)) << "missing export: " << n;
    for (const auto& n : exported) EXPECT_TRUE(expected.count(n)) << "unexpected export: " << n;
}

// Every call logs its start line and its end (or its exception's) line to the trace file the environment names.
TEST_F(Initialized, TraceLines)
{
    const std::string log = "/tmp/qor-frame-trace-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    setenv("QOR_PKCS_LOG_FILENAME", log.c_str(), 1);
    CK_SLOT_INFO info;
    EXPECT_EQ(p11->C_GetSlotInfo(0, &info), CKR_OK);
    EXPECT_EQ(p11->C_GetSlotInfo(0x2A, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11->C_CloseSession(0x1F), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Shared, [] { throw ckeOK(); }), CKR_OK);
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Shared, [] { throw std::bad_alloc(); }), CKR_HOST_MEMORY);
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Shared, [] { throw 1; }), CKR_GENERAL_ERROR);
    unsetenv("QOR_PKCS_LOG_FILENAME");
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(log.c_str());
    for (const char* line : {"\n==> C_GetSlotInfo - Start (slotID =0)\n", "<== C_GetSlotInfo - End\n",
                             "\n==> C_GetSlotInfo - Start (slotID =2a)\n", "<== End (Error = 0x3",
                             "\n==> C_CloseSession - Start (hSession =1f)\n", "<== End (Error = 0xb3",
                             "<== End (CKR_OK)\n", "<== End (std::bad_alloc)\n", "<== End (catch(...))\n"})
        EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << text;
}

}  // namespace
}  // namespace CryptokiTest
