// A token for tests: IToken over an in-memory card, with failures on demand
// and counters that show whether callers pair their transactions and give
// their holds back. Also a slot and a reader segment to go with it.
//
// The in-memory card holds objects as attribute lists under a card id; the
// token loads them into PKCS#11 objects, stores new ones, and keeps a
// per-object version so that a change "by another process" (Touch) makes the
// next refresh reread the object and a removal (Forget) makes it stale.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cryptoki/handles/HandleCollection.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"
#include "token/api/IToken.h"
#include "token/api/ObjectId.h"

namespace TestSupport {

class TestSharedMemory : public ISharedMemory {
public:
    TestSharedMemory();
    void LockSM() override { Lock(); }
    void UnlockSM() override { Release(); }
    void SetUserPinTicketLen(std::uint8_t length) override { m_pinTicketLen = length; }
    void SetUserPinTicket(const unsigned char* ticket) override;
    std::uint8_t GetUserPinTicketLen() const override { return m_pinTicketLen; }
    const unsigned char* GetUserPinTicket() const override { return m_pinTicket; }
    void SetBioTicketLen(std::uint8_t length) override { m_bioTicketLen = length; }
    void SetBioTicket(const unsigned char* ticket) override;
    std::uint8_t GetBioTicketLen() const override { return m_bioTicketLen; }
    const unsigned char* GetBioTicket() const override { return m_bioTicket; }
    void SetStartTime() override { m_startTime = time(nullptr); }
    const time_t* GetStartTime() const override { return &m_startTime; }
    std::uint8_t GetInitTokenVersion() const override { return m_initTokenVersion; }
    void SetInitTokenVersion(std::uint8_t version) override { m_initTokenVersion = version; }
    std::uint32_t GetPCSCInfo() const override { return m_pcscInfo; }
    void SetPCSCInfo(std::uint32_t value) { m_pcscInfo = value; }

private:
    unsigned char m_pinTicket[24] = {};
    unsigned char m_bioTicket[24] = {};
    std::uint8_t m_pinTicketLen = 0, m_bioTicketLen = 0, m_initTokenVersion = 0;
    time_t m_startTime = 0;
    std::uint32_t m_pcscInfo = 0;
};

class TestSlot : public ISlot {
public:
    explicit TestSlot(CK_SLOT_ID id = 1) : m_id(id) {}
    CK_SLOT_ID Id() const override { return m_id; }
    bool TokenPresent() const override { return m_present; }
    const char* ReaderName() const override { return "Test Reader 00 00"; }
    ISharedMemory& SharedMemory() override { return m_segment; }
    unsigned long Version() const override { return m_version; }
    void SetVersion(unsigned long version) override { m_version = version; }
    std::uint8_t InitTokenVersion() const override { return m_initTokenVersion; }
    void SetInitTokenVersion(std::uint8_t version) override { m_initTokenVersion = version; }
    void SetTokenPresent(bool present) { m_present = present; }
    TestSharedMemory& Segment() { return m_segment; }

private:
    CK_SLOT_ID m_id;
    bool m_present = true;
    unsigned long m_version = 0;
    std::uint8_t m_initTokenVersion = 0;
    TestSharedMemory m_segment;
};

// The operations that can be told to fail.
enum class Fail {
    BeginTransaction,   // BeginTransaction throws (nothing taken)
    EndTransaction,     // EndTransaction throws after giving the token lock back
    CardRead,           // GetObjectIds, GetObjectIdsByFilename
    ObjectLoad,         // InitializeObject
    UpdateTest,         // ShouldObjectBeUpdatedFromToken
    ObjectRefresh,      // CheckAndUpdateObjectFromToken
    CreateObject,
    GenerateKeyPair,
    GenerateSecretKey,
    SetAttributes,
    DeleteObject,
    GenerateRandom,
    Login,              // LoginAsUser, LoginAsSO and their second forms
    kCount
};

class TestToken : public IToken {
public:
    // One object of the in-memory card.
    struct CardObject {
        IFileSystem::ObjectType_t type;
        unsigned short id;
        IObjectId::ObjectScope_t scope;
        std::string fileName;
        bool rsa = true;
        unsigned version = 1;
        std::map<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>> attributes;
    };

