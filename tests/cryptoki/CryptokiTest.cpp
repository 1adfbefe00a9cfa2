// The call frame over an in-process PC/SC with simulated cards (reader names carry the process id: suites side by side
// never share segments): exceptions to CK_RV, exports, initialisation, forks, slots, the per-reader segment; sessions
// and objects (argument checks, handle life, login codes, who may write what); login frames; handle collections.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cardsim/Card.h"
#include "cardsim/CnsContent.h"
#include "cardsim/SimulatedPcsc.h"
#include "cryptoki/CallFrame.h"
#include "cryptoki/Module.h"
#include "cryptoki/SharedMemory.h"
#include "cryptoki/Slot.h"
#include "cryptoki/TokenFactory.h"
#include "cryptoki/handles/HandleCollection.h"
#include "cryptoki/handles/ObjectCollection.h"
#include "cryptoki/handles/SuperCollection.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "objects/PKCSObject.h"
#include "platform/IpcKey.h"
#include "platform/Logger.h"
#include "platform/PinDialog.h"
#include "platform/TestHooks.h"
#include "platform/ckExcept.h"
#include "platform/cryptoki.h"
#include "tests/support/CodeOf.h"
#include "tests/support/CryptokiNames.h"
#include "tests/support/RowName.h"
#include "tests/support/Scopes.h"
#include "tests/support/TestToken.h"
#include "tests/support/TimeLimit.h"

namespace CryptokiTest {
namespace {

using TestSupport::Eventually, TestSupport::FinishesWithin, TestSupport::CodeOf, TestSupport::InChildWithin;
using Rvs = std::vector<CK_RV>;  // codes of calls in order, compared at once

// Puts the process id into every reader name, so the segment and lock names derived from it differ
// between test processes; the letter picks the reader. For example, 'A' in process 4242 gives "QOR
// Test Reader 4242 A".
inline std::string ReaderName(char which) { return "QOR Test Reader " + std::to_string(getpid()) + " " + which; }

// Deletes what the module keeps per reader name: the segment's lock, the lock named
// "CNSTokenLOCK2" followed by the reader name, then the segment itself. The boolean differs
// between the two locks and the segment.
inline void RemoveReaderIpc(const std::string& reader)
{
    qor_platform_detail::RemoveUsersIpc(CSharedMemory::LockName(reader), true);
    qor_platform_detail::RemoveUsersIpc("CNSTokenLOCK2" + reader, true);
    qor_platform_detail::RemoveUsersIpc(CSharedMemory::SegmentName(reader), false);
}

// Readers A (a card) and B (empty); every slot starts without a token, whatever the module's default maker does.
class Uninitialized : public ::testing::Test {
protected:
    // Members are built before this body runs, so reader B exists here and is emptied. A maker
    // that returns null keeps every slot without a token until a subclass or test installs another
    // maker before C_Initialize.
    Uninitialized() { readerB.removeCard(), C_GetFunctionList(&p11), SetTokenMaker([](CSlot&) { return (IToken*)0; }); }
    // C_Finalize's code is not checked, so tests that never initialised, or already finalised,
    // tear down the same way. A null maker brings back the module's own maker.
    void TearDown() override { p11->C_Finalize(nullptr), SetTokenMaker(nullptr); }
    // Filled by C_GetFunctionList in the constructor; every test reaches the module through it.
    CK_FUNCTION_LIST* p11 = nullptr;
    // First made, last gone: once the readers are.
    struct Cleanup { ~Cleanup() { RemoveReaderIpc(ReaderName('A')), RemoveReaderIpc(ReaderName('B')); } } m_cleanup;
    // Declared after m_cleanup, so these cards and the readers below are destroyed first, and
    // Cleanup removes the IPC only once no reader holds it.
    CardSim::Card cardA, cardB;
    // Reader A keeps its card and reader B's is taken out in the constructor, so slot 0 has a card
    // and slot 1 has none.
    CardSim::InProcessReader readerA{cardA, ReaderName('A')}, readerB{cardB, ReaderName('B')};
};

class Initialized : public Uninitialized {
protected:
    // On failure ASSERT_EQ returns from SetUp, and gtest then skips the test body.
    void SetUp() override { ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK); }
};

// Initialised with test tokens: every slot with a card gets a TestToken.
class WithToken : public Initialized {
protected:
    void SetUp() override
    {
        // The map is static and outlives each fixture, so the previous test's entries are dropped
        // before this test's C_Initialize builds tokens.
        tokens.clear();
        // Installed before Initialized::SetUp, so the token built for the card in reader A during
        // C_Initialize is already a TestToken.
        SetTokenMaker([](CSlot& slot) -> IToken* {
            // The maker may run while a test reads the map through Token, so both take
            // tokensMutex; a rebuild for the same slot replaces the entry.
            std::lock_guard<std::mutex> guard(tokensMutex);
            return tokens[slot.Id()] = new TestSupport::TestToken(slot);
        });
        Initialized::SetUp();
    }
    // The test token of a slot, as last made (null when it has none).
    static TestSupport::TestToken* Token(CK_SLOT_ID slot)
    {
        std::lock_guard<std::mutex> guard(tokensMutex);
        // count is checked first, so operator[] never inserts a null entry for a slot without a
        // token.
        return tokens.count(slot) ? tokens[slot] : nullptr;
    }
    // Always opens on slot 0, the slot with a card; the default flags give a read-write session.
    CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
        // EXPECT rather than ASSERT: a failed open is recorded, CK_INVALID_HANDLE is returned, and
        // the caller goes on.
        EXPECT_EQ(p11->C_OpenSession(0, flags, nullptr, nullptr, &handle), CKR_OK);
        return handle;
    }
    // The maker lambda captures nothing, so the state it shares with Token has to be static.
    static inline std::mutex tokensMutex;
    static inline std::map<CK_SLOT_ID, TestSupport::TestToken*> tokens;
};

class SessionOpen : public WithToken {
protected:
    // h is opened after C_Initialize, so every test on this fixture starts with one read-write
    // session on slot 0.
    void SetUp() override { WithToken::SetUp(), h = Open(); }
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
};

// One row: the name gtest shows, a body that throws or returns, and the code the frame must turn
// that into.
struct Mapping { const char* name; std::function<void()> thrower; CK_RV expected; };
class ExceptionMapping : public Initialized, public ::testing::WithParamInterface<Mapping> {};

TEST_P(ExceptionMapping, ThroughTheFrame)
{
    const Mapping& m = GetParam();
    // Each row runs under a shared hold and then an exclusive one; the same thrown value must give
    // the same code either way.
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Shared, m.thrower), m.expected);
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Exclusive, m.thrower), m.expected);
    EXPECT_TRUE(FinishesWithin(std::chrono::seconds(5), [] {  // locks given back: an exclusive call gets in
        EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Exclusive, [] {}), CKR_OK);
    }));
}

// ckeOK, thrown as an early exit, maps to CKR_OK just like a body that returns. A std::exception
// other than bad_alloc and a thrown int both become CKR_GENERAL_ERROR. The vendor row's code is
// compared as a bare number.
const Mapping kMappings[] = {
    {"Nothing", [] {}, CKR_OK}, {"EarlyOk", [] { throw ckeOK(); }, CKR_OK},
    {"BadAlloc", [] { throw std::bad_alloc(); }, CKR_HOST_MEMORY},
    {"PinIncorrect", [] { throw ckePinIncorrect(); }, CKR_PIN_INCORRECT},
    {"VendorCode", [] { throw ckeQorPinHasChanged(); }, 0x8000000FUL},
    {"StdException", [] { throw std::runtime_error("x"); }, CKR_GENERAL_ERROR},
    {"NonException", [] { throw 42; }, CKR_GENERAL_ERROR}};
INSTANTIATE_TEST_SUITE_P(Frame, ExceptionMapping, ::testing::ValuesIn(kMappings), TestSupport::RowName());

// The loaded module: its function list, its vendor functions by dlsym.
struct Api { CK_FUNCTION_LIST* f; void* h; };

// Every function of the list called with null and zero arguments (a wait for a slot event without blocking).
struct Call { const char* name; std::function<CK_RV(const Api&)> call; bool leftOut = false; };  // out: not offered

// Calls f with every parameter value-initialised, deduced from its pointer type: pointers become
// null and numbers zero. For example, the QOR_ZERO row for C_GetSlotList runs C_GetSlotList(0,
// nullptr, nullptr).
template <class... Args> CK_RV Zeros(CK_RV (*f)(Args...)) { return f(Args()...); }

