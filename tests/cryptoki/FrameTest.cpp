// The call frame: exceptions to CK_RV, refusals before C_Initialize, functions left out, the exact set of exports;
// C_Initialize / C_Finalize rules, C_GetInfo, forks after C_Initialize; the slot list, slot information,
// C_WaitForSlotEvent and C_Finalize with listeners running; the per-reader segment: shared by the reader's processes,
// its event counter, bounds and mode, removed by the last.
#include "CryptokiFixture.h"

#include <dlfcn.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cryptoki/CallFrame.h"
#include "cryptoki/handles/SuperCollection.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "objects/PKCSObject.h"
#include "platform/Logger.h"
#include "platform/ckExcept.h"
#include "tests/support/CodeOf.h"
#include "tests/support/CryptokiNames.h"

namespace CryptokiTest {
namespace {

// One row of the exception table: the row's name, the body run inside the frame and the CK_RV the
// frame must hand back for what that body throws.
struct Mapping { const char* name; std::function<void()> thrower; CK_RV expected; };

class ExceptionMapping : public Initialized, public ::testing::WithParamInterface<Mapping> {};

// Each row runs twice, once under each hold, so the exception-to-code translation is checked for
// shared and exclusive entry alike.
TEST_P(ExceptionMapping, ThroughTheFrame)
{
    const Mapping& m = GetParam();
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Shared, m.thrower), m.expected);
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Exclusive, m.thrower), m.expected);
    // The locks were given back on the way out: an exclusive call gets in.
    EXPECT_TRUE(FinishesWithin(std::chrono::seconds(5), [] {
        // If a thrown exception had left the shared or exclusive hold taken, this exclusive entry
        // would block, so FinishesWithin bounds it to five seconds instead of hanging the suite.
        EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Exclusive, [] {}), CKR_OK);
    }));
}

// ckeOK is an early return that still yields CKR_OK, and bad_alloc becomes CKR_HOST_MEMORY. A
// vendor exception keeps its own code. Any other std::exception, or a thrown non-exception such as
// an int, collapses to CKR_GENERAL_ERROR.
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

// Calls f with a value-initialised argument of each parameter type, so every pointer is null and
// every integer zero; for example, a function taking (CK_SLOT_ID, CK_SLOT_INFO_PTR) is called as
// f(0, nullptr).
template <class... Args> CK_RV Zeros(CK_RV (*f)(Args...)) { return f(Args()...); }