    // Registers the object collection with the super collection (which must
    // exist) and takes it out again on destruction.
    explicit TestToken(ISlot& slot);
    ~TestToken() override;

    // --- Test control -------------------------------------------------------
    // The next `times` calls of that operation throw code.
    void FailNext(Fail what, CK_RV code = CKR_DEVICE_ERROR, unsigned times = 1);
    void FailAlways(Fail what, CK_RV code = CKR_DEVICE_ERROR) { FailNext(what, code, ~0u); }
    void ClearFailures();
    // Puts an object on the card (keeps the caller's id); answers the id.
    unsigned short PutCardObject(const CardObject& object);
    // Another process changed the object on the card / removed it.
    void Touch(unsigned short id);
    void Forget(unsigned short id);
    const CardObject* FindCardObject(unsigned short id) const;
    size_t CardObjectCount() const;
    void SetLoginUser(unsigned long user) { m_loginUser = user; }
    void SetValid(bool valid) { m_valid = valid; }

    // Counters.
    unsigned BeginCalls() const { return m_beginCalls; }
    unsigned BeginsReturned() const { return m_beginsReturned; }
    unsigned EndCalls() const { return m_endCalls; }
    // EndTransaction calls with no transaction open: a caller ended one it
    // never began.
    unsigned UnpairedEnds() const { return m_unpairedEnds; }
    int OpenTransactions() const { return static_cast<int>(m_beginsReturned) - static_cast<int>(m_endCalls - m_unpairedEnds); }
    // Calls per operation name ("CreateObject", "GetObjectIds", ...).
    unsigned Calls(const std::string& name) const;
    // Login flags the transactions were begun with, in order.
    const std::vector<bool>& BeginLoginFlags() const { return m_beginLoginFlags; }

    // --- IToken -------------------------------------------------------------
    CHandleCollection& SessionCollection() override { return m_sessions; }
    CHandleCollection& ObjectCollection() override { return m_objects; }
    ISlot& Slot() override { return m_slot; }
    IBaseCardAPI* GetCardAPI() override { return nullptr; }
    void DestroyInvalidObjects() override;
    unsigned long InvalidateAllHandles() override;
    unsigned long LoginUser() const override { return m_loginUser; }
    bool Valid() const override { return m_valid; }
    bool BeginTransaction(IPKCSObject* object, bool presentCredentials, bool checkPinExpiry) override;
    void EndTransaction(IPKCSObject* object, bool clearPinStatus) override;
    void AbortTransaction() override {}
    void SetReaderAsDisconnected() override {}
    void AddSession(ISession* session, CK_FLAGS flags) override;
    void CloseSession(ISession* session, CK_SESSION_HANDLE handle) override;
    bool IsPrivateId(IObjectId* id) override { return id != nullptr && id->IsPrivate(); }
    bool IsPublicId(IObjectId* id) override { return id != nullptr && id->IsPublic(); }
    bool IsVeltraId(IObjectId* id) override { return id != nullptr && id->IsVeltra(); }
    bool IsDSId(IObjectId* id) override { return id != nullptr && id->IsDS(); }
    void VerifyTheToken() override {}
    void UnverifyTheToken() override {}
    void VerifySignaturePin() override {}
    void ClearSignaturePin() override {}