// A standard function the module offers, called with zeros.
#define QOR_ZERO(Name) Call{#Name, [](const Api& api) { return Zeros(api.f->Name); }}
// A function left out: once the module is initialised it must answer CKR_FUNCTION_NOT_SUPPORTED.
#define QOR_OUT(Name) Call{#Name, [](const Api& api) { return Zeros(api.f->Name); }, true}
// Used for C_WaitForSlotEvent, whose zero flags would block, so its arguments are given
// explicitly.
#define QOR_CALL(Name, ...) Call{#Name, [](const Api& api) { return api.f->Name(__VA_ARGS__); }}
// Vendor functions are not in the standard list. Each is found by name in the loaded library and
// cast to the type of the declaration with the same name, which Zeros needs to know the
// parameters.
#define QOR_VENDOR(Name) \
    Call{#Name, [](const Api& api) { return Zeros(reinterpret_cast<decltype(&Name)>(dlsym(api.h, #Name))); }}

// Built once, on first use. The order is the function list's, followed by the vendor functions;
// the loaded-module test fixes the length at 66 standard plus 12 vendor functions.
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

// Before C_Initialize all refuse; after it none crashes or says "not initialised", left-out ones say so; 2.20 order.
TEST(LoadedModule, EveryFunctionBeforeAndAfterInitialize)
{
    // Loads the built module by path; RTLD_NOW resolves every symbol at load, so an unresolved
    // symbol fails here with dlerror's text.
    void* h = dlopen(QOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    // A null output pointer is refused.
    EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(get(&list), CKR_OK);
    // Version 2.20 as one number: 2 * 100 + 20 = 220.
    EXPECT_EQ(list->version.major * 100 + list->version.minor, 220);
    // Reads the function-pointer fields from C_Initialize onward as one array of pointers. Entry i
    // must be the very symbol the library exports under the i-th standard name, so list order and
    // exports agree.
    void* const* entries = reinterpret_cast<void* const*>(&list->C_Initialize);
    for (size_t i = 0; i < 68; ++i) EXPECT_EQ(entries[i], dlsym(h, TestSupport::kStandardFunctionNames[i])) << i;
    const Api loaded{list, h};
    // The 68 standard entries minus C_Initialize and C_GetFunctionList leave 66; with the 12
    // vendor functions that makes 78.
    ASSERT_EQ(EveryFunctionButInitAndList().size(), 66u + 12u);
    // Before C_Initialize every call, vendor ones included, must answer "not initialised" whatever
    // its zero arguments.
    for (const Call& c : EveryFunctionButInitAndList())
        EXPECT_EQ(c.call(loaded), CKR_CRYPTOKI_NOT_INITIALIZED) << c.name;
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    for (const Call& c : EveryFunctionButInitAndList()) {
        const std::string name = c.name;
        // Skipped inside the loop, since finalising would undo the initialisation the remaining
        // calls rely on; it is checked after the loop.
        if (name == "C_Finalize") continue;
        // Zero arguments may bring any other code; the calls only must not crash or claim to be
        // uninitialised.
        const CK_RV rv = c.call(loaded);
        EXPECT_NE(rv, CKR_CRYPTOKI_NOT_INITIALIZED) << name;
        EXPECT_TRUE(!c.leftOut || rv == CKR_FUNCTION_NOT_SUPPORTED) << name << " 0x" << std::hex << rv;
        // The one offered function with a fixed answer under zeros: seeding is not supported.
        EXPECT_TRUE(name != "C_SeedRandom" || rv == CKR_RANDOM_SEED_NOT_SUPPORTED) << std::hex << rv;
    }
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
    dlclose(h);
}

// Runs nm -D --defined-only on the module and keeps the third field of each address, type, name
// triple. If popen fails the set stays empty, and every expected name then shows as missing.
std::set<std::string> ExportedSymbols()
{
    std::set<std::string> names;
    if (FILE* p = popen((std::string("nm -D --defined-only '") + QOR_MODULE_PATH + "'").c_str(), "r")) {
        // Each width is one less than its buffer, leaving room for the terminating NUL; reading
        // stops once fscanf cannot fill all three fields.
        for (char addr[64], type[8], name[900]; fscanf(p, "%63s %7s %899s", addr, type, name) == 3;) names.insert(name);
        pclose(p);
    }
    return names;
}

// Every name the module exports: Cryptoki functions, talker and PC/SC wrappers, one function per card command.
std::set<std::string> ExpectedExports()
{
    // The two functions absent from the Call list come first, then every name in it, so a function
    // added there is expected as an export too.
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
    // Each word gets its group's prefix: "CNSCard" and "Activate" give "CNSCardActivate".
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
    // 80 is C_Initialize and C_GetFunctionList plus the 78 Call names; 124 is the number of
    // prefixed group words. A name added to either list must raise this count.
    ASSERT_EQ(expected.size(), 80u + 124u);
    // Checks both directions: every expected name is exported, and nothing is exported beyond
    // them.
    for (const auto& n : expected) EXPECT_TRUE(exported.count(n)) << "missing export: " << n;
    for (const auto& n : exported) EXPECT_TRUE(expected.count(n)) << "unexpected export: " << n;
}

// Every call logs its start line and its end (or its exception's) line to the trace file the environment names.
TEST_F(Initialized, TraceLines)
{
    // The process id keeps the file apart from other runs; any old file is removed first, so only
    // lines written by this test are found.
    const std::string log = "/tmp/qor-frame-trace-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str()), setenv("QOR_PKCS_LOG_FILENAME", log.c_str(), 1);
    CK_SLOT_INFO info;
    // A braced list evaluates its elements left to right, so the calls run in order: one success,
    // an unknown slot 0x2A and an unknown session 0x1F. The trace prints their arguments in
    // lowercase hex.
    EXPECT_EQ((Rvs{p11->C_GetSlotInfo(0, &info), p11->C_GetSlotInfo(0x2A, &info), p11->C_CloseSession(0x1F)}),
              (Rvs{CKR_OK, CKR_SLOT_ID_INVALID, CKR_SESSION_HANDLE_INVALID}));
    // Frame runs that end in ckeOK, std::bad_alloc and a thrown int produce the last three end
    // lines.
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Shared, [] { throw ckeOK(); }), CKR_OK);
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Shared, [] { throw std::bad_alloc(); }), CKR_HOST_MEMORY);
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Shared, [] { throw 1; }), CKR_GENERAL_ERROR);
    // Cleared before reading, so later tests write no trace.
    unsetenv("QOR_PKCS_LOG_FILENAME");
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(log.c_str());
    // Failure end lines are matched only up to the code's leading digits: 0x3 is
    // CKR_SLOT_ID_INVALID and 0xb3 is CKR_SESSION_HANDLE_INVALID.
    for (const char* line : {"\n==> C_GetSlotInfo - Start (slotID =0)\n", "<== C_GetSlotInfo - End\n",
                             "\n==> C_GetSlotInfo - Start (slotID =2a)\n", "<== End (Error = 0x3",
                             "\n==> C_CloseSession - Start (hSession =1f)\n", "<== End (Error = 0xb3",
                             "<== End (CKR_OK)\n", "<== End (std::bad_alloc)\n", "<== End (catch(...))\n"})
        EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << text;
}

// Stubs that succeed without making or taking anything; for these rules only whether a callback is
// given matters.
CK_RV CreateMutexStub(CK_VOID_PTR_PTR) { return CKR_OK; }
CK_RV MutexStub(CK_VOID_PTR) { return CKR_OK; }

// callbacks: the mutex callbacks given (none, only CreateMutex, or all four)
struct InitCase { const char* name; int callbacks; CK_FLAGS flags; bool reserved; CK_RV expected; };
class InitializeArgs : public Uninitialized, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitializeArgs, Rules)
{
    const InitCase& c = GetParam();
    int dummy = 0;
    // callbacks 0 gives none, 1 only CreateMutex, 2 or more all four; when reserved is set,
    // pReserved points at a local.
    CK_C_INITIALIZE_ARGS args = {c.callbacks > 0 ? CreateMutexStub : nullptr, c.callbacks > 1 ? MutexStub : nullptr,
                                 c.callbacks > 1 ? MutexStub : nullptr, c.callbacks > 1 ? MutexStub : nullptr,
                                 c.flags, c.reserved ? &dummy : nullptr};
    EXPECT_EQ(p11->C_Initialize(&args), c.expected);
    CK_INFO info;  // a refused initialisation leaves it uninitialised
    // TearDown's C_Finalize then either finalises or answers "not initialised"; both are accepted
    // there.
    EXPECT_EQ(p11->C_GetInfo(&info), c.expected == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED);
}

constexpr CK_FLAGS kOs = CKF_OS_LOCKING_OK;
// With CKF_OS_LOCKING_OK, either no callbacks or all four are accepted. All four without the flag
// give CKR_CANT_LOCK. A partial set, or a non-null pReserved, is refused as bad arguments.
const InitCase kInits[] = {
    {"NoCallbacks", 0, 0, false, CKR_OK}, {"OsLockingOnly", 0, kOs, false, CKR_OK},
    {"CallbacksWithOsLocking", 4, kOs, false, CKR_OK}, {"CallbacksWithoutOsLocking", 4, 0, false, CKR_CANT_LOCK},
    {"SomeCallbacksOnly", 1, kOs, false, CKR_ARGUMENTS_BAD}, {"ReservedSet", 0, 0, true, CKR_ARGUMENTS_BAD},
    // Set by common clients; the module still runs its listeners.
    {"ThreadsFlagAccepted", 0, CKF_LIBRARY_CANT_CREATE_OS_THREADS | kOs, false, CKR_OK}};
INSTANTIATE_TEST_SUITE_P(Lifecycle, InitializeArgs, ::testing::ValuesIn(kInits), TestSupport::RowName());