// QOR_ZERO reads the entry from the function list, QOR_OUT does the same but marks the function as
// not offered, and QOR_CALL passes the given arguments instead of zeros.
#define QOR_ZERO(Name) Call{#Name, [](const Api& api) { return Zeros(api.f->Name); }}
#define QOR_OUT(Name) Call{#Name, [](const Api& api) { return Zeros(api.f->Name); }, true}
#define QOR_CALL(Name, ...) Call{#Name, [](const Api& api) { return api.f->Name(__VA_ARGS__); }}
// Vendor functions are not in the standard list, so they are looked up by name in the loaded
// module and cast to the type of the declaration in QorPkcs11Ext.h.
#define QOR_VENDOR(Name) \
    Call{#Name, [](const Api& api) { return Zeros(reinterpret_cast<decltype(&Name)>(dlsym(api.h, #Name))); }}

// Built once on first use; it holds the 66 standard entries after C_Initialize and
// C_GetFunctionList, plus 12 vendor functions. C_WaitForSlotEvent gets CKF_DONT_BLOCK so the loop
// after initialisation cannot stall on it.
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
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here with a
    // dlerror message. RTLD_LOCAL keeps the module's symbols out of the global namespace.
    void* h = dlopen(QOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(get(&list), CKR_OK);
    // The version is folded as major*100+minor, so 2.20 gives 2*100+20 = 220.
    EXPECT_EQ(list->version.major * 100 + list->version.minor, 220);
    // Reads the function pointers from C_Initialize onward as a flat array, which relies on the
    // list holding nothing but pointers after its version. Entry i must equal the exported symbol
    // of the i-th standard name, which checks both the order and that each slot is the exported
    // function.
    void* const* entries = reinterpret_cast<void* const*>(&list->C_Initialize);
    for (size_t i = 0; i < 68; ++i) EXPECT_EQ(entries[i], dlsym(h, TestSupport::kStandardFunctionNames[i])) << i;
    const Api loaded{list, h};
    // Pins the table's size so a row added or dropped fails here rather than silently changing
    // what is covered.
    ASSERT_EQ(EveryFunctionButInitAndList().size(), 66u + 12u);
    // Before initialisation every row, C_Finalize included, must refuse with "not initialised",
    // whatever its arguments.
    for (const Call& c : EveryFunctionButInitAndList())
        EXPECT_EQ(c.call(loaded), CKR_CRYPTOKI_NOT_INITIALIZED) << c.name;
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    for (const Call& c : EveryFunctionButInitAndList()) {
        const std::string name = c.name;
        // Calling C_Finalize here would end the initialisation, and every later row would then
        // answer "not initialised".
        if (name == "C_Finalize") continue;
        const CK_RV rv = c.call(loaded);
        EXPECT_NE(rv, CKR_CRYPTOKI_NOT_INITIALIZED) << name;
        // A function not offered must answer CKR_FUNCTION_NOT_SUPPORTED. Offered ones may return
        // any code for their null arguments except "not initialised".
        EXPECT_TRUE(!c.leftOut || rv == CKR_FUNCTION_NOT_SUPPORTED) << name << " 0x" << std::hex << rv;
        EXPECT_TRUE(name != "C_SeedRandom" || rv == CKR_RANDOM_SEED_NOT_SUPPORTED) << std::hex << rv;
    }
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
    dlclose(h);
}

// Runs nm on the module and reads its output as whitespace-separated triples of address, type and
// name. The field widths keep each read inside its buffer. If popen fails the set stays empty, and
// the exports test then reports every expected name missing.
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
    // The two functions left out of the call table, the 78 names in the table and every
    // prefix-plus-word name from the groups below; the set merges any name that appears twice.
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
    // Each word gets its group's prefix, so "QORTalk" with "Transmit" gives "QORTalkTransmit". The
    // same word under two prefixes, such as GetChallenge, yields two distinct names.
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
    // 80 Cryptoki names plus 124 wrapper names; a word repeated within one group would be merged
    // by the set and show up as a smaller count here.
    ASSERT_EQ(expected.size(), 80u + 124u);
    // The check runs both ways: a name missing from the module fails the first loop, and an extra
    // export, such as a leaked C++ symbol, fails the second.
    for (const auto& n : expected) EXPECT_TRUE(exported.count(n)) << "missing export: " << n;
    for (const auto& n : exported) EXPECT_TRUE(expected.count(n)) << "unexpected export: " << n;
}

// Every call logs its start line and its end (or its exception's) line to the trace file the environment names.
TEST_F(Initialized, TraceLines)
{
    // The process id keeps parallel test runs from sharing a file. Removing the file first stops
    // stale text from satisfying the searches below.
    const std::string log = "/tmp/qor-frame-trace-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    // The fixture has already initialised the module, so these lines reach the file only if the
    // name is taken up after C_Initialize.
    setenv("QOR_PKCS_LOG_FILENAME", log.c_str(), 1);
    CK_SLOT_INFO info;
    EXPECT_EQ(p11->C_GetSlotInfo(0, &info), CKR_OK);
    // The slot id 0x2A is logged in lowercase hex as "2a". Only the "Error = 0x3" prefix of the
    // End line is matched below (CKR_SLOT_ID_INVALID is 0x3), so the text after the code is not
    // fixed.
    EXPECT_EQ(p11->C_GetSlotInfo(0x2A, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11->C_CloseSession(0x1F), CKR_SESSION_HANDLE_INVALID);
    // Each of the three exception kinds must leave its own End line: CKR_OK, std::bad_alloc and
    // catch(...).
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Shared, [] { throw ckeOK(); }), CKR_OK);
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Shared, [] { throw std::bad_alloc(); }), CKR_HOST_MEMORY);
    EXPECT_EQ(Frame::Run({"C_Test"}, Frame::Hold::Shared, [] { throw 1; }), CKR_GENERAL_ERROR);
    // Cleared so that later tests in this process do not keep writing to the removed file.
    unsetenv("QOR_PKCS_LOG_FILENAME");
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(log.c_str());
    // Each expected line is searched for anywhere in the text, so the test does not check the
    // order of the lines, only that each one is present.
    for (const char* line : {"\n==> C_GetSlotInfo - Start (slotID =0)\n", "<== C_GetSlotInfo - End\n",
                             "\n==> C_GetSlotInfo - Start (slotID =2a)\n", "<== End (Error = 0x3",
                             "\n==> C_CloseSession - Start (hSession =1f)\n", "<== End (Error = 0xb3",
                             "<== End (CKR_OK)\n", "<== End (std::bad_alloc)\n", "<== End (catch(...))\n"})
        EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << text;
}