    // --- IFileSystem --------------------------------------------------------
    void Initialize(unsigned char*, unsigned long, unsigned char* label, unsigned char*, unsigned int*) override;
    void CheckValidity() override {}
    void Invalidate(unsigned long version) override;
    bool InTokenRecognition() const override { return !m_valid; }
    void CheckForTokenAccessibility() const override;
    void GetInfo(CK_TOKEN_INFO* info) override;
    void GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    void GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
    bool IsWriteProtected() const override { return m_writeProtected; }
    bool TokenInitialized(unsigned char* out, unsigned long* length) override;
    void SetTokenLabel(unsigned char* label, unsigned long length) override;
    void GenerateRandom(unsigned long count, unsigned char* buffer) override;
    void StartUsingMemoryCacheCounter() override { ++m_memoryCacheUsers; }
    void EndUsingMemoryCacheCounter() override { --m_memoryCacheUsers; }
    void PreLogin(CK_USER_TYPE, unsigned char*, unsigned long, qorVerifyData&, bool& showDialog) override;
    void LoginAsUser(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData&) override;
    void LoginAsSO(CK_USER_TYPE type, unsigned char* pin, unsigned long len) override;
    void PreLogin2(CK_USER_TYPE, unsigned char*, unsigned long, qorVerifyData&, bool& showDialog) override;
    void LoginAsUser2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData&) override;
    void LoginAsSO2(CK_USER_TYPE type, unsigned char* pin, unsigned long len) override;
    void LoginAsUserWithTicket(unsigned long, unsigned char*, unsigned long) override;
    void Logout(ISession* session) override;
    void ClearPIN(CK_USER_TYPE) override { Count("ClearPIN"); }
    void InitPIN(unsigned char* pin, unsigned long len) override;
    void InitPIN2(unsigned char* pin, unsigned long len, unsigned char) override { InitPIN(pin, len); }
    void SetPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin, unsigned long newLen) override;
    void SetPIN2(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin, unsigned long newLen,
                 unsigned char) override { SetPIN(oldPin, oldLen, newPin, newLen); }
    bool SignaturePINDialogWasAlreadyOpened() override { return true; }
    void ResetSignaturePINDialogOpenedOption() override {}
    void SetPINsComplexity(unsigned char*, unsigned long) override { Count("SetPINsComplexity"); }
    void GetPINsComplexity(unsigned char*, unsigned long*) override { Count("GetPINsComplexity"); }
    void SetUserMustChange() override { Count("SetUserMustChange"); }
    void SetUserMustChangeAfterUnlock(unsigned char*, unsigned long) override { Count("SetUserMustChangeAfterUnlock"); }
    void SetUserHowManyDays(unsigned char*, unsigned long) override { Count("SetUserHowManyDays"); }
    void SetUserHowManyMinutes(unsigned char*, unsigned long) override { Count("SetUserHowManyMinutes"); }
    void GetSOPINInfo(unsigned char*, unsigned long*) override { Count("GetSOPINInfo"); }
    void VerifySOPin(unsigned char*, unsigned long) override { Count("VerifySOPin"); }
    void GetVerificationType(unsigned char*, unsigned long*, bool) override { Count("GetVerificationType"); }
    void GetBioTicket(unsigned char*, unsigned long*) override { Count("GetBioTicket"); }
    void ActivateDS(unsigned char*, unsigned long) override { Count("ActivateDS"); }
    void DeactivateDS(unsigned char*, unsigned long) override { Count("DeactivateDS"); }
    void GetDSPINInfo(unsigned char*, unsigned long*) override { Count("GetDSPINInfo"); }
    void GetDSPUKInfo(unsigned char*, unsigned long*) override { Count("GetDSPUKInfo"); }
    void CreateObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, ObjectType_t type, IPKCSObject* object,
                      unsigned char* pData, unsigned long dataLen) override;
    void GenerateKeyPairObjects(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* publicKey,
                                IPKCSObject* privateKey, unsigned char* pData, unsigned long dataLen) override;
    void GenerateSecretKeyObject(IPKCSObject* object, CK_MECHANISM_TYPE mechanism) override;
    void DeleteObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* object) override;
    unsigned long GetObjectSizeOnToken(IPKCSObject* object) override;
    void InitializeObject(IPKCSObject* object, ObjectType_t type, IObjectId& id, unsigned long*, bool loadNow) override;
    bool ShouldObjectBeUpdatedFromToken(IPKCSObject* object) override;
    void CheckAndUpdateObjectFromToken(IPKCSObject* object, bool update) override;
    void GetObjectIds(ObjectType_t type, std::vector<IObjectId*>& ids, int scope) override;
    void GetObjectIdsByFilename(unsigned char* pMapData, unsigned long mapLen, const CK_ATTRIBUTE* fileName,
                                std::vector<IObjectId*>& ids, ObjectType_t& type) override;
    std::vector<CK_OBJECT_HANDLE> GetObjects(ObjectType_t type, IObjectId& id) override;
    bool IsLoginRequiredInFindByFilename(const CK_ATTRIBUTE*) override { return false; }
    bool IsLoginRequiredInGetObjectIds(ObjectType_t, int) override { return true; }
    bool IsIdOfRSAKey(IObjectId& id) override;
    void UpdateAttribute(const IPKCSObject* object, const CAttribute* attribute, unsigned long previousLength,
                         bool cardFlag, bool toBackup) override;
    void SetAttributes(IPKCSObject* object, CK_OBJECT_HANDLE hMapFile, const CK_ATTRIBUTE* pTemplate,
                       unsigned long count, IObjectFactory& factory) override;
    bool IsDSKey(const CK_ATTRIBUTE*, unsigned long) override { return false; }
    // Operations the frame does not reach through this token yet.
    void WipeCard() override { Count("WipeCard"); }
    void RefreshCacheCounterFromCard() override { Count("RefreshCacheCounterFromCard"); }
    void SetTokenWriteProtected() override { m_writeProtected = true; }
    bool FIPSMode() override { return false; }
    bool CheckIfFIDExists(unsigned char*, unsigned long) override { return false; }
    void GetInfoStruct(unsigned char*, unsigned long*) override { Count("GetInfoStruct"); }
    void GetDiversifyData(unsigned char*, unsigned long*) override { Count("GetDiversifyData"); }
    void SetDiversifyData(unsigned char*, unsigned long) override { Count("SetDiversifyData"); }
    void InitPIN3(unsigned char* pin, unsigned long len, unsigned char) override { InitPIN(pin, len); }
    bool CheckIfPinHasExpired() override { return false; }
    void SetUserToPIN() override { Count("SetUserToPIN"); }
    void GetChallengeForUnblockPIN(unsigned char*, unsigned long) override { Count("GetChallengeForUnblockPIN"); }
    void ExtAuth(unsigned char*, unsigned long) override { Count("ExtAuth"); }
    void GetUserPINInfo(unsigned char*, unsigned long*) override { Count("GetUserPINInfo"); }
    void GetNumOfFingersEnrolled(unsigned char*, unsigned long*) override { Count("GetNumOfFingersEnrolled"); }
    void SetVerificationType(unsigned char*, unsigned long) override { Count("SetVerificationType"); }
    void CheckIfDSIsSupported(unsigned char*, unsigned long*) override { Count("CheckIfDSIsSupported"); }
    void GetDSSynchOption(unsigned char*, unsigned long*) override { Count("GetDSSynchOption"); }

    // Test PINs: the user PIN and the SO PIN the login operations accept.
    static const char* const kUserPin;
    static const char* const kSOPin;