TEST_F(Uninitialized, InitializeFinalizeCycle)
{
    // Before the first C_Initialize there is nothing to finalise.
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Three rounds show that finalising resets the module far enough for a new initialisation to
    // work.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        // The global objects live from initialise to finalise.
        EXPECT_TRUE(IPKCSObject::ms_valueSet && CSuperCollection::ms_pCollections && g_logger);
        EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
        // Before initialisation the same null call answered "not initialised" in the loaded-module
        // test, so the state is checked before the argument.
        EXPECT_EQ(p11->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
        CK_INFO info;
        ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
        // Blank padded, never NUL terminated.
        EXPECT_EQ(std::make_tuple(info.cryptokiVersion.major * 100 + info.cryptokiVersion.minor, info.flags,
                                  info.manufacturerID[31], info.libraryDescription[31]),
                  std::make_tuple(220, 0UL, ' ', ' '));
        int dummy = 0;
        // A non-null reserved pointer is refused and leaves the module initialised, so the plain
        // finalise after it still succeeds.
        EXPECT_EQ((Rvs{p11->C_Finalize(&dummy), p11->C_Finalize(nullptr)}), (Rvs{CKR_ARGUMENTS_BAD, CKR_OK}));
        // Finalising leaves each of these global pointers null.
        EXPECT_TRUE(!IPKCSObject::ms_valueSet && !CSuperCollection::ms_pCollections && !g_logger);
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
}

// A child forked after C_Initialize starts uninitialised and initialises on its own; the parent's module goes on.
TEST_F(Initialized, ForkedChildInitialisesOnItsOwn)
{
    // The lambda's value is the child's result: 1 if the inherited module looked initialised, 3 if
    // its own initialisation or slot count failed, 5 if its finalise failed, and 0 otherwise.
    const int rc = InChildWithin(std::chrono::seconds(10), [this] {
        CK_INFO info;
        CK_ULONG count = 0;
        const bool fresh = p11->C_GetInfo(&info) == CKR_CRYPTOKI_NOT_INITIALIZED &&
                           p11->C_Finalize(nullptr) == CKR_CRYPTOKI_NOT_INITIALIZED;
        const bool own = p11->C_Initialize(nullptr) == CKR_OK &&
                         p11->C_GetSlotList(CK_FALSE, nullptr, &count) == CKR_OK && count == 2;
        return !fresh ? 1 : !own ? 3 : p11->C_Finalize(nullptr) == CKR_OK ? 0 : 5;
    });
    EXPECT_EQ(rc, 0);
    readerA.removeCard();  // the parent's listener still follows its reader
    CK_SLOT_INFO info;
    // Eventually retries until slot 0 loses its token-present flag.
    EXPECT_TRUE(Eventually([&] { return p11->C_GetSlotInfo(0, &info) == CKR_OK && !(info.flags & CKF_TOKEN_PRESENT); }))
        << "the card's removal";
}

// Forks while the listeners follow card events: a child that inherited an allocator lock would hang at its time limit.
TEST_F(Initialized, ForksWhileListenersWork)
{
    // The changer never changes the card during a fork, nor forks before its start-up (which allocates) is over.
    std::mutex changing;
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    // Toggles reader A's card about once a millisecond, each toggle under changing. The main loop
    // holds changing across each fork, so no card change is under way when a child is forked.
    std::thread changer([&] {
        bool present = true;
        for (; !done; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
            std::lock_guard<std::mutex> hold(changing);
            present ? readerA.removeCard() : readerA.insertCard();
            // changes counts toggles; the wait on it below keeps the first fork after the changer
            // has started.
            present = !present, ++changes;
        }
        std::lock_guard<std::mutex> hold(changing);
        // When done is set, the card goes back in, so slot 0 ends with a token present.
        readerA.insertCard();
    });
    EXPECT_TRUE(Eventually([&] { return changes.load() > 0; }));
    int failed = 0;
    // A failed round ends the loop, so a hang costs one 10 s limit instead of many.
    for (int round = 0; round < 100 && failed == 0; ++round) {
        std::unique_lock<std::mutex> hold(changing);
        const int rc = InChildWithin(std::chrono::seconds(10), [this, round] {
            // The child allocates 64 strings of 200 bytes; if it had inherited an allocator lock
            // in a held state, this is where it would hang.
            std::vector<std::string> blocks(64, std::string(200, 'x'));
            // Nine rounds in ten only allocate. Rounds 0, 10, ..., 90 (10 in all) also initialise,
            // count the two slots and finalise in the child.
            if (round % 10 != 0) return blocks.size() == 64 ? 0 : 1;
            CK_ULONG count = 0;
            if (p11->C_Initialize(nullptr) != CKR_OK || p11->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK)
                return 2;
            return p11->C_Finalize(nullptr) == CKR_OK && count == 2 ? 0 : 3;
        });
        EXPECT_EQ(rc, 0) << "round " << round;
        failed += rc != 0;
    }
    done = true;
    // The changer leaves its loop at its next check of done; the join is bounded, so a stuck
    // changer fails the test instead of hanging it.
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(10), [&] { changer.join(); }));
    CK_SLOT_INFO info;  // the listeners still follow the reader
    EXPECT_TRUE(Eventually([&] { return p11->C_GetSlotInfo(0, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT); }));
}

// Until a card is recognised the slot has no token.
TEST_F(Initialized, SlotListSlotInformationAndAbsentTokens)
{
    CK_ULONG count = 0, present = 0;
    // A null count is refused. The two readers make 2 slots, and only reader A has a card, so 1
    // slot has a token present.
    EXPECT_EQ((Rvs{p11->C_GetSlotList(CK_FALSE, nullptr, nullptr), p11->C_GetSlotList(CK_FALSE, nullptr, &count),
                   p11->C_GetSlotList(CK_TRUE, nullptr, &present), count, present}),
              (Rvs{CKR_ARGUMENTS_BAD, CKR_OK, CKR_OK, 2, 1}));
    // Filled with 99 so that any write is visible.
    std::vector<CK_SLOT_ID> ids(2, 99);
    count = 1;
    // Room for 1 of 2: the count is set to 2 and the buffer is left as it was.
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, ids.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::make_pair(count, ids[0]), std::make_pair(2UL, 99UL));  // nothing written
    // count now holds 2 from the refused call, so the same buffer fits.
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, ids.data(), &count), CKR_OK);
    EXPECT_EQ(ids, (std::vector<CK_SLOT_ID>{0, 1}));
    count = 2;
    // Only slot 0 has a card, so the count shrinks to 1.
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, ids.data(), &count), CKR_OK);
    EXPECT_EQ(std::make_pair(count, ids[0]), std::make_pair(1UL, 0UL));
    CK_SLOT_INFO info;
    // A null pointer is refused; slot 2 and ~0 name no slot.
    EXPECT_EQ((Rvs{p11->C_GetSlotInfo(0, nullptr), p11->C_GetSlotInfo(2, &info), p11->C_GetSlotInfo(~0UL, &info)}),
              (Rvs{CKR_ARGUMENTS_BAD, CKR_SLOT_ID_INVALID, CKR_SLOT_ID_INVALID}));
    ASSERT_EQ(p11->C_GetSlotInfo(0, &info), CKR_OK);
    // slotDescription is 64 bytes: the reader name padded with blanks, cut at 64, and not NUL
    // terminated.
    const std::string description = (ReaderName('A') + std::string(64, ' ')).substr(0, 64);  // blank padded
    EXPECT_EQ(std::make_pair(info.flags, std::string(reinterpret_cast<char*>(info.slotDescription), 64)),
              std::make_pair(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT, description));
    ASSERT_EQ(p11->C_GetSlotInfo(1, &info), CKR_OK);
    // Slot 1's reader is empty, so only the token-present flag is missing.
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    CK_SLOT_ID slot = 99;  // following a real pcscd: CryptokiPcscd
    int dummy = 0;
    // With CKF_DONT_BLOCK and nothing pending the answer is CKR_NO_EVENT; a non-null reserved
    // pointer or a null slot pointer is refused.
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &dummy), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    CK_TOKEN_INFO token;
    CK_SESSION_HANDLE h = 0;
    // Slot 0 has a card but the maker builds no token, so it gives NOT_RECOGNIZED; slot 1 has no
    // card; 7 names no slot.
    EXPECT_EQ((Rvs{p11->C_GetTokenInfo(0, &token), p11->C_GetTokenInfo(1, &token), p11->C_GetTokenInfo(7, &token)}),
              (Rvs{CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID}));
    EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
}

// Failed builds are tried again 1, 2, 4... s apart, not every second; the build that works brings the token.
TEST_F(Uninitialized, FailedTokenBuildsAreTriedAgain)
{
    // Static because the maker lambda captures nothing. builds counts each attempt, and worksFrom
    // at 1000 keeps them failing until it is lowered.
    static std::atomic<int> builds{0}, worksFrom{1000};
    SetTokenMaker([](CSlot& slot) -> IToken* { return ++builds < worksFrom ? nullptr : new TestSupport::TestToken(slot); });
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // The wait ends before the attempt that the doubling gaps would bring at 7 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_LE(builds.load(), 3);  // at 0, 1 and 3 s (every second: 5)
    // At least 2, leaving room for a third attempt that lands just after the window.
    EXPECT_GE(builds.load(), 2);
    // From now on every build succeeds: ++builds is never below 0, so the next retry brings the
    // token.
    worksFrom = 0;
    CK_TOKEN_INFO info;
    EXPECT_TRUE(Eventually([&] { return p11->C_GetTokenInfo(0, &info) == CKR_OK; }));
}

// C_Finalize ends a blocked C_WaitForSlotEvent ("not initialised") without waiting out the listeners' waits.
TEST_F(Initialized, FinalizeEndsBlockedWaitAndListeners)
{
    std::promise<CK_RV> result;
    std::future<CK_RV> waited = result.get_future();
    // Flags 0 make the wait block until an event or C_Finalize; the result goes through the
    // promise, so the main thread can bound its own wait.
    std::thread waiter([&] { CK_SLOT_ID slot; result.set_value(p11->C_WaitForSlotEvent(0, &slot, nullptr)); });
    // Gives the waiter time to enter the blocking wait before finalising.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(5), [&] { EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK); }));
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The ended wait answers as if the module had never been initialised.
    EXPECT_EQ(waited.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    waiter.join();
}

// Uses CSharedMemory directly under the name for reader 'S', with no simulated reader. TearDown
// removes its IPC even when an assertion ended the test early.
class SegmentTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveReaderIpc(reader); }
    const std::string reader = ReaderName('S');
};

TEST_F(SegmentTest, SharedByTwoProcessesAndRemovedByTheLast)
{
    int id;
    {
        CSharedMemory parent(reader);
        id = parent.SegmentId(), parent.SetInitTokenVersion(7);
        // The child attaches the same segment by name; its CSharedMemory detaches when the lambda
        // returns, before the parent looks.
        const int rc = InChildWithin(std::chrono::seconds(20), [this] {
            CSharedMemory child(reader);
            if (child.GetInitTokenVersion() != 7) return 1;
            // Two counter steps and a new version, all written to the shared segment.
            return child.AdvanceEventCounter(), child.AdvanceEventCounter(), child.SetInitTokenVersion(8), 0;
        });
        ASSERT_EQ(rc, 0);
        // The child's detach did not remove what the parent still uses.
        EXPECT_EQ(std::make_tuple(2u, 8), std::make_tuple(parent.GetPCSCInfo() & CSharedMemory::kEventCounterMask,
                                                          parent.GetInitTokenVersion()));
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        // Owner read and write only, plus the size the segment was made with; shmctl reads both
        // through the id taken before the child ran.
        EXPECT_EQ(std::make_tuple(ds.shm_perm.mode & 0777, ds.shm_segsz), std::make_tuple(0600, size_t(72)));
    }
    struct shmid_ds ds;
    EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << "the last process to detach removes the segment";
}

TEST_F(SegmentTest, CounterWrapsInItsLow24BitsOnly)
{
    CSharedMemory segment(reader);
    // Attaches the segment a second time to plant a value the class has no setter for.
    auto* raw = static_cast<ReaderSegment*>(shmat(segment.SegmentId(), nullptr, 0));
    ASSERT_NE(raw, reinterpret_cast<ReaderSegment*>(-1));
    // High byte 0xAB, low 24 bits 0xFFFFFE. The first advance gives 0xFFFFFF, the second wraps the
    // counter to 0, and the high byte is kept, so the whole field reads 0xAB000000.
    raw->pcscInfo = 0xAB000000u | 0xFFFFFEu;
    using Values = std::vector<unsigned long>;
    EXPECT_EQ((Values{0xFFFFFF, 0, 0xAB000000}),
              (Values{segment.AdvanceEventCounter(), segment.AdvanceEventCounter(), segment.GetPCSCInfo()}));
    // Detaches this extra mapping.
    shmdt(raw);
}