// The stubs only make the callback pointers non-null; the rows check the return code of
// C_Initialize and nothing the module does with the callbacks.
CK_RV CreateMutexStub(CK_VOID_PTR_PTR) { return CKR_OK; }
CK_RV MutexStub(CK_VOID_PTR) { return CKR_OK; }

// callbacks: the mutex callbacks given (none, only CreateMutex, or all four)
struct InitCase { const char* name; int callbacks; CK_FLAGS flags; bool reserved; CK_RV expected; };

class InitializeArgs : public Uninitialized, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitializeArgs, Rules)
{
    const InitCase& c = GetParam();
    int dummy = 0;
    // callbacks above 0 sets CreateMutex, and above 1 also sets the other three. So 1 gives a
    // partial set and 4 gives all four; reserved points pReserved at a local.
    CK_C_INITIALIZE_ARGS args = {c.callbacks > 0 ? CreateMutexStub : nullptr, c.callbacks > 1 ? MutexStub : nullptr,
                                 c.callbacks > 1 ? MutexStub : nullptr, c.callbacks > 1 ? MutexStub : nullptr,
                                 c.flags, c.reserved ? &dummy : nullptr};
    EXPECT_EQ(p11->C_Initialize(&args), c.expected);
    // A refused initialisation leaves the module uninitialised.
    CK_INFO info;
    // C_GetInfo then tells whether the module ended up initialised: OK only after an accepted
    // call, "not initialised" after any refused one.
    EXPECT_EQ(p11->C_GetInfo(&info), c.expected == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED);
}

// The callbacks come all or none, or the call is CKR_ARGUMENTS_BAD. Callbacks without
// CKF_OS_LOCKING_OK give CKR_CANT_LOCK, and a non-null pReserved gives CKR_ARGUMENTS_BAD.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, InitializeArgs,
    ::testing::Values(InitCase{"NoCallbacks", 0, 0, false, CKR_OK},
                      InitCase{"OsLockingOnly", 0, CKF_OS_LOCKING_OK, false, CKR_OK},
                      InitCase{"CallbacksWithOsLocking", 4, CKF_OS_LOCKING_OK, false, CKR_OK},
                      InitCase{"CallbacksWithoutOsLocking", 4, 0, false, CKR_CANT_LOCK},
                      InitCase{"SomeCallbacksOnly", 1, CKF_OS_LOCKING_OK, false, CKR_ARGUMENTS_BAD},
                      InitCase{"ReservedSet", 0, 0, true, CKR_ARGUMENTS_BAD},
                      // Set by common clients; the module still runs its listeners.
                      InitCase{"ThreadsFlagAccepted", 0,
                               CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK, false, CKR_OK}),
    TestSupport::RowName());