private:
    void Count(const std::string& name);
    // Throws the failure armed for `what`, if any.
    void MaybeFail(Fail what);
    CardObject* CardObjectOf(const IPKCSObject* object);
    // Copies the card object's attributes into object.
    void Load(IPKCSObject* object, const CardObject& card);
    // Writes object to the card under a new id of its type.
    void Store(IPKCSObject* object, IFileSystem::ObjectType_t type);

    struct Armed {
        CK_RV code = CKR_OK;
        unsigned times = 0;
    };

    ISlot& m_slot;
    CHandleCollection m_sessions;
    CHandleCollection m_objects;
    mutable std::recursive_mutex m_mutex;  // guards the card and the counters
    std::map<unsigned short, CardObject> m_card;
    std::map<const IPKCSObject*, unsigned> m_loadedVersion;
    Armed m_armed[static_cast<int>(Fail::kCount)];
    std::map<std::string, unsigned> m_calls;
    std::vector<bool> m_beginLoginFlags;
    unsigned m_beginCalls = 0, m_beginsReturned = 0, m_endCalls = 0, m_unpairedEnds = 0;
    int m_memoryCacheUsers = 0;
    unsigned long m_loginUser = kLoginNobody;
    bool m_valid = true;
    bool m_writeProtected = false;
    unsigned char m_label[32];
};

// Whether another thread can take lock (exclusively or shared) within the
// time limit. A thread that is still waiting when the limit passes is left
// behind: it takes and gives back the lock once its holder lets it go.
bool CanTakeWithin(CLockable& lock, bool exclusive, std::chrono::milliseconds limit);
// Waits for the threads CanTakeWithin left behind; false when one did not
// end within the limit. A test that saw CanTakeWithin answer false calls it
// once the lock is given back, before it looks at the lock again or lets
// it go: otherwise the late taker could use a lock already destroyed.
bool LeftBehindTakersFinish(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace TestSupport