TEST_F(SegmentTest, TicketsAreBoundedAndWipedWhenEmptied)
{
    CSharedMemory segment(reader);
    // 24 bytes: the first three are 1, 2 and 3, the rest zero.
    const unsigned char ticket[24] = {1, 2, 3};
    // In order: a ticket is taken and a null one refused; length 24 is taken and 25 refused; a bio
    // length of 255 and a null bio ticket are refused, and a real bio ticket is taken. CodeOf
    // gives the code each call ends with.
    EXPECT_EQ((Rvs{CKR_OK, CKR_ARGUMENTS_BAD, CKR_OK, CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD, CKR_OK}),
              (Rvs{CodeOf([&] { segment.SetUserPinTicket(ticket); }), CodeOf([&] { segment.SetUserPinTicket(0); }),
                   CodeOf([&] { segment.SetUserPinTicketLen(24); }), CodeOf([&] { segment.SetUserPinTicketLen(25); }),
                   CodeOf([&] { segment.SetBioTicketLen(255); }), CodeOf([&] { segment.SetBioTicket(nullptr); }),
                   CodeOf([&] { segment.SetBioTicket(ticket); })}));
    // Length 24 and the second byte, 2, read back from the segment.
    EXPECT_EQ(std::make_tuple(segment.GetUserPinTicketLen(), segment.GetUserPinTicket()[1]), std::make_tuple(24, 2));
    // Setting the length to 0 also wipes the stored bytes, so the second byte then reads 0;
    // SetStartTime stores a non-zero time.
    segment.SetUserPinTicketLen(0), segment.SetStartTime();
    EXPECT_EQ(segment.GetUserPinTicket()[1], 0);
    EXPECT_NE(*segment.GetStartTime(), 0);
}

// The state a session gets is the token's to decide; the frame resolves the slot and checks the arguments.
TEST_F(WithToken, OpenSessionRefusals)
{
    // h is read-only (serial flag only); b and c use the default read-write flags.
    CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION), b = Open(), c = Open();
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
    // Nobody is logged in, so the read-only session is public.
    EXPECT_EQ((std::vector<CK_ULONG>{info.slotID, info.state, info.flags}),
              (std::vector<CK_ULONG>{0, CKS_RO_PUBLIC_SESSION, CKF_SERIAL_SESSION}));
    EXPECT_EQ(p11->C_GetSessionInfo(h, nullptr), CKR_ARGUMENTS_BAD);
    const auto open = [this](CK_SLOT_ID s, CK_ULONG* o) { return p11->C_OpenSession(s, CKF_SERIAL_SESSION, 0, 0, o); };
    // A null out pointer is refused; slot 1 has no card, both for opening and for closing all;
    // slots 2 and 9 do not exist.
    EXPECT_EQ((Rvs{open(0, nullptr), open(1, &h), open(2, &h), p11->C_CloseAllSessions(1), p11->C_CloseAllSessions(9)}),
              (Rvs{CKR_ARGUMENTS_BAD, CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT,
                   CKR_SLOT_ID_INVALID}));
    ASSERT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
    // Closing all sessions on slot 0 ends the three, and their handles no longer resolve.
    for (CK_SESSION_HANDLE gone : {h, b, c}) EXPECT_EQ(p11->C_GetSessionInfo(gone, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Token(0)->SessionCollection().Size(), 0u);
    // A token that reports itself invalid refuses new sessions as not recognised and leaves no
    // session in its collection.
    Token(0)->SetValid(false);
    EXPECT_EQ(open(0, &h), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(Token(0)->SessionCollection().Size(), 0u);
}

// Every function that takes a session refuses a handle that names none.
TEST_F(SessionOpen, UnknownSessionHandles)
{
    // A handle that was valid once, so the calls cannot accept a handle merely by its shape.
    CK_SESSION_HANDLE closed = Open();
    ASSERT_EQ(p11->C_CloseSession(closed), CKR_OK);
    CK_BYTE buf[16];
    CK_ULONG len = sizeof buf;
    CK_SESSION_INFO info;
// Stringizes each call for the failure message and binds it to the handle x under test.
#define CALL(expr) {#expr, [&](CK_SESSION_HANDLE x) { return expr; }}
    const std::pair<const char*, std::function<CK_RV(CK_SESSION_HANDLE)>> calls[] = {
        CALL(p11->C_GetSessionInfo(x, &info)), CALL(p11->C_CloseSession(x)), CALL(p11->C_Login(x, CKU_USER, buf, 4)),
        CALL(C_Login2(x, CKU_USER, buf, 4)), CALL(C_LoginWithTicket(x, buf, 4)), CALL(p11->C_Logout(x)),
        CALL(p11->C_InitPIN(x, buf, 4)), CALL(C_InitPIN2(x, buf, 4)), CALL(p11->C_SetPIN(x, buf, 4, buf, 4)),
        CALL(C_SetPIN2(x, buf, 4, buf, 4, CKU_USER)), CALL(p11->C_GenerateRandom(x, buf, 4)),
        CALL(C_Control(x, QOR_CONTROL_GET_SO_PIN_INFO, nullptr, 0, buf, &len)), CALL(C_ActivateDS(x, buf, 4)),
        CALL(C_DeactivateDS(x, buf, 4)), CALL(C_StartUsingMemoryCacheCounter(x)), CALL(C_EndUsingMemoryCacheCounter(x)),
        CALL(p11->C_FindObjectsInit(x, nullptr, 0)), CALL(p11->C_FindObjectsFinal(x)),
        CALL(p11->C_GetAttributeValue(x, 1, nullptr, 0)), CALL(p11->C_DestroyObject(x, 1)),
    };
#undef CALL
    // Four bad handles: 0, the closed one, h with its top four bits flipped, and all ones; every
    // call must answer CKR_SESSION_HANDLE_INVALID for each.
    for (const auto& c : calls)
        for (CK_SESSION_HANDLE bad : {CK_SESSION_HANDLE(0), closed, h ^ 0xF0000000UL, CK_SESSION_HANDLE(~0UL)})
            EXPECT_EQ(c.second(bad), CKR_SESSION_HANDLE_INVALID) << c.first << " with 0x" << std::hex << bad;
}

// pin null: a null PIN; tokenFails CKR_OK: the token's login is not made to fail; loggedOut: the failure logged out
struct LoginCase { const char* name; CK_USER_TYPE user; const char* pin; CK_RV tokenFails, expected; bool loggedOut; };
// Runs on SessionOpen, so h is read-write and a failed login leaves it in the public read-write
// state.
class LoginMatrix : public SessionOpen, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginMatrix, Login)
{
    const LoginCase& c = GetParam();
    TestSupport::TestToken* token = Token(0);
    // FailNext makes the token's next login fail with tokenFails; rows with CKR_OK leave the token
    // to accept.
    if (c.tokenFails != CKR_OK) token->FailNext(TestSupport::Fail::Login, c.tokenFails);
    // A null PIN still passes length 4, so the null-with-length row reaches the argument check.
    EXPECT_EQ(p11->C_Login(h, c.user, (CK_UTF8CHAR_PTR)c.pin, c.pin ? std::strlen(c.pin) : 4), c.expected);
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
    // Read-write states because h is read-write: SO functions for CKU_SO, user functions
    // otherwise.
    const CK_STATE loggedIn = c.user == CKU_SO ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
    EXPECT_EQ(info.state, c.expected == CKR_OK ? loggedIn : CKS_RW_PUBLIC_SESSION);
    // Only rows marked loggedOut expect one Logout call on the token after the failure.
    EXPECT_EQ(token->Calls("Logout"), c.loggedOut ? 1u : 0u);
}

// 25 characters, refused with CKR_PIN_LEN_RANGE for user and SO alike.
const char* const kPin25 = "1234567890123456789012345";
// The PinHasChanged row uses the code ckeQorPinHasChanged maps to in kMappings, and here it comes
// back as CKR_PIN_INCORRECT. The vendor-code rows change the code and log out; CKR_DEVICE_ERROR
// passes through unchanged with no logout.
const LoginCase kLogins[] = {
    {"User", CKU_USER, "1234", CKR_OK, CKR_OK, false}, {"SecurityOfficer", CKU_SO, "87654321", CKR_OK, CKR_OK, false},
    {"PinTooLong", CKU_USER, kPin25, CKR_OK, CKR_PIN_LEN_RANGE, false},
    {"SOPinTooLong", CKU_SO, kPin25, CKR_OK, CKR_PIN_LEN_RANGE, false},
    {"NullPinWithLength", CKU_USER, nullptr, CKR_OK, CKR_ARGUMENTS_BAD, false},
    {"BadUserType", 7, "1234", CKR_OK, CKR_USER_TYPE_INVALID, false},
    {"PinHasChanged", CKU_USER, "1234", 0x8000000FUL, CKR_PIN_INCORRECT, true},
    {"TokenSaysNotLoggedIn", CKU_USER, "1234", 0x8000000DUL, CKR_USER_NOT_LOGGED_IN, true},
    {"SignaturePinLocked", CKU_USER, "1234", 0x80000015UL, CKR_PIN_LOCKED, true},
    {"OtherTokenFailure", CKU_USER, "1234", CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, false}};
INSTANTIATE_TEST_SUITE_P(Sessions, LoginMatrix, ::testing::ValuesIn(kLogins), TestSupport::RowName());