TEST_F(Uninitialized, InitializeFinalizeCycle)
{
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Three rounds show that finalising allows a fresh initialisation, with the globals rebuilt
    // each time.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        // The global objects live from initialise to finalise.
        EXPECT_TRUE(IPKCSObject::ms_valueSet && CSuperCollection::ms_pCollections && g_logger);
        EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
        EXPECT_EQ(p11->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
        CK_INFO info;
        ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
        EXPECT_EQ(info.cryptokiVersion.major * 100 + info.cryptokiVersion.minor, 220);
        EXPECT_EQ(info.flags, 0u);
        // Blank padded, never NUL terminated.
        EXPECT_EQ(info.manufacturerID[sizeof info.manufacturerID - 1], ' ');
        EXPECT_EQ(info.libraryDescription[sizeof info.libraryDescription - 1], ' ');
        int dummy = 0;
        // A non-null reserved pointer is refused and leaves the module initialised, which the
        // following C_Finalize returning OK confirms.
        EXPECT_EQ(p11->C_Finalize(&dummy), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        // Finalising must free the globals and reset their pointers to null, or the next round's
        // C_Initialize would find them still set.
        EXPECT_TRUE(!IPKCSObject::ms_valueSet && !CSuperCollection::ms_pCollections && !g_logger);
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
}

// A child forked after C_Initialize starts uninitialised and initialises on its own; the parent's module goes on.
TEST_F(Initialized, ForkedChildInitialisesOnItsOwn)
{
    // The child's steps each have their own return code, 1, 3 or 5, so rc tells which one failed.
    // A count of 2 means the child sees both of the fixture's readers through its own
    // initialisation.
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
    // The parent's module and listener still follow its reader.
    readers.a().removeCard();
    CK_SLOT_INFO info;
    EXPECT_TRUE(Eventually([&] { return p11->C_GetSlotInfo(0, &info) == CKR_OK && !(info.flags & CKF_TOKEN_PRESENT); }))
        << "the card's removal";
}

// Forks over and over while the listeners are busy following card events. A child that inherited a lock a listener held
// inside the allocator would hang at its first allocation and be killed at its time limit.
TEST_F(Initialized, ForksWhileListenersWork)
{
    // The test's own thread changes the card, never during a fork (after its first change: its start-up allocates, and
    // a fork then would leave the child an allocator lock no thread of its own holds).
    std::mutex changing;
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    // Toggles reader A's card about once a millisecond, and only while holding `changing`. The
    // main loop holds the same mutex across each fork, so no child is forked in the middle of a
    // change.
    std::thread changer([&] {
        bool present = true;
        while (!done) {
            {
                std::lock_guard<std::mutex> hold(changing);
                present ? readers.a().removeCard() : readers.a().insertCard();
                present = !present, ++changes;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Leaves the card inserted on the way out so the final check can expect a token in slot 0.
        std::lock_guard<std::mutex> hold(changing);
        readers.a().insertCard();
    });
    EXPECT_TRUE(Eventually([&] { return changes.load() > 0; }));
    int failed = 0;
    // Stops at the first failing round so that one hang costs a single ten-second limit rather
    // than a hundred.
    for (int round = 0; round < 100 && failed == 0; ++round) {
        std::unique_lock<std::mutex> hold(changing);
        const int rc = InChildWithin(std::chrono::seconds(10), [this, round] {
            // Every child allocates 64 strings of 200 bytes, so an allocator lock inherited from a
            // listener would hang it. Rounds 0, 10, … 90 also run a full initialise, slot list and
            // finalise in the child.
            std::vector<std::string> blocks(64, std::string(200, 'x'));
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
    // Joining is bounded so a changer stuck in a card change fails the test instead of hanging it.
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(10), [&] { changer.join(); }));
    // The listeners still follow the reader after all those forks.
    CK_SLOT_INFO info;
    EXPECT_TRUE(Eventually([&] { return p11->C_GetSlotInfo(0, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT); }));
}

using TestSupport::CodeOf;

// Until a card is recognised the slot has no token.
TEST_F(Initialized, SlotListSlotInformationAndAbsentTokens)
{
    // The fixture offers two readers, A with a card and B without, so there are 2 slots of which 1
    // has a token present.
    CK_ULONG count = 0, present = 0;
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &present), CKR_OK);
    EXPECT_EQ(std::make_pair(count, present), std::make_pair(2UL, 1UL));
    std::vector<CK_SLOT_ID> ids(2, 99);
    // With room for 1 of 2 ids the call answers CKR_BUFFER_TOO_SMALL and sets count to the 2
    // needed. The array keeps its 99s, and the retry with count now 2 succeeds.
    count = 1;
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, ids.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::make_pair(count, ids[0]), std::make_pair(2UL, 99UL));  // nothing written
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, ids.data(), &count), CKR_OK);
    EXPECT_EQ(ids, (std::vector<CK_SLOT_ID>{0, 1}));
    // Asking only for slots with a token shrinks count from 2 to 1 and puts slot 0 first.
    count = 2;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, ids.data(), &count), CKR_OK);
    EXPECT_EQ(std::make_pair(count, ids[0]), std::make_pair(1UL, 0UL));
    CK_SLOT_INFO info;
    EXPECT_EQ(p11->C_GetSlotInfo(0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetSlotInfo(2, &info), CKR_SLOT_ID_INVALID);
    // ~0UL, the largest id, is refused like 2, the first id past the list.
    EXPECT_EQ(p11->C_GetSlotInfo(~0UL, &info), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(p11->C_GetSlotInfo(0, &info), CKR_OK);
    // Slot 0 reports a token present even though C_GetTokenInfo below says the token is not
    // recognised. Card presence and token recognition are reported separately.
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
    const std::string name = ReaderName('A');
    // The description begins with the reader's name and is padded with blanks up to its last byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), name.size()), name);
    EXPECT_EQ(info.slotDescription[sizeof info.slotDescription - 1], ' ');
    ASSERT_EQ(p11->C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    // Following the card through a real pcscd is CryptokiPcscd's.
    CK_SLOT_ID slot = 99;
    int dummy = 0;
    // No event is pending, so the non-blocking wait returns CKR_NO_EVENT. A non-null reserved
    // pointer or a null slot pointer is refused before any waiting.
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &dummy), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    CK_TOKEN_INFO token;
    CK_SESSION_HANDLE h = 0;
    // The card in slot 0 is not recognised, slot 1 has no card, and 7 is past both slots;
    // C_OpenSession gives the same answers for slots 0 and 1.
    EXPECT_EQ(p11->C_GetTokenInfo(0, &token), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(p11->C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11->C_GetTokenInfo(7, &token), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
}

// A token that cannot be built at first is tried again while the card stays in.
TEST_F(Uninitialized, FailedTokenBuildsAreTriedAgain)
{
    static std::atomic<int> builds{0};
    // The counter is static so the captureless maker can reach it. The first two build attempts
    // return null and the third returns a TestToken, so GetTokenInfo succeeds only after two
    // retries.
    SetTokenMaker([](CSlot& slot) -> IToken* { return ++builds < 3 ? nullptr : new TestSupport::TestToken(slot); });
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO info;
    EXPECT_TRUE(Eventually([&] { return p11->C_GetTokenInfo(0, &info) == CKR_OK; }));
}

// C_Finalize ends a blocked C_WaitForSlotEvent ("not initialised") without waiting out the listeners' waits.
TEST_F(Initialized, FinalizeEndsBlockedWaitAndListeners)
{
    std::promise<CK_RV> result;
    std::future<CK_RV> waited = result.get_future();
    // Flags 0 makes the wait block. The promise carries its result out of the thread so the main
    // thread can bound how long it waits for it.
    std::thread waiter([&] {
        CK_SLOT_ID slot;
        result.set_value(p11->C_WaitForSlotEvent(0, &slot, nullptr));
    });
    // Gives the waiter time to enter the blocking wait before C_Finalize; this is a delay, not a
    // guarantee.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(5), [&] { EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK); }));
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The woken wait reports the module as finalised rather than any slot event.
    EXPECT_EQ(waited.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    waiter.join();
}

// Works on the per-reader shared segment directly, without loading the module, using a reader name
// of its own. TearDown removes that reader's IPC objects so a failed test does not leave a segment
// behind for the next one.
class SegmentTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveReaderIpc(reader); }
    const std::string reader = ReaderName('S');
};

TEST_F(SegmentTest, SharedByTwoProcessesAndRemovedByTheLast)
{
    int id;
    {
        // The scope makes the parent's object detach before the final IPC_STAT check.
        CSharedMemory parent(reader);
        id = parent.SegmentId();
        parent.SetInitTokenVersion(7);
        const int rc = InChildWithin(std::chrono::seconds(20), [this] {
            // The child attaches the segment afresh by reader name, so reading 7 shows shared
            // memory rather than the copy fork made of the parent.
            CSharedMemory child(reader);
            if (child.GetInitTokenVersion() != 7) return 1;
            child.AdvanceEventCounter();
            child.AdvanceEventCounter();
            child.SetInitTokenVersion(8);
            return 0;
        });
        ASSERT_EQ(rc, 0);
        // The child's detach did not remove what the parent still uses.
        EXPECT_EQ(parent.GetPCSCInfo() & CSharedMemory::kEventCounterMask, 2u);
        EXPECT_EQ(parent.GetInitTokenVersion(), 8);
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        // Only the owner may read and write the segment, and the segment is 72 bytes long.
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
        EXPECT_EQ(ds.shm_segsz, 72u);
    }
    struct shmid_ds ds;
    // Once the last attached object is gone the id no longer exists, so IPC_STAT fails.
    EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << "the last process to detach removes the segment";
}

TEST_F(SegmentTest, CounterWrapsInItsLow24BitsOnly)
{
    CSharedMemory segment(reader);
    // A second mapping of the same segment lets the test plant a counter value that would
    // otherwise take millions of advances to reach.
    auto* raw = static_cast<ReaderSegment*>(shmat(segment.SegmentId(), nullptr, 0));
    ASSERT_NE(raw, reinterpret_cast<ReaderSegment*>(-1));
    // The high byte is 0xAB and the counter is 0xFFFFFE. One advance returns 0xFFFFFF; the next
    // wraps to 0, and the high byte survives, leaving 0xAB000000.
    raw->pcscInfo = 0xAB000000u | 0xFFFFFEu;
    EXPECT_EQ(segment.AdvanceEventCounter(), 0xFFFFFFu);
    EXPECT_EQ(segment.AdvanceEventCounter(), 0u);
    EXPECT_EQ(segment.GetPCSCInfo(), 0xAB000000u);
    shmdt(raw);
}

TEST_F(SegmentTest, TicketsAreBoundedAndWipedWhenEmptied)
{
    CSharedMemory segment(reader);
    // 24 bytes with the first three set to 1, 2 and 3 and the rest zero.
    const unsigned char ticket[24] = {1, 2, 3};
    // The setters report refusals as CK_RV codes: a null ticket, a user PIN length above 24, and a
    // bio length of 255 are all CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CodeOf([&] { segment.SetUserPinTicket(ticket); }), CKR_OK);
    EXPECT_EQ(CodeOf([&] { segment.SetUserPinTicket(nullptr); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { segment.SetUserPinTicketLen(24); }), CKR_OK);
    EXPECT_EQ(CodeOf([&] { segment.SetUserPinTicketLen(25); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { segment.SetBioTicketLen(255); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { segment.SetBioTicket(nullptr); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { segment.SetBioTicket(ticket); }), CKR_OK);
    EXPECT_EQ(segment.GetUserPinTicketLen(), 24);
    EXPECT_EQ(segment.GetUserPinTicket()[1], 2);
    // A length of zero also clears the stored bytes, so byte 1 drops from 2 to 0.
    segment.SetUserPinTicketLen(0);
    EXPECT_EQ(segment.GetUserPinTicket()[1], 0);
    // After SetStartTime the stored time is no longer zero.
    segment.SetStartTime();
    EXPECT_NE(*segment.GetStartTime(), 0);
}

}  // namespace
}  // namespace CryptokiTest