TEST_F(SessionOpen, LoginLogoutAndPins)
{
    // Four digits plus the NUL; the length passed is 4.
    CK_UTF8CHAR pin[] = "1234";
    ASSERT_EQ(p11->C_Login(h, CKU_USER, pin, 4), CKR_OK);
    // The same user on the same session.
    EXPECT_EQ(p11->C_Login(h, CKU_USER, pin, 4), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(p11->C_InitPIN(h, pin, 4), CKR_USER_NOT_LOGGED_IN);  // only the security officer sets the user PIN
    CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);  // a read-only session changes no PIN
    EXPECT_EQ(p11->C_SetPIN(ro, pin, 4, pin, 4), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(C_SetPIN2(ro, pin, 4, pin, 4, CKU_QOR_DS_PIN), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(p11->C_SetPIN(h, nullptr, 4, pin, 4), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    // Already logged out, so the second logout is refused.
    EXPECT_EQ(p11->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
    CK_SESSION_INFO info;
    // After the logout the read-only session reads as public again.
    ASSERT_EQ(p11->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
}

// C_Control, the DS and cache-counter entries and C_GenerateRandom reach the token; the frame checks their arguments.
TEST_F(SessionOpen, ControlReachesTheTokenOperation)
{
    // in[0] is 1; outLen gives the size of out.
    CK_BYTE in[4] = {1, 0, 0, 0}, out[200];
    CK_ULONG outLen = sizeof out;
    // Each operation code paired with the TestToken method it must reach, counted by name through
    // Calls.
    const std::vector<std::pair<CK_ULONG, const char*>> ops = {
        {QOR_CONTROL_SET_USER_MUST_CHANGE, "SetUserMustChange"}, {QOR_CONTROL_GET_SO_PIN_INFO, "GetSOPINInfo"},
        {QOR_CONTROL_SET_USER_MUST_CHANGE_AFTER_UNLOCK, "SetUserMustChangeAfterUnlock"},
        {QOR_CONTROL_SET_USER_HOW_MANY_DAYS, "SetUserHowManyDays"}, {QOR_CONTROL_VERIFY_SO_PIN, "VerifySOPin"},
        {QOR_CONTROL_SET_USER_HOW_MANY_MINUTES, "SetUserHowManyMinutes"}, {QOR_CONTROL_GET_BIO_TICKET, "GetBioTicket"},
        {QOR_CONTROL_GET_VERIFICATION_TYPE, "GetVerificationType"},
        {QOR_CONTROL_SET_PINS_COMPLEXITY, "SetPINsComplexity"}, {QOR_CONTROL_GET_PINS_COMPLEXITY, "GetPINsComplexity"},
    };
    // The braced list runs C_Control before reading the count; each code must reach its method
    // once and answer CKR_OK.
    for (const auto& op : ops)
        EXPECT_EQ((Rvs{C_Control(h, op.first, in, sizeof in, out, &outLen), Token(0)->Calls(op.second)}),
                  (Rvs{CKR_OK, 1})) << op.second;
    // 0 and 11 name no operation and are refused.
    EXPECT_EQ(C_Control(h, 0, in, sizeof in, out, &outLen), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Control(h, 11, in, sizeof in, out, &outLen), CKR_ARGUMENTS_BAD);
    // A null output length pointer, and a null input with length 4, are both refused.
    EXPECT_EQ(C_Control(h, QOR_CONTROL_GET_BIO_TICKET, nullptr, 0, out, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Control(h, QOR_CONTROL_VERIFY_SO_PIN, nullptr, 4, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // C_GenerateRandom refuses a null buffer with length 8 but accepts length 0 with a buffer.
    EXPECT_EQ((std::vector<CK_RV>{C_ActivateDS(h, in, 4), C_DeactivateDS(h, in, 4), C_StartUsingMemoryCacheCounter(h),
                                  C_EndUsingMemoryCacheCounter(h), p11->C_GenerateRandom(h, nullptr, 8),
                                  p11->C_GenerateRandom(h, out, 0), p11->C_GenerateRandom(h, out, 64)}),
              (std::vector<CK_RV>{CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_ARGUMENTS_BAD, CKR_OK, CKR_OK}));
    // Each DS entry reached the token once.
    EXPECT_EQ(Token(0)->Calls("ActivateDS") + Token(0)->Calls("DeactivateDS"), 2u);
    // The token's failure code comes back unchanged.
    Token(0)->FailNext(TestSupport::Fail::GenerateRandom, CKR_DEVICE_REMOVED);
    EXPECT_EQ(p11->C_GenerateRandom(h, out, 64), CKR_DEVICE_REMOVED);
}

// What the token answers is the token layer's to test; the frame checks the arguments and calls the slot's token.
TEST_F(WithToken, TokenInformationAndMechanisms)
{
    CK_TOKEN_INFO info;
    EXPECT_EQ(p11->C_GetTokenInfo(0, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_GetTokenInfo(0, &info), CKR_OK);
    // The first 10 of the 32 label bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 10), "Test token");
    // 9 is overwritten: the test token offers no mechanisms, so the count comes back 0.
    CK_ULONG count = 9;
    EXPECT_EQ((Rvs{p11->C_GetMechanismList(0, nullptr, nullptr), p11->C_GetMechanismList(0, nullptr, &count), count}),
              (Rvs{CKR_ARGUMENTS_BAD, CKR_OK, 0}));
    CK_MECHANISM_INFO mech;
    // With no mechanisms, CKM_SHA256 is unknown; a null info pointer is refused; slot 1 has no
    // token.
    EXPECT_EQ(p11->C_GetMechanismInfo(0, CKM_SHA256, &mech), CKR_MECHANISM_INVALID);
    EXPECT_EQ(p11->C_GetMechanismInfo(0, CKM_SHA256, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetMechanismInfo(1, CKM_SHA256, &mech), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(WithToken, InitTokenRefusedWhileSessionsAreOpen)
{
    // A 32-byte blank label, the size of the label field.
    CK_UTF8CHAR so[] = "87654321", label[32];
    std::memset(label, ' ', sizeof label);
    EXPECT_EQ(p11->C_InitToken(0, so, 8, nullptr), CKR_ARGUMENTS_BAD);
    CK_SESSION_HANDLE h = Open();
    // In order: refused while h is open, then h closed, then accepted; slot 1 has no card.
    EXPECT_EQ((Rvs{CKR_SESSION_EXISTS, CKR_OK, CKR_OK, CKR_TOKEN_NOT_PRESENT}),
              (Rvs{p11->C_InitToken(0, so, 8, label), p11->C_CloseSession(h), p11->C_InitToken(0, so, 8, label),
                   p11->C_InitToken(1, so, 8, label)}));
}

// Threads use sessions while the card goes and comes back: codes fit the moment, nothing hangs, new handles are new.
TEST_F(WithToken, SessionsWhileTheTokenIsRebuilt)
{
    // Opened before the card is first removed; the rebuild must end it.
    const CK_SESSION_HANDLE first = Open();
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    // Opening may fail only with the two codes for a token not there yet. A session opened just
    // before a removal may then answer CKR_SESSION_HANDLE_INVALID.
    auto worker = [&] {
        const std::set<CK_RV> absent = {CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED};
        while (!stop) {
            CK_SESSION_HANDLE s;
            const CK_RV rv = p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
            unexpected += rv != CKR_OK && absent.count(rv) == 0;
            if (rv != CKR_OK) continue;
            CK_SESSION_INFO info;
            CK_BYTE random[8];
            // Info, a random draw and the close, in that order.
            for (CK_RV later : {p11->C_GetSessionInfo(s, &info), p11->C_GenerateRandom(s, random, sizeof random),
                                p11->C_CloseSession(s)})
                unexpected += later != CKR_OK && later != CKR_SESSION_HANDLE_INVALID;
        }
    };
    // 30 s for all three rounds; a hang in the module fails the test here instead of blocking it.
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(30), [&] {
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i) workers.emplace_back(worker);
        for (int round = 0; round < 3; ++round) {
            readerA.removeCard();
            // Waits up to 5 s for the removal to show. Its result is not checked; it only paces
            // the rounds.
            Eventually([&] { return Token(0) == nullptr || p11->C_GetTokenInfo(0, nullptr) == CKR_TOKEN_NOT_PRESENT; },
                       std::chrono::seconds(5));
            // Gives the workers time against the empty slot before the card comes back.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            readerA.insertCard();
            CK_TOKEN_INFO info;
            Eventually([&] { return p11->C_GetTokenInfo(0, &info) == CKR_OK; }, std::chrono::seconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        stop = true;
        for (auto& w : workers) w.join();
    }));
    EXPECT_EQ(unexpected, 0);
    CK_SESSION_INFO info;
    // The first session went with the old token, and no new handle takes its value.
    EXPECT_EQ(p11->C_GetSessionInfo(first, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_NE(Open(), first);
}

// A test token that wants the dialog whenever no PIN is passed, and takes the dialog's PIN from the login record.
class DialogToken : public TestSupport::TestToken {
public:
    using TestToken::TestToken;
    // Runs the base PreLogin, then overrides its choice: this token asks for the dialog exactly
    // when no PIN is passed.
    void PreLogin(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record, bool& show) override
    {
        TestToken::PreLogin(type, pin, len, record, show);
        show = pin == nullptr;
    }
    void LoginAsUser(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record) override
    {
        // The function lock was taken again before the token is called.
        functionLockFreeDuringLogin = TestSupport::CanTakeWithin(g_functionLock, false, std::chrono::milliseconds(50));
        // With a null PIN, the dialog's answer arrives through the login record, so the token
        // checks that PIN.
        TestToken::LoginAsUser(type, pin ? pin : record.pin, pin ? len : record.pinLen, record);
    }
    // Starts true, so a login that never reaches the token also fails the check.
    static inline bool functionLockFreeDuringLogin = true;
};

class DialogLogin : public Initialized {
protected:
    void SetUp() override
    {
        // The dialog library must be known before C_Initialize; TearDown clears it again.
        qor_test::SetPinDialogLibraryPath(QOR_TEST_PINDIALOG_PATH);
        // Every slot with a card gets a DialogToken.
        SetTokenMaker([](CSlot& slot) -> IToken* { return new DialogToken(slot); });
        Initialized::SetUp();
        ASSERT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    void TearDown() override
    {
        // A probe of g_functionLock left waiting during a login takes and gives it back before finalise deletes it.
        EXPECT_TRUE(TestSupport::LeftBehindTakersFinish());
        // Finalise first, then clear the dialog path.
        Initialized::TearDown(), qor_test::SetPinDialogLibraryPath(nullptr);
    }
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
};

TEST_F(DialogLogin, NullPinRunsTheDialog)
{
    // The stand-in dialog answers the PIN "4321", which this token refuses: the dialog's PIN reached the token.
    EXPECT_EQ(p11->C_Login(h, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
    EXPECT_FALSE(DialogToken::functionLockFreeDuringLogin) << "the token ran without g_functionLock";
    EXPECT_TRUE(FinishesWithin(std::chrono::seconds(5), [&] {  // given back once: an exclusive call gets in
        // The test token accepts "1234".
        EXPECT_EQ(p11->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4), CKR_OK);
    }));
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    CK_UTF8CHAR marker[] = QOR_PIN_DIALOG_MARKER;  // asks for the dialog too, either login
    // sizeof counts the NUL, so one byte is taken off.
    EXPECT_EQ(p11->C_Login(h, CKU_USER, marker, sizeof marker - 1), CKR_PIN_INCORRECT);
    EXPECT_EQ(C_Login2(h, CKU_USER, marker, sizeof marker - 1), CKR_PIN_INCORRECT);
}

// The caller's ticket text is copied before the CNS token (which may write into what it is given) sees it.
class CnsCardSession : public Uninitialized {};

TEST_F(CnsCardSession, TicketAndRandomArguments)
{
    SetTokenMaker(nullptr);  // the module's own maker: the CNS token
    // Loads content the module's own token can be built from, before initialisation.
    cardA.loadPersonalisedContent();
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO info;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    // The token may appear only after C_Initialize returns, so slot 0 is polled.
    ASSERT_TRUE(Eventually([&] { return p11->C_GetTokenInfo(0, &info) == CKR_OK; }));
    ASSERT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    // A null ticket with a length is refused.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_LoginWithTicket(h, nullptr, 10));
    std::string ticket = "FF0A7005313233343580014A";
    // Passed through a writable buffer; the ticket text must read the same afterwards.
    EXPECT_EQ(CKR_OK, C_LoginWithTicket(h, reinterpret_cast<CK_UTF8CHAR_PTR>(&ticket[0]), ticket.size()));
    EXPECT_EQ("FF0A7005313233343580014A", ticket);
    CK_SESSION_INFO session;
    ASSERT_EQ(p11->C_GetSessionInfo(h, &session), CKR_OK);
    // The ticket logged the user in.
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, session.state);
    CK_BYTE random[40] = {};
    // 40 random bytes drawn through the CNS token.
    EXPECT_EQ(CKR_OK, p11->C_GenerateRandom(h, random, sizeof random));
}

// Not const: CK_ATTRIBUTE's pValue is a non-const pointer.
CK_OBJECT_CLASS kData = CKO_DATA;
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// A data object whose label is also its value.
std::vector<CK_ATTRIBUTE> DataTemplate(const char* label, bool token = false)
{
    // The label serves as both label and value, cast to the template's non-const pointer type.
    void* text = const_cast<char*>(label);
    // CKA_TOKEN takes one CK_BBOOL byte; strlen leaves out the NUL.
    return {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, token ? &kTrue : &kFalse, 1},
            {CKA_LABEL, text, std::strlen(label)}, {CKA_VALUE, text, std::strlen(label)}};
}

class Objects : public SessionOpen {
protected:
    // Makes a session object by default; a failed create is recorded with its label and returns
    // CK_INVALID_HANDLE.
    CK_OBJECT_HANDLE Create(const char* label, bool token = false)
    {
        std::vector<CK_ATTRIBUTE> t = DataTemplate(label, token);
        CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
        EXPECT_EQ(p11->C_CreateObject(h, t.data(), t.size(), &o), CKR_OK) << label;
        return o;
    }
    std::string Label(CK_OBJECT_HANDLE o)
    {
        char buf[64];
        CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf};
        const CK_RV rv = p11->C_GetAttributeValue(h, o, &a, 1);
        // Reads up to 64 bytes. An invalid handle reads "<gone>" and any other failure "<error>",
        // which the race test tells apart.
        return rv == CKR_OK ? std::string(buf, a.ulValueLen) : rv == CKR_OBJECT_HANDLE_INVALID ? "<gone>" : "<error>";
    }
    void Login() { ASSERT_EQ(p11->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4), CKR_OK); }
    // Searches in batches of 2 and stops at the first short batch: 3 objects come as 2 then 1, and
    // 2 objects as 2 then 0.
    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> tmpl)
    {
        std::vector<CK_OBJECT_HANDLE> found;
        // An empty template goes as null with count 0, which matches every object.
        EXPECT_EQ(p11->C_FindObjectsInit(h, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()), CKR_OK);
        CK_OBJECT_HANDLE batch[2];
        CK_ULONG n = 0;
        do {
            EXPECT_EQ(p11->C_FindObjects(h, batch, 2, &n), CKR_OK);
            found.insert(found.end(), batch, batch + n);
        } while (n == 2);
        EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
        return found;
    }
};

// Handles naming no object are refused whatever their bits; a new object never gets a destroyed one's handle.
TEST_F(Objects, SessionObjectLifecycleAndUnknownHandles)
{
    CK_OBJECT_HANDLE gone = Create("gone");
    CK_ULONG size = 0;
    // The object exists, reads back its label and has a non-zero size.
    EXPECT_TRUE(Label(gone) == "gone" && p11->C_GetObjectSize(h, gone, &size) == CKR_OK && size > 0);
    EXPECT_EQ(p11->C_GetObjectSize(h, gone, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_DestroyObject(h, gone), CKR_OK);
    const CK_OBJECT_HANDLE live = Create("live");
    // The new object does not reuse the destroyed handle.
    EXPECT_NE(live, gone);
    char buf[8];
    CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf};
    // 0, the destroyed handle, the session handle used as an object handle, live with its top four
    // bits flipped, and all ones.
    for (CK_OBJECT_HANDLE bad : {CK_OBJECT_HANDLE(0), gone, CK_OBJECT_HANDLE(h), live ^ 0xF0000000UL,
                                 CK_OBJECT_HANDLE(~0UL)}) {
        EXPECT_EQ((Rvs{p11->C_GetAttributeValue(h, bad, &a, 1), p11->C_SetAttributeValue(h, bad, &a, 1),
                       p11->C_GetObjectSize(h, bad, &size), p11->C_DestroyObject(h, bad)}),
                  Rvs(4, CKR_OBJECT_HANDLE_INVALID)) << std::hex << bad;
    }
    CK_SESSION_INFO info;  // an object handle is no session handle
    EXPECT_EQ(p11->C_GetSessionInfo(live, &info), CKR_SESSION_HANDLE_INVALID);
    std::vector<CK_ATTRIBUTE> t = DataTemplate("x");
    // A missing out pointer, and a null template with a count of 2, are both refused.
    EXPECT_EQ(p11->C_CreateObject(h, t.data(), t.size(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_CreateObject(h, nullptr, 2, &gone), CKR_ARGUMENTS_BAD);
}

// Token objects need a read-write session and a login; the marker entry is caller data, read back as one byte.
TEST_F(Objects, TokenObjectRules)
{
    std::vector<CK_ATTRIBUTE> t = DataTemplate("card", true);
    CK_OBJECT_HANDLE o;
    // A token object, with no one logged in.
    EXPECT_EQ(p11->C_CreateObject(h, t.data(), t.size(), &o), CKR_USER_NOT_LOGGED_IN);
    Login();
    // Logged in now, but a read-only session still may not create it.
    CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    EXPECT_EQ(p11->C_CreateObject(ro, t.data(), t.size(), &o), CKR_SESSION_READ_ONLY);
    unsigned char callerData[] = {1, 2, 3};
    // The marker goes after class and token; its three bytes are caller data.
    t.insert(t.begin() + 2, CK_ATTRIBUTE{CKA_QOR_MARKER, callerData, sizeof callerData});
    ASSERT_EQ(p11->C_CreateObject(h, t.data(), t.size(), &o), CKR_OK);
    // Written to the card through the test token.
    EXPECT_EQ(Token(0)->CardObjectCount(), 1u);
    EXPECT_EQ(Label(o), "card");
    // 0xEE is preset so an unwritten byte would show; the one-byte buffer gets the marker's first
    // byte, 1.
    CK_BYTE marker = 0xEE;
    CK_ATTRIBUTE a = {CKA_QOR_MARKER, &marker, 1};
    EXPECT_EQ(p11->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
    EXPECT_TRUE(a.ulValueLen == 1 && marker == 1) << a.ulValueLen;
    ASSERT_EQ(p11->C_DestroyObject(h, o), CKR_OK);
    // Destroying it removed it from the card and left every transaction ended, none of them ended
    // twice.
    EXPECT_TRUE(Token(0)->CardObjectCount() == 0 && Token(0)->OpenTransactions() == 0 && Token(0)->UnpairedEnds() == 0);
}

// Attributes set and read; session objects go with their session; a private one needs the login.
TEST_F(Objects, SetAttributeValue)
{
    CK_OBJECT_HANDLE o = Create("old");
    // The 7 bytes of "renamed", with no NUL.
    CK_ATTRIBUTE label = {CKA_LABEL, (void*)"renamed", 7};
    ASSERT_EQ(p11->C_SetAttributeValue(h, o, &label, 1), CKR_OK);
    // A type the module does not know; both vendor calls refuse it, and null templates are refused
    // too.
    CK_ULONG unknown = 0x7777;
    CK_ATTRIBUTE bogus = {unknown, &unknown, sizeof unknown};
    EXPECT_EQ((Rvs{C_SetAttributeValue2(h, o, &bogus, 1), C_GetAttributeValue2(h, o, &bogus, 1),
                   p11->C_GetAttributeValue(h, o, nullptr, 1), p11->C_SetAttributeValue(h, o, nullptr, 1)}),
              (Rvs{CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD}));
    EXPECT_EQ(Label(o), "renamed");
    CK_SESSION_HANDLE other = Open();
    std::vector<CK_ATTRIBUTE> theirs = DataTemplate("theirs");
    CK_ULONG size;
    // A session object goes with the session that made it: once other closes, h cannot see it.
    EXPECT_EQ((Rvs{p11->C_CreateObject(other, theirs.data(), theirs.size(), &o), p11->C_CloseSession(other),
                   p11->C_GetObjectSize(h, o, &size)}), (Rvs{CKR_OK, CKR_OK, CKR_OBJECT_HANDLE_INVALID}));
    // A private session object still needs a login.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, &kFalse, 1}, {CKA_PRIVATE, &kTrue, 1}};
    EXPECT_EQ(p11->C_CreateObject(h, t, 3, &o), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Objects, SearchScopeAndState)
{
    const CK_OBJECT_HANDLE a = Create("alpha"), b = Create("beta"), c = Create("gamma");
    // An empty template yields every session object, in creation order.
    EXPECT_EQ(Find({}), (std::vector<CK_OBJECT_HANDLE>{a, b, c}));
    EXPECT_EQ(Find({{CKA_LABEL, (void*)"beta", 4}}), (std::vector<CK_OBJECT_HANDLE>{b}));
    // No token objects were made.
    EXPECT_TRUE(Find({{CKA_TOKEN, &kTrue, 1}}).empty());
    CK_OBJECT_HANDLE out[4];
    CK_ULONG n = 9;
    // In order: no search yet; one started; a second start refused while active; a null count or
    // buffer refused; then the first 2 of the 3 objects.
    EXPECT_EQ((Rvs{p11->C_FindObjects(h, out, 4, &n), p11->C_FindObjectsInit(h, nullptr, 0),
                   C_FindObjectsInit2(h, nullptr, 0), p11->C_FindObjects(h, out, 4, nullptr),
                   p11->C_FindObjects(h, nullptr, 4, &n), p11->C_FindObjects(h, out, 2, &n), n}),
              (Rvs{CKR_OPERATION_NOT_INITIALIZED, CKR_OK, CKR_OPERATION_ACTIVE, CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD,
                   CKR_OK, 2}));
    // Destroying looks up the container map with a finder of its own: the application's search goes on where it was.
    ASSERT_EQ(p11->C_DestroyObject(h, a), CKR_OK);
    // a and b came in the batch of 2, so only c is left; destroying a did not restart the search.
    ASSERT_EQ(p11->C_FindObjects(h, out, 4, &n), CKR_OK);
    EXPECT_EQ(std::make_tuple(n, out[0]), std::make_tuple(1UL, c));
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
}

TEST_F(Objects, KeyGeneration)
{
    CK_MECHANISM aes = {CKM_AES_KEY_GEN, nullptr, 0}, rsa = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // len16 asks for a 16-byte key, bits for a 1024-bit pair.
    CK_ULONG len16 = 16, bits = 1024, size, secret = CKO_SECRET_KEY, aesType = CKK_AES;  // class and key type
    CK_ATTRIBUTE keyT[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aesType, sizeof aesType},
                           {CKA_TOKEN, &kFalse, 1}, {CKA_VALUE_LEN, &len16, sizeof len16}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // A null mechanism and a null out handle are refused; the generated key has a size.
    EXPECT_EQ((Rvs{p11->C_GenerateKey(h, nullptr, keyT, 4, &key), p11->C_GenerateKey(h, &aes, keyT, 4, nullptr),
                   p11->C_GenerateKey(h, &aes, keyT, 4, &key), p11->C_GetObjectSize(h, key, &size)}),
              (Rvs{CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD, CKR_OK, CKR_OK}));
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kTrue, 1}};
    CK_OBJECT_HANDLE pub, priv;
    // A token key pair, asked for before the login.
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &rsa, pubT, 3, privT, 2, &pub, &priv), CKR_USER_NOT_LOGGED_IN);
    Login();
    // A null public-key out handle is refused.
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &rsa, pubT, 3, privT, 2, nullptr, &priv), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_GenerateKeyPair(h, &rsa, pubT, 3, privT, 2, &pub, &priv), CKR_OK);
    EXPECT_NE(pub, priv);
    EXPECT_EQ(p11->C_GetObjectSize(h, priv, &size), CKR_OK);
}

// Two threads read an object a third destroys: each read answers the value or an invalid handle, nothing hangs.
TEST_F(Objects, ReadersRaceADestroyer)
{
    // 20 rounds, each with a fresh object.
    for (int round = 0; round < 20; ++round) {
        const CK_OBJECT_HANDLE o = Create("contested");
        std::atomic<bool> bad{false};
        // Reads until the handle is gone; any label other than the object's, "<error>" included,
        // marks the round bad.
        auto reader = [&] {
            for (std::string label; (label = Label(o)) != "<gone>";)
                if (label != "contested") return void(bad = true);
        };
        ASSERT_TRUE(FinishesWithin(std::chrono::seconds(10), [&] {
            std::thread r1(reader), r2(reader);
            // 1 ms gives the readers time to start before the destroy.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(p11->C_DestroyObject(h, o), CKR_OK);
            r1.join(), r2.join();
        }));
        EXPECT_FALSE(bad);
    }
}

// Handle bits, the owning handle collection, the keyed container, and handle resolution through the registry.
constexpr auto kShort = std::chrono::milliseconds(100);
// kShort is how long a call must stay blocked to count as waiting; kDeadline bounds waits that
// must end.
constexpr auto kDeadline = std::chrono::seconds(10);

// An element that counts its own destruction.
struct Counted : CHandleObject {
    // deleted, when given, counts destructions; tag marks the element for the order checks.
    explicit Counted(std::atomic<int>* deleted = nullptr, int tag = 0) : deleted(deleted), tag(tag) {}
    ~Counted() override { if (deleted) ++*deleted; }
    std::atomic<int>* deleted;
    int tag;
};
// Valid only for elements made as Counted, which all elements in these tests are.
int TagOf(CHandleObject* o) { return static_cast<Counted*>(o)->tag; }

// Takes the exclusive lock that the NoLock add needs, hands the element to the collection and
// returns its handle.
CK_ULONG Add(CHandleCollection& c, CHandleObject* o)
{
    CExclusiveLocker hold(c);
    return c.AddHandleElementNoLock(std::unique_ptr<CHandleObject>(o));
}

// Handles carry tag, collection id and key; the collection walks its elements in key order.
TEST(HandleCollection, AddGivesHandleWithTagIdAndKey)
{
    CHandleCollection c;
    Counted* a = new Counted(nullptr, 10);
    // Keys go 1, 2, 3 in the order of adding.
    const CK_ULONG ha = Add(c, a), hb = Add(c, new Counted(nullptr, 20));
    Add(c, new Counted(nullptr, 30));
    // The element learns its handle and its collection; the tag is non-zero.
    EXPECT_TRUE(ha == a->GetHandle() && &c == a->Collection() && CHandleObject::Tag(ha) != 0);
    EXPECT_EQ(std::make_pair(CHandleObject::ElementKey(ha), CHandleObject::ElementKey(hb)), std::make_pair(1UL, 2UL));
    EXPECT_EQ(c.Id(), CHandleObject::CollectionId(ha));
    // MakeHandle rebuilds ha from its tag, the collection id and key 1.
    EXPECT_EQ(CHandleObject::MakeHandle(CHandleObject::Tag(ha), c.Id(), 1), ha);
    EXPECT_EQ(3UL, c.Size());
    std::vector<int> seen;
    c.ForEach([&](CHandleObject* o) { seen.push_back(TagOf(o)); });
    c.ForEach_NoLock([&](CHandleObject* o) { seen.push_back(TagOf(o)); });
    // Both walks go in key order, the locked one and the unlocked one.
    EXPECT_EQ((std::vector<int>{10, 20, 30, 10, 20, 30}), seen);
    // FindIf gives the first match in key order, here tag 20's handle; no match gives 0.
    EXPECT_EQ(hb, c.FindIf([](CHandleObject* o) { return TagOf(o) >= 20; }));
    EXPECT_EQ(0UL, c.FindIf([](CHandleObject*) { return false; }));
    // A shared hold for the NoLock lookups; 0 and ha + 3 name no element.
    CSharedLocker hold(c);
    EXPECT_EQ((std::vector<CHandleObject*>{c.GetElementNoLock(ha), c.GetElementNoLock(0), c.GetElementNoLock(ha + 3)}),
              (std::vector<CHandleObject*>{a, nullptr, nullptr}));
    // A null element is refused.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { c.AddHandleElementNoLock(nullptr); }));
    std::set<CK_ULONG> ids = {c.Id()};  // ids unique among the live collections
    // 200 collections alive at once: their ids are non-zero, at most 0xFFF and all different.
    std::vector<std::unique_ptr<CHandleCollection>> live(200);
    for (auto& other : live) {
        other = std::make_unique<CHandleCollection>();
        EXPECT_TRUE(other->Id() != 0 && other->Id() <= 0xFFFUL && ids.insert(other->Id()).second) << other->Id();
    }
}

TEST(HandleCollection, KeysNotReusedWhileLiveAndTagMovesOnWrap)
{
    CHandleCollection c;
    std::atomic<int> deleted{0};
    // Key 1 stays in use through the wrap.
    const CK_ULONG first = Add(c, new Counted(&deleted));  // key 1 stays alive
    CK_ULONG last = 0;
    {
        CExclusiveLocker hold(c);
        // Keys 2 to 0xFFFF are each added and removed at once, 0xFFFE elements in all.
        for (CK_ULONG k = 2; k <= 0xFFFF; ++k)  // every other key, each deleted at once
            c.RemoveAndDeleteElementNoLock(last = c.AddHandleElementNoLock(std::make_unique<Counted>(&deleted)));
        EXPECT_EQ(0xFFFFUL, CHandleObject::ElementKey(last));
        // The counter wraps: key 1 is alive, so the next element gets key 2 under the next tag.
        const CK_ULONG next = c.AddHandleElementNoLock(std::make_unique<Counted>(&deleted));
        // The tag moves one past first's.
        EXPECT_EQ(std::make_tuple(CHandleObject::ElementKey(next), CHandleObject::Tag(next)),
                  std::make_tuple(2UL, CHandleObject::Tag(first) + 1));
        // The old handle with key 2 names nothing, the new one its element.
        EXPECT_TRUE(!c.GetElementNoLock(CHandleObject::MakeHandle(CHandleObject::Tag(first), c.Id(), 2)) &&
                    c.GetElementNoLock(next) && c.GetElementNoLock(first));
    }
    // Only the 0xFFFE removed elements are gone; first and next remain until c is destroyed.
    EXPECT_EQ(0xFFFE, deleted.load());
}

TEST(HandleCollection, FullCollectionRefusesAndDeletesTheNewcomer)
{
    CHandleCollection c;
    std::atomic<int> deleted{0};
    CExclusiveLocker hold(c);
    std::set<CK_ULONG> keys;
    // Fills every key from 1 to 0xFFFF.
    for (CK_ULONG k = 1; k <= 0xFFFF; ++k)
        keys.insert(CHandleObject::ElementKey(c.AddHandleElementNoLock(std::make_unique<Counted>())));
    EXPECT_EQ(0xFFFFu, keys.size());
    // With no key left the add is refused, and the new element is deleted rather than kept.
    EXPECT_EQ(CKR_HOST_MEMORY, CodeOf([&] { c.AddHandleElementNoLock(std::make_unique<Counted>(&deleted)); }));
    EXPECT_EQ(1, deleted.load());
}

// Removal of the collection's own handles, conditional deletion, DeleteAndClear and the destructor free elements.
TEST(HandleCollection, ConditionalDeleteClearAndDestruction)
{
    std::atomic<int> deleted{0};
    auto owned = std::make_unique<CHandleCollection>();
    CHandleCollection& c = *owned;
    CHandleCollection other;
    // h has tag 0; six more elements follow with tags 1 to 6.
    const CK_ULONG h = Add(c, new Counted(&deleted, 0)), foreign = Add(other, new Counted);
    for (int t = 1; t <= 6; ++t) Add(c, new Counted(&deleted, t));
    // Held exclusively by hand for the NoLock calls, and released before DeleteAndClear takes the
    // lock itself.
    c.GetExclusive();
    // 0, a handle from the other collection, an unknown key, and h with the bit at kTagShift
    // flipped.
    for (CK_ULONG bad : {0UL, foreign, h + 9, h ^ (1UL << CHandleObject::kTagShift)})
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { c.RemoveAndDeleteElementNoLock(bad); })) << std::hex << bad;
    c.RemoveAndDeleteElementNoLock(h);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { c.RemoveAndDeleteElementNoLock(h); }));
    // One deletion so far; the counter restarts at 0.
    EXPECT_EQ(1, deleted.exchange(0));
    const auto gone = [&] { return std::make_pair(deleted.load(), c.Size()); };  // deleted, left
    // Even tags 2, 4 and 6 go; 1, 3 and 5 stay.
    EXPECT_EQ(3UL, c.DeleteAndClearCondNoLock([](CHandleObject* o) { return TagOf(o) % 2 == 0; }));
    EXPECT_EQ(gone(), std::make_pair(3, 3UL));
    int calls = 0;  // a predicate that throws: what it took is deleted, the rest stays
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] {
                  c.DeleteAndClearCondNoLock([&](CHandleObject*) {
                      if (++calls == 2) throw ckeGeneralError();
                      return true;
                  });
              }));
    // The first call took its element, which is deleted; the throw on the second leaves 2 of the
    // 3.
    EXPECT_EQ(gone(), std::make_pair(4, 2UL));
    c.DeleteAndClearNoLock();
    // The last two go, making 6 deleted.
    EXPECT_EQ(gone(), std::make_pair(6, 0UL));
    // Release ends the manual hold; the locking DeleteAndClear then deletes the newly added
    // element, the seventh.
    c.Release(), Add(c, new Counted(&deleted)), c.DeleteAndClear();
    EXPECT_EQ(7, deleted.load());
    // Destroying the collection deletes what it still holds, the eighth.
    Add(c, new Counted(&deleted)), owned.reset();
    EXPECT_EQ(8, deleted.load());
}

TEST(HandleCollection, DestructionWaitsForHolders)
{
    auto c = std::make_unique<CHandleCollection>();
    CHandleCollection* raw = c.get();
    std::atomic<int> deleted{0};
    Add(*c, new Counted(&deleted));
    std::promise<void> held, letGo;
    // Holds the collection shared until letGo, then gives it back.
    std::thread holder([&] { raw->GetShared(), held.set_value(), letGo.get_future().wait(), raw->ReleaseReference(); });
    held.get_future().wait();
    auto destroyed = std::async(std::launch::async, [&] { c.reset(); });
    // Destruction is still blocked after kShort, and nothing has been deleted.
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(kShort));
    EXPECT_EQ(0, deleted.load());
    letGo.set_value();
    // Once the hold is given back, destruction finishes and deletes the element.
    EXPECT_EQ(std::future_status::ready, destroyed.wait_for(kDeadline));
    holder.join();
    EXPECT_EQ(1, deleted.load());
}

TEST(ObjectCollection, KeyedContainerTable)
{
    CObjectCollection<int> m;
    int a = 1, b = 2;
    // Keys 5 and 3; the container stores only the pointers.
    m.AddElementByKey(5, &a), m.AddElementByKey(3, &b);
    // A key already present is refused.
    EXPECT_EQ(CKR_HOST_MEMORY, CodeOf([&] { m.AddElementByKey(5, &b); }));
    EXPECT_TRUE(m.GetElement(5) == &a && m.GetElement(4) == nullptr && m.begin()->first == 3);  // in key order
    // The first removal returns b; the second finds nothing.
    EXPECT_EQ((std::vector<int*>{m.RemoveElement(3), m.RemoveElement(3)}), (std::vector<int*>{&b, nullptr}));
    EXPECT_EQ(1UL, m.Size());
    m.Clear();
    EXPECT_TRUE(m.Size() == 0 && a == 1);  // the container never frees what it points to
}

class SuperCollectionTest : public ::testing::Test {
protected:
    void SetUp() override { CSuperCollection::AddHandleCollection(m_c); }
    void TearDown() override { CSuperCollection::RemoveHandleCollection(m_c); }
    // Declared before m_c, so m_c is destroyed first, while the registry scope still lives.
    TestSupport::RegistryScope m_registry;
    CHandleCollection m_c;
};

TEST_F(SuperCollectionTest, InvalidHandlesTable)
{
    const CK_ULONG h = Add(m_c, new Counted);
    CHandleCollection unregistered;
    const CK_ULONG foreign = Add(unregistered, new Counted);
    // Nothing, a collection not registered, an unknown key, a stale tag, no such collection.
    const CK_ULONG stale = h ^ (3UL << CHandleObject::kTagShift), none = CHandleObject::MakeHandle(1, 0xFFF, 1);
    // Both resolution paths refuse each bad handle.
    for (CK_ULONG b : {0UL, foreign, h + 1, stale, none}) {
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRef(b); }))
            << std::hex << b;
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRefNoLocks(b); }));
    }
    EXPECT_TRUE(TestSupport::CanTakeWithin(m_c, true, kDeadline));  // a failed resolution leaves no hold
    // Releasing null, or an object in no collection, is refused.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([] { CSuperCollection::ReleaseObject(nullptr); }));
    Counted loose;
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::ReleaseObject(&loose); }));
}

TEST_F(SuperCollectionTest, RegistryRulesTable)
{
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CSuperCollection::AddHandleCollection(m_c); }));  // twice
    CHandleCollection other;
    CSuperCollection::RemoveHandleCollection(other);  // never registered: ignored
    const CK_ULONG h = Add(m_c, new Counted);
    // With the registry deleted and its pointer null, a lookup answers invalid handle and
    // registering fails.
    delete std::exchange(CSuperCollection::ms_pCollections, nullptr);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRef(h); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CSuperCollection::AddHandleCollection(other); }));
    // A fresh registry with m_c in it again, so TearDown's removal finds it.
    CSuperCollection::ms_pCollections = new CSuperCollection(), CSuperCollection::AddHandleCollection(m_c);
}

// Two readers hold one element together; a destroyer waits for both, and then the handle answers invalid.
TEST_F(SuperCollectionTest, DestroyWaitsForEveryReader)
{
    std::atomic<int> deleted{0};
    const CK_ULONG h = Add(m_c, new Counted(&deleted));
    // One promise pair per reader, so each holds its reference until told to let go.
    std::promise<void> bothHeld[2], letGo[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&, i] {
            CHandleObject* o = CSuperCollection::GetObjectByHandleWithRef(h);
            bothHeld[i].set_value(), letGo[i].get_future().wait(), CSuperCollection::ReleaseObject(o);
        });
    // Both readers hold a reference before the destroy starts.
    for (auto& p : bothHeld) ASSERT_EQ(std::future_status::ready, p.get_future().wait_for(kDeadline));
    auto destroyer =
        std::async(std::launch::async, [&] { CExclusiveLocker hold(m_c); m_c.RemoveAndDeleteElementNoLock(h); });
    // Still waiting with both references out, and again after the first is given back.
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    letGo[0].set_value();
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    EXPECT_EQ(0, deleted.load());
    letGo[1].set_value();
    // The second release lets the destroy finish.
    ASSERT_EQ(std::future_status::ready, destroyer.wait_for(kDeadline));
    for (auto& t : readers) t.join();
    EXPECT_EQ(1, deleted.load());
    // The key is gone, so the handle no longer resolves.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRef(h); }));
}

// A resolution waiting for a collection then taken out of the registry fails cleanly; the removal waits for it.
TEST_F(SuperCollectionTest, RemovalDuringResolutionFailsIt)
{
    CHandleCollection doomed;
    CSuperCollection::AddHandleCollection(doomed);
    const CK_ULONG h = Add(doomed, new Counted);
    // An exclusive hold blocks the resolver on this collection.
    doomed.GetExclusive();
    auto resolver = std::async(std::launch::async, [&] {
        return CodeOf([&] { CSuperCollection::ReleaseObject(CSuperCollection::GetObjectByHandleWithRef(h)); });
    });
    EXPECT_EQ(std::future_status::timeout, resolver.wait_for(kShort));
    // The removal waits for the blocked resolution.
    auto remover = std::async(std::launch::async, [&] { CSuperCollection::RemoveHandleCollection(doomed); });
    EXPECT_EQ(std::future_status::timeout, remover.wait_for(kShort));
    // Releasing lets the resolution go on, find the collection removed and fail, and lets the
    // removal finish.
    doomed.Release();
    ASSERT_EQ(std::make_pair(resolver.wait_for(kDeadline), remover.wait_for(kDeadline)),
              std::make_pair(std::future_status::ready, std::future_status::ready));
    // The resolution fails with an invalid handle rather than another error or a hang.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, resolver.get());
    // No hold is left on doomed.
    EXPECT_TRUE(TestSupport::CanTakeWithin(doomed, true, kDeadline));
}

}  // namespace
}  // namespace CryptokiTest
