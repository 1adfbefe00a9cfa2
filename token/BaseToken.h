// The generic token: everything about a card in a slot that does not depend
// on the card profile. It keeps the login state, the cached token
// information, the kept credentials, the cache-counter mirror, the admin
// files, the shared area and the token database, and runs the token
// transactions that every card operation goes through.
//
// The card-specific token (the CNS token in cns/) derives from it and
// supplies the operations declared pure here. The bodies of the other
// operations live in several files, named over each group below.
//
// Locks are taken in this order: the two handle collections (sessions
// before objects), then the token lock (the CLockable base; its holder may
// take it again), then the card's own transaction, then the reader
// segment's lock and last the shared area's.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cardapi/AccessCondition.h"
#include "cardapi/FID.h"
#include "cardapi/ICardAPI.h"
#include "cryptoki/handles/HandleCollection.h"
#include "platform/PinComplexity.h"
#include "platform/PinDialog.h"
#include "token/DataBase.h"
#include "token/api/IToken.h"
#include "token/api/ObjectId.h"

class CAdminFile;
class CDsData;
class CFSSharedMemory;
class CHashFile;
class CKeyPairAdminFiles;
class CMapFile;
class ISharedMemory;
class ISlot;
namespace storage {
struct CAdminSharedMemory;
}
namespace CryptoServices {
class CCryptoRSA;
}

class CBaseToken : public IToken {
public:
    // Roles of the card files, directories and security objects the token
    // uses. The card-specific token registers the ones its card has
    // (InitFileIdObjectsMap); a role without an entry yields null.
    enum EFileIdObjects {
        eFidPrivateDF = 0,
        eFidPublicDF = 1,
        eFidRole2 = 2,               // a token file personalisation deletes
        eFidProtectedDF = 3,
        eFidTokenDF = 4,             // deactivation state kept with the token information
        eFidVerificationType = 5,    // one-byte file written by personalisation
        eFidTokenInfo = 6,
        eFidPinHistory = 7,          // cyclic records of 20 bytes
        eFidDiversifyData = 8,
        eFidDatabaseEEED = 9,
        eFidRole10 = 10,
        eFidDatabaseEEEE = 11,
        eFidRole12 = 12,
        eFidDatabaseEEEF = 13,
        eFidRole14 = 14,
        eFidDsExistenceMap = 15,
        eFidCacheCounter = 16,
        eFidCacheCounterBackup = 17,
        eFidUserPin = 18,
        eFidSOPin = 19,
        eFidDsPin = 20,              // its identifier also names the DS DF
        eFidDsPuk = 21,
        eFidDsActivationPin = 22,
        eFidDsDeactivationPin = 23,
        eFidBiometric = 24,
        eFidRole25 = 25,
        eFidRole26 = 26,
        eFidRole27 = 27,
        eFidRole28 = 28,
        eFidRole29 = 29,
        eFidRole30 = 30
    };

    // Token state values.
    enum : unsigned int { kStateUnknown = 0, kStateInRecognition = 1, kStateValid = 2 };
    // The kept credentials, in slot order.
    enum ECredential {
        eCredUserPin = 0,
        eCredUserTicket = 1,
        eCredBioTicket = 2,
        eCredDialogTicket = 3,
        eCredSignaturePin = 4,
        eCredSignatureTicket = 5,
        kCredentialCount = 6
    };
    static constexpr unsigned kCredentialSize = 24;
    static constexpr unsigned kTicketKeySize = 24;
    static constexpr unsigned kDiversifySize = 8;
    // Order of the six admin files (by object type).
    static constexpr IFileSystem::ObjectType_t kAdminOrder[6] = {
        PrivateKeyObject, PublicKeyObject, X509CertificateObject, X509AttributeCertificateObject, DataObject,
        SecretKeyObject};

    // The two identifiers belong to the card-specific token; the generic
    // token does not consult them. A failure destroys what was built and
    // passes on.
    CBaseToken(ISlot& slot, const IFID& first, const IFID& second);
    ~CBaseToken() override;
    CBaseToken(const CBaseToken&) = delete;
    CBaseToken& operator=(const CBaseToken&) = delete;

    // ===== IToken (BaseToken.cpp, Transactions.cpp, Sessions.cpp) =========
    CHandleCollection& SessionCollection() override { return m_sessions; }
    CHandleCollection& ObjectCollection() override { return m_objects; }
    ISlot& Slot() override { return m_slot; }
    IBaseCardAPI* GetCardAPI() override { return m_cardAPI; }
    void DestroyInvalidObjects() override;
    unsigned long InvalidateAllHandles() override;
    unsigned long LoginUser() const override { return m_loginUser; }
    bool Valid() const override { return m_tokenState == kStateValid; }
    bool BeginTransaction(IPKCSObject* object, bool presentCredentials, bool checkPinExpiry) override;
    void EndTransaction(IPKCSObject* object, bool clearPinStatus) override;
    // Ends the card transaction without clearing the card's PIN status and
    // gives the token lock back.
    void AbortTransaction() override;
    void SetReaderAsDisconnected() override = 0;
    void AddSession(ISession* session, CK_FLAGS flags) override;
    void CloseSession(ISession* session, CK_SESSION_HANDLE handle) override;
    bool IsPrivateId(IObjectId* id) override;
    bool IsPublicId(IObjectId* id) override;
    bool IsVeltraId(IObjectId* id) override;
    bool IsDSId(IObjectId* id) override;
    bool IsIdOfRSAKey(IObjectId& id) override;

    // Collection callbacks; each throws ckeGeneralError for an element of
    // the wrong kind. Objects: the valid flag is clear / the object is
    // private and not of the protected directory. Sessions: set the state
    // by read-only or read-write / the session is read-only / delete the
    // session's private objects.
    static bool ObjectFlagClearPredicate(CHandleObject* element);
    static bool PrivateObjectPredicate(CHandleObject* element);
    struct SetSessionStatePredicate {
        CK_STATE readOnlyState;
        CK_STATE readWriteState;
        bool operator()(CHandleObject* element) const;
    };
    static bool SessionFlagPredicate(CHandleObject* element);
    static bool DeleteSessionObjectsPredicate(CHandleObject* element);

    // ===== Re-verification, logout, signature PIN (Logout.cpp) ==============
    void VerifyTheToken() override;
    void UnverifyTheToken() override;
    void VerifySignaturePin() override;
    void ClearSignaturePin() override;
    void SignInit() override;
    void SignFinish() override;

    // ===== State (BaseToken.cpp, Transactions.cpp) ==========================
    bool InTokenRecognition() const override { return m_tokenState == kStateInRecognition; }
    void CheckForTokenAccessibility() const override;
    void Invalidate(unsigned long version) override;

    // ===== Token information and label (TokenInfo.cpp) =======================
    void GetInfo(CK_TOKEN_INFO* info) override;
    virtual std::string GetSerialNumber(bool fromCard);
    void SetTokenLabel(unsigned char* label, unsigned long length) override;
    bool IsWriteProtected() const override;
    virtual void ReadTokenLabel(CK_TOKEN_INFO& info);
    virtual void WriteTokenLabel(unsigned char* label, unsigned long length);
    void SetTokenWriteProtected() override;
    bool TokenInitialized(unsigned char* out, unsigned long* length) override;
    virtual bool TokenInitialized();
    virtual bool IsFromFactory();
    void GenerateRandom(unsigned long count, unsigned char* buffer) override;

    // ===== Digital-signature application (DsApplication.cpp) ================
    void ActivateDS(unsigned char* pin, unsigned long len) override;
    void DeactivateDS(unsigned char* pin, unsigned long len) override;
    void GetDSPINInfo(unsigned char* out, unsigned long* length) override;
    void GetDSPUKInfo(unsigned char* out, unsigned long* length) override;
    void CheckIfDSIsSupported(unsigned char* out, unsigned long* length) override;
    void GetDSSynchOption(unsigned char* out, unsigned long* length) override;
    bool IsDSKey(const CK_ATTRIBUTE* pTemplate, unsigned long count) override;
    virtual bool DsPrefixMatch(const CK_ATTRIBUTE* id, const CK_ATTRIBUTE* label);
    virtual void UpdateDSExistanceMap(CDsData* entries, unsigned short count, const BaseObjectId& id,
                                      IPKCSObject& object);

    // ===== Personalisation (Personalisation.cpp) ==============================
    static constexpr unsigned short kTokenInfoFileSize = 161;
    // A security-officer key of 8 bytes K becomes K K K, of 16 bytes K1 K2
    // becomes K1 K2 K1, in key24 (24 bytes), which key then designates;
    // other lengths stay as they are.
    static void WidenKey(unsigned char*& key, unsigned long& keyLen, unsigned char* key24);
    void Initialize(unsigned char* soKey, unsigned long soKeyLen, unsigned char* label, unsigned char* unused1,
                    unsigned int* unused2) override;
    virtual void PreInitialize(unsigned char*& key, unsigned long& keyLen, unsigned char* key24, bool& fromFactory,
                               bool& tripleDesKey, unsigned long& cacheCounter);
    virtual void PostInitialize();
    virtual void WipeCardContents();
    virtual void BuildAll(unsigned char* key, unsigned long keyLen, unsigned char* label, bool fromFactory,
                          bool tripleDesKey, unsigned long cacheCounter);
    virtual void CreateDiversifyDataFile(unsigned char* data, unsigned long length);
    void GetDiversifyData(unsigned char* out, unsigned long* length) override;
    void SetDiversifyData(unsigned char* data, unsigned long length) override;

    void CheckPinLength(unsigned long len) const override;

    // ===== Login (Login.cpp, Tickets.cpp, Logout.cpp); SO login, PINs, policy (SOLogin.cpp, PinChange.cpp, PinInit.cpp, Biometric.cpp, PinPolicy.cpp)
    void SetPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin, unsigned long newLen) override;
    void SetPIN2(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin, unsigned long newLen,
                 unsigned char kind) override;
    void ClearPIN(CK_USER_TYPE type) override;
    void PreLogin(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record,
                  bool& showDialog) override;
    void LoginAsUser(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record) override;
    void LoginAsSO(CK_USER_TYPE type, unsigned char* pin, unsigned long len) override;
    void LoginAsUserWithTicket(unsigned long flag, unsigned char* text, unsigned long len) override;
    void PreLogin2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record,
                   bool& showDialog) override;
    void LoginAsUser2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record) override;
    void LoginAsSO2(CK_USER_TYPE type, unsigned char* pin, unsigned long len) override;
    void Logout(ISession* session) override;
    void GetChallengeForUnblockPIN(unsigned char* buffer, unsigned long length) override;
    void GetSOPINInfo(unsigned char* out, unsigned long* length) override;
    void ExtAuth(unsigned char* data, unsigned long length) override;
    void VerifySOPin(unsigned char* pin, unsigned long len) override;
    void SetUserToPIN() override;
    void SetUserMustChange() override;
    void SetUserMustChangeAfterUnlock(unsigned char* buffer, unsigned long length) override;
    void SetUserHowManyDays(unsigned char* buffer, unsigned long length) override;
    void SetUserHowManyMinutes(unsigned char* buffer, unsigned long length) override;
    void GetBioTicket(unsigned char* out, unsigned long* length) override;
    void GetVerificationType(unsigned char* out, unsigned long* length, bool flag) override;
    virtual void WritePINsComplexity(unsigned char* record, unsigned long length);
    virtual void WritePINsComplexity2();
    virtual void ReadPINsComplexity(unsigned char* record, unsigned long* length, bool flag);
    virtual unsigned char GetCardVerificationType(bool flag);
    virtual void SetCardVerificationType(unsigned char type);
    virtual void InitPINGui(unsigned char* pin, unsigned long len, bool enrolled[10], unsigned char dialogFlag,
                            unsigned char verificationType, qorInitPINData& record, bool flag,
                            unsigned char* pinOut, unsigned long* pinOutLen, unsigned char* algorithm,
                            unsigned long* algorithmLen, unsigned char* buffer1, unsigned long* buffer1Len,
                            unsigned char* buffer2, unsigned long* buffer2Len, unsigned char* defaultFinger,
                            unsigned char maxFingers);
    virtual void InitPINImpl(unsigned char* pin, unsigned long len, bool canBeUnblocked, unsigned char dialogFlag,
                             bool finalFlag);
    virtual void VerifyPINAfterSMCheck();
    virtual void VerifyDeafaultAdminPin() {}
    virtual void VerifyToken();
    virtual bool PinsAreProtectedBySM() { return true; }
    virtual bool PinIsLockedSpecificCard() { return false; }
    virtual bool IsDsPINLocked();
    virtual void SetUserPinTicketsInSMNoLocks();
    virtual void GetUserTicketsFromSMNoLocks();
    virtual void VerifyBiometricPIN(const unsigned char* algorithm, unsigned long algorithmLen,
                                    const unsigned char* templ, unsigned long templLen, unsigned char finger);
    virtual void InitializeDialog(unsigned char* pin, unsigned long len, unsigned char* label,
                                  unsigned char* pinOut, unsigned int* pinOutLen);
    // Replaces the first *length bytes of buffer by their hexadecimal text.
    static void FormatHexText(unsigned char* buffer, unsigned long* length);
    // Ends a challenge that GetChallengeForUnblockPIN left waiting for
    // ExtAuth (its card transaction included). Every other token operation
    // calls it first; it never throws.
    void EndPendingChallenge() noexcept;
    bool ChallengePending() const { return m_challengePending; }

    // ===== Writes to the card (CreateObject.cpp, KeyGeneration.cpp,
    //       DeleteObject.cpp, AttributeChange.cpp) =============================
    void CreateObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, ObjectType_t type, IPKCSObject* object,
                      unsigned char* pData, unsigned long dataLen) override;
    void DeleteObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* object) override;
    void GenerateKeyPairObjects(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* publicKey,
                                IPKCSObject* privateKey, unsigned char* pData, unsigned long dataLen) override;
    void GenerateSecretKeyObject(IPKCSObject* object, CK_MECHANISM_TYPE mechanism) override;
    void UpdateAttribute(const IPKCSObject* object, const CAttribute* attribute, unsigned long previousLength,
                         bool cardFlag, bool toBackup) override;
    void SetAttributes(IPKCSObject* object, CK_OBJECT_HANDLE hMapFile, const CK_ATTRIBUTE* pTemplate,
                       unsigned long count, IObjectFactory& factory) override;
    bool IsLoginRequiredInFindByFilename(const CK_ATTRIBUTE* fileName) override;
    bool IsLoginRequiredInGetObjectIds(ObjectType_t type, int scope) override;
    virtual void UpdateMapFileObject(IPKCSObject* mapObject, IObjectFactory& factory, unsigned long cacheCounter,
                                     bool incrementCounter);
    virtual bool CardOSSupportX931RsaKeyGeneration() { return false; }
    static const CK_ATTRIBUTE* FindAttributeInTemplate(const CK_ATTRIBUTE* pTemplate, unsigned long count,
                                                       unsigned long type);
    static bool Matching(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b);

    // Whether a new private key goes to the digital-signature application:
    // asked for by CKA_ALWAYS_AUTHENTICATE, or by the creation policy and
    // the name prefix; refused for other types and without the application.
    virtual bool DecideDS(ObjectType_t type, IPKCSObject& object, bool exchangeKey);

    // ===== Object storage (ObjectStore, ObjectLoad, ObjectRead, ObjectConsistency, Recovery .cpp)
    // Attribute record and object image.
    virtual unsigned long StoreAttribute(const IPKCSObject* object, CAttribute* attribute, unsigned char* buffer,
                                         unsigned long* position, unsigned long bufferLength, bool zeroValue);
    virtual unsigned long RestoreAttribute(IPKCSObject* object, unsigned char* buffer, unsigned long* position,
                                           unsigned long length);
    virtual unsigned long CalcWEFObjectSize(const IPKCSObject* object);
    virtual void DumpWEFObjectAndCalculateHash(IFID& fid, const IPKCSObject* object, unsigned char* buffer,
                                               unsigned short* bufferLength, unsigned char* hash,
                                               unsigned short* hashLength);
    virtual unsigned long GetEnlargedFileSize(IPKCSObject* object, const CK_ATTRIBUTE* pTemplate,
                                              unsigned long count);
    unsigned long GetObjectSizeOnToken(IPKCSObject* object) override;
    // Loading objects from the card.
    void GetObjectIds(ObjectType_t type, std::vector<IObjectId*>& ids, int scope) override;
    std::vector<CK_OBJECT_HANDLE> GetObjects(ObjectType_t type, IObjectId& id) override;
    void InitializeObject(IPKCSObject* object, ObjectType_t type, IObjectId& id, unsigned long* unused,
                          bool loadNow) override;
    virtual void InitializeObjectNoTokenVersionChange(IPKCSObject* object, ObjectType_t type, IObjectId& id,
                                                      unsigned long* cacheCounter);
    virtual void InitializeObjectFromFile(IObjectId::ObjectScope_t scope, ObjectType_t type, IObjectId& id,
                                          unsigned char* buffer, unsigned short* length, unsigned char* hash,
                                          unsigned int* hashLength);
    // The images of the private keys and data objects, read while the
    // login's PIN stands on the card: the listing that follows a login makes
    // their objects without presenting the PIN again. Each is taken once;
    // all go when the card's counter moves or the user's credentials go.
    void KeepImagesAtLogin();
    // The image kept of that object (its length; 0 when none is kept).
    unsigned short TakeImageFromLogin(const BaseObjectId& id, std::vector<unsigned char>& image);
    bool HasImageFromLogin(IObjectId* id) override;
    void DropImagesFromLogin() noexcept;
    // Consistency and update recovery.
    bool ShouldObjectBeUpdatedFromToken(IPKCSObject* object) override;
    void CheckAndUpdateObjectFromToken(IPKCSObject* object, bool update) override;
    void CompleteKeyParts(IPKCSObject* object) override;
    virtual IPKCSObject* GetObjectForUpdate(CK_OBJECT_HANDLE handle);
    virtual IPKCSObject* GetObjectForUpdateNoLockOnCollection(CK_OBJECT_HANDLE handle);
    virtual void ReleaseObjectAfterUpdate(IPKCSObject* object);
    virtual void ReleaseObjectAfterUpdateNoLockOnCollection(IPKCSObject* object);
    virtual void SetObjectValidity(ObjectType_t type, IObjectId& id, unsigned char validity);
    virtual void CopyObjectVersion(const IPKCSObject* from, IPKCSObject* to);
    virtual unsigned long BeginObjectUpdating(IPKCSObject* object, bool needEnlargement);
    virtual void EndObjectUpdating(IPKCSObject* object, bool flag, unsigned short value);
    virtual void RecoverObjectUpdating(bool isPrivate, IEFAccessCondition::ETypes type);
    virtual void RecoverPrivateObjectUpdating();
    virtual void RecoverPublicObjectUpdating();
    virtual void RecoverVeltraObjectUpdating();
    // A rewrite left half done in the private or the public directory's
    // backup, finished or dropped on the first access to that directory;
    // false when no user is logged in to do it.
    bool RecoverOnFirstAccess(bool isPrivate);
    // Hash cache.
    virtual void WriteObjectToFileAndHashToCard(const IPKCSObject* object, bool writeHash, bool writeFile);
    virtual void EraseObjectHash(const IPKCSObject* object);

    // ===== Cache counter (CacheCounter.cpp) ====================================
    // Both 16-bit halves advance on their own, no carry between them.
    virtual void IncrementCacheCounter(unsigned long& counter);
    // fromCard false: the token's or the shared area's mirror when held.
    virtual void ReadCacheCounter(unsigned long& counter, bool fromCard);
    virtual void WriteCacheCounter(unsigned long counter);
    virtual void ReadPinFreshness(unsigned char& freshness);
    virtual void WritePinFreshness(unsigned char freshness);
    // Writes the freshness after the given one to the card and keeps it in
    // freshness; a failed write passes on and leaves freshness as it was.
    void AdvancePinFreshness(unsigned char& freshness);
    // Answers the value it backed up; reports no failure.
    virtual unsigned long BackupCacheCounter();
    void RefreshCacheCounterFromCard() override;
    void StartUsingMemoryCacheCounter() override;
    void EndUsingMemoryCacheCounter() override;
    void ResetAdminFiles();
    // Writers advance both halves together, so their difference (the
    // counter's generation) stays; personalisation alone moves it on, which
    // leaves a counter no earlier state of the card had.
    static unsigned long CounterGeneration(unsigned long counter) { return ((counter >> 16) - counter) & 0xFFFF; }
    static void AdvanceCounterGeneration(unsigned long& counter);
    // Run by the card-specific token when its card transaction opens, before
    // any credentials go to the card: compares the card's counter with the
    // one this user's processes last saw. Other users, and other software,
    // change the card without a word to this user's shared area, so what is
    // cached without a counter of its own is dropped when the two differ. A
    // card personalised since (another generation) is a new token: logins
    // and kept credentials go, every process of the user rebuilds its token
    // and the call that found it fails with ckeDeviceRemoved. Skipped while
    // the application asked for the memory counter, and on a card without a
    // counter file.
    void FollowCardCounter();
    [[noreturn]] void ForgetReplacedToken();
    // FollowCardCounter once per Cryptoki call: a later card transaction of
    // the call that looked already relies on that look (what another user
    // changes is seen at the next call). Outside a call every transaction
    // looks.
    void FollowCardCounterOncePerCall();
    // Before this transaction writes the card: the look it was spared is
    // taken now, so that nothing another user changed since is overwritten.
    void ConfirmCardCounter();

    // ===== Small members (BaseToken.cpp) ======================================
    bool SignaturePINDialogWasAlreadyOpened() override { return m_signatureDialogOpened; }
    void ResetSignaturePINDialogOpenedOption() override { m_signatureDialogOpened = false; }
    virtual bool CardSupportedByLibrary() { return m_cardSupported; }
    virtual unsigned char CardTypeForInitPINData() { return 0; }
    virtual unsigned char GetMinorHWVersion() { return 0; }
    // Whether the login lifetime ran out, counted from when the tickets were
    // put in the per-reader segment.
    virtual bool SharedMemoryTimeElapsed(bool lock);
    CFSSharedMemory* GetFSSharedMemory() const { return m_sharedMemory; }
    CMapFile* GetMapFile() const { return m_mapFile; }
    CHashFile* GetPublicHash() const { return m_publicHash; }
    // 0x300 and any value that is none of the six: the secret-key one.
    CAdminFile* GetAdmin(ObjectType_t type) const;
    // first: choice false; second: choice true. Never throws.
    IFID* GetFileIdObject(EFileIdObjects role, bool second);
    storage::CAdminSharedMemory* GetSharedMemoryAdmin(ObjectType_t type, BaseObjectId& id) const;
    bool IsDSSupported();
    void ForgetDSSupported() { m_dsSupportedKnown = false; }
    // Deletes a card file; ignores every failure but write protection, which
    // is thrown on when throwWriteProtected is set.
    void SafeDelete(IFID* file, bool throwWriteProtected);
    CDataBase& DataBase() { return m_database; }
    ICardAPI* CardAPI() const { return m_cardAPI; }
    // The validity byte at the head of an object's card file; -1 when the
    // file cannot be read.
    int ValidityOnCard(const BaseObjectId& id) noexcept;
    // A signature key's existence-map entry read as a validity byte: 0 for
    // a key in use, kImageBeingMade for none; -1 when it cannot be read.
    int DsEntryMark(unsigned int entry) noexcept;
    // Whether an object file that begins so is what a cut creation left:
    // one made but never written, one being made, or a generated public
    // key whose private key is not finished. A private key that cannot be
    // read counts as unfinished unless certain (the card's word is wanted
    // before anything is removed).
    bool LeftBehind(const unsigned char* image, unsigned long length, bool certain = false) noexcept;
    const std::string& SerialNumber() const { return m_serialNumber; }

    // ===== Operations the card-specific token supplies ========================
    virtual void ClearCurrentPasswords() = 0;
    virtual void BeginTokenTransaction(bool presentCredentials, bool checkPinExpiry) = 0;
    virtual void EndTokenTransaction(bool clearPinStatus) = 0;
    virtual void AbortTokenTransaction() = 0;
    virtual unsigned long GetPCSCCardHandle() = 0;
    virtual unsigned long GetPCSCCardContext() = 0;
    virtual void ReadTokenInfo(CK_TOKEN_INFO& info) = 0;
    virtual void WriteTokenInfo(CK_TOKEN_INFO& info) = 0;
    virtual bool IsMapfile(IObjectId& id) = 0;
    // New identifiers owned by the caller.
    virtual IFID* GetFIDFromObjectId(const BaseObjectId& id, unsigned short fileOrKey, bool key) = 0;
    virtual IFID* GetFIDFromObjectId(const BaseObjectId& id) = 0;
    // Deletes the key of a key object (type 0x100-0x300) whose reference is
    // keyReference; a key the card does not hold is no failure. A card that
    // keeps a key in several parts deletes them all.
    virtual void DeleteKeyQuietly(ObjectType_t type, const BaseObjectId& id, unsigned char keyReference) noexcept;
    // A signature key's companion file; and what a destroyed signature key
    // left at its entry (its key and companion file), before the entry's
    // next key is made there with the signature PIN presented.
    void DeleteCompanionQuietly(const BaseObjectId& id) noexcept;
    void DeleteDsLeftoversQuietly(const BaseObjectId& id, unsigned char keyReference) noexcept;
    virtual IEFAccessCondition* CreateEFAccessCondition(IEFAccessCondition::ETypes type) = 0;
    virtual IIEFAccessCondition* CreateIEFAccessCondition(IIEFAccessCondition::ETypes acType,
                                                          unsigned int userKeyType,
                                                          IBaseCardAPI::ESMTypes smType) = 0;
    virtual IEFAccessCondition* CreateDFAccessCondition(int type) = 0;
    // length in: room (at most 17); out: the name's length.
    virtual void GetFileName(IFID& fid, char* name, unsigned int& length, BaseObjectId* id) = 0;
    virtual IFID* GetHPKCSFID(unsigned short fileId, bool ds, const char* name) = 0;
    virtual IFID* GetGeneralFID(bool isPrivate, unsigned short fid, const unsigned char* name) = 0;
    virtual unsigned short GetBackupId(IEFAccessCondition* ac) = 0;
    virtual IEFAccessCondition* GetFileAc(IFID& fid) = 0;
    virtual unsigned char WEF2IEF(ShortFID& fid) = 0;
    virtual void CreateWEFObject(IFID& file, const IPKCSObject* object, bool flag, bool privateKey) = 0;
    virtual void VerifyTransportationKey() = 0;
    virtual void VerifyTransportation2Key() = 0;
    virtual void InvalidateTransportationKey() = 0;
    virtual void InitPINInternal(unsigned char* pin, unsigned long len, unsigned char kind, qorInitPINData& record,
                                 bool enrolled[10], bool finalFlag) = 0;
    // role: the PIN's role (eFidUserPin, eFidSOPin, eFidDsPin, eFidDsPuk).
    virtual void CheckPinRestrictions(EFileIdObjects role, const unsigned char* pin, unsigned long len) = 0;
    virtual unsigned char GetDsKeysLevel() = 0;
    virtual bool ShouldRetainBioFingerprint() = 0;
    virtual void OpenConnection() = 0;
    virtual void CloseConnection() = 0;
    virtual void CreatePINs(unsigned char* key, unsigned long keyLen, bool fromFactory, bool tripleDesKey) = 0;
    virtual void CreateLE() = 0;
    virtual void CreateQORPKCS(unsigned long cacheCounter) = 0;
    virtual std::string GetModelName() = 0;
    virtual void InitFileIdObjectsMap() = 0;
    // true: the serial number is binary (a chip serial); false: text.
    virtual bool GetSerialNumberFromCard(unsigned char* buffer, unsigned int* length) = 0;

protected:
    // The card-specific token sets these once its storage objects exist;
    // it creates and deletes them, the generic token only uses them.
    void SetCardAPI(ICardAPI* api) { m_cardAPI = api; }
    void SetStorage(CFSSharedMemory* shared, CMapFile* mapFile, CHashFile* publicHash)
    {
        m_sharedMemory = shared;
        m_mapFile = mapFile;
        m_publicHash = publicHash;
    }
    // Admin file of kAdminOrder[index] (owned by the card-specific token).
    void SetAdminFile(unsigned index, CAdminFile* admin) { m_admins[index] = admin; }
    // Registers a role; both identifiers become the token's.
    void SetFileIdObject(EFileIdObjects role, IFID* first, IFID* second);
    // For the card-specific token's transaction hooks. A BeginTokenTransaction
    // that throws either ends what it began itself, or leaves it counted
    // (CardTransactionBegan when its card transaction opened, and
    // CardTransactionEnded from EndTokenTransaction/AbortTokenTransaction),
    // in which case BeginTransaction ends it once. A hook that returned
    // left its card transaction open, and BeginTransaction ends it when a
    // later step fails.
    void CardTransactionBegan() { ++m_cardTransactions; }
    void CardTransactionEnded()
    {
        if (m_cardTransactions > 0)
            --m_cardTransactions;
    }
    int CardTransactionsOpen() const { return m_cardTransactions; }
    // The first half of EndTokenTransaction. With clearPinStatus, and when
    // this transaction re-presented the kept credentials, the login user's
    // verified state on the card goes; the transport key's state goes in
    // any case, even after a failure of the first step. Nothing is thrown.
    void ClearCardLoginState(bool clearPinStatus);
    // Blank token information (spaces in the text fields).
    void ForgetTokenInformation();
    // The key the user's tickets are kept under in the per-reader segment.
    // Invalidate and destruction wipe it; it is placed again on next use.
    const unsigned char* TicketKey();
    // Wipes the six kept credentials (values and lengths).
    void WipeCredentials();
    // Wipes the diversify data (value and held flag).
    void WipeDiversifyData();

    // --- Members the later groups and the card-specific token use --------------
    ISlot& m_slot;
    CHandleCollection m_sessions;
    CHandleCollection m_objects;

    ICardAPI* m_cardAPI = nullptr;
    unsigned long m_loginUser = kLoginNobody;
    unsigned int m_tokenState = kStateUnknown;
    CK_TOKEN_INFO m_tokenInfo;
    bool m_userPinExpired = false;
    CFSSharedMemory* m_sharedMemory = nullptr;
    CMapFile* m_mapFile = nullptr;
    CHashFile* m_publicHash = nullptr;
    CAdminFile* m_admins[6] = {};
    std::map<EFileIdObjects, std::pair<IFID*, IFID*>> m_fileIdObjects;
    CDataBase m_database;
    bool m_cardSupported = false;
    CryptoServices::CCryptoRSA* m_rsa = nullptr;  // owned
    unsigned char m_diversifyData[kDiversifySize] = {};
    bool m_diversifyHeld = false;
    unsigned char m_cardVerificationType = 1;
    bool m_loginLifetimeInForce = false;
    time_t m_loginTime = 0;
    std::uint32_t m_loginLifetime = 0;  // minutes
    unsigned char m_credentials[kCredentialCount][kCredentialSize] = {};
    std::uint32_t m_credentialLengths[kCredentialCount] = {};
    unsigned char m_ticketKey[kTicketKeySize] = {};
    bool m_ticketKeyPlaced = false;
    std::string m_serialNumber;
    unsigned char m_pinFreshnessAtLogin = 0;
    // The card's PIN freshness read before an initialisation wipes its file.
    unsigned char m_freshnessBeforeWipe = 0;
    bool m_credentialsPresented = false;
    unsigned long m_dsCreationPolicy = 0;
    char* m_dsNamePrefix = nullptr;  // owned, new[]
    unsigned long m_dsNamePrefixLen = 0;
    bool m_signatureDialogOpened = false;
    bool m_dsSupported = false;
    bool m_dsSupportedKnown = false;
    unsigned long m_cacheCounter = 0;
    bool m_cacheCounterHeld = false;
    bool m_useMemoryCacheCounter = false;
    // The call whose card transaction last looked at the card's counter,
    // and whether the open transaction was spared its look.
    unsigned long m_counterLookCall = 0;
    bool m_counterLookSpared = false;
    // The container map as last left by a creation with every key
    // finished, and the card counter then; whether this call's look at the
    // map's keys reached them all.
    std::vector<unsigned char> m_finishedMap;
    unsigned long m_finishedMapCounter = 0;
    bool m_mapLookWhole = false;
    // Each with the card counter it was seen under.
    struct Leftover {
        ObjectType_t type;
        BaseObjectId id;
        unsigned long counter;
    };
    std::vector<Leftover> m_leftovers;
    int m_cardTransactions = 0;
    // Login state (token/Login.cpp, Tickets.cpp, Logout.cpp): the SO's
    // secret is a challenge-response key; the kept credentials were
    // presented in this transaction (VerifyTheToken); signings begun and not
    // finished (changed only through OSServices::FetchAndIncrement and
    // FetchAndDecrement); the signature PIN's freshness when it was kept.
    bool m_soChallengeResponse = false;
    bool m_tokenVerified = false;
    // The login's own verification stands on the card (its transaction).
    bool m_loginVerifying = false;
    // Images kept at login by file id, and the card counter they were read at.
    std::map<unsigned short, std::vector<unsigned char>> m_loginImages;
    unsigned long m_loginImagesCounter = 0;
    long m_signingCounter = 0;
    unsigned char m_dsPinFreshness = 0;

    // --- PIN management (SOLogin.cpp, PinChange.cpp, PinInit.cpp) ---------------
    // The user PIN must be changed (the database's change state).
    bool m_userMustChange = false;
    // GetChallengeForUnblockPIN left its card transaction open for ExtAuth;
    // the token lock is not held meanwhile.
    bool m_challengePending = false;

private:
    // --- Steps of the writes to the card ------------------------------------
    struct CreationState;
    struct PairState;
    // What one object's creation has put, or may have put, on the card; a
    // creation that fails takes it back (WriteUndo.cpp).
    struct Written {
        bool reserved = false;   // its id in the admin file and the container map
        bool file = false;       // its working file
        bool key = false;        // its key in the key file beside the working file
        bool companion = false;  // a DS key's companion file
        bool dsMap = false;      // the DS existence map with its entry
    };
    // Takes back what a failed creation wrote for one object, as far as the
    // card lets it; the caller holds the reader segment's lock.
    void TakeBackNoLocks(CAdminFile& admin, ObjectType_t type, const BaseObjectId& id, unsigned char keyReference,
                         const Written& written) noexcept;
    // Writes the container map object again from the token's map, which a
    // take-back has put back as it was.
    void RestoreMapFileObject(IPKCSObject* mapObject, IObjectFactory& factory) noexcept;
    void CheckRoomForCreation(const CreationState& state, IPKCSObject* mapObject, IObjectFactory& factory);
    void ReserveAndStore(CreationState& state);
    void StoreReserved(CreationState& state);
    void CreateKeyMaterial(CreationState& state);
    void CreatePrivateKeyMaterial(CreationState& state, IFID& keyFid, unsigned int userKeyType);
    // A DS key's public half, in the companion file beside its key.
    void CreateCompanionFile(const BaseObjectId& id, bool exchangeKey, unsigned long cacheCounter,
                             IPKCSObject& object, const unsigned char* modulus, unsigned long modulusLength,
                             const unsigned char* exponent, unsigned long exponentLength);
    void WriteDsExistenceMap(CAdminFile& admin);
    // Room checks before a write (WriteRoom.cpp): bytes the new objects
    // take, plus the container map's growth when container names a new
    // container; ckeDeviceMemory when the map or the card is full.
    // The map object, when the container is new and no record is free, is
    // grown by one free record before anything else is written.
    void CheckRoomForNewObjects(IPKCSObject* mapObject, IObjectFactory& factory, unsigned long bytes,
                                const CK_ATTRIBUTE* container);
    void MakeMapRoom(IPKCSObject& mapObject, IObjectFactory& factory);
    unsigned long MapGrowthSize(IPKCSObject* mapObject);
    // An object's image with the card's file overhead; too large an object:
    // ckeDeviceMemory.
    unsigned long ImageSizeOnCard(const IPKCSObject& object);
    static unsigned long KeyMaterialSize(unsigned long modulusLength, bool privateKey);
    // The map object's value given room for a few more containers; answers
    // the image size that follows.
    unsigned long GiveMapRoom(IPKCSObject& copy);
    void CreateMapFileObject(IObjectFactory& factory);
    void ChangeOnCard(IPKCSObject& object, const BaseObjectId& id, const CK_ATTRIBUTE* pTemplate,
                      unsigned long count, IObjectFactory& factory);
    // Too large an image, or too little card memory for its rewrite:
    // ckeDeviceMemory before anything is written.
    void CheckRoomForRewrite(unsigned long size, unsigned long fileSize, bool throughBackup);
    void RewriteObjectFile(IPKCSObject& copy, const BaseObjectId& id, unsigned long size, bool throughBackup);
    void RewriteDsKeyFile(IPKCSObject& copy, const BaseObjectId& id);
    void FollowNewId(IPKCSObject& object, CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory);
    void CheckRoomForPair(const PairState& state, IPKCSObject* mapObject, IObjectFactory& factory);
    void GeneratePairWithTokenPublicKey(PairState& state, CKeyPairAdminFiles& pair);
    void GeneratePairWithSessionPublicKey(PairState& state, CAdminFile& privateAdmin);
    void PreparePairObjects(PairState& state);
    std::vector<unsigned char> GenerateOnCard(PairState& state, IFID& publicKeyFid, IFID& privateKeyFid);
    void StoreModulus(PairState& state, const std::vector<unsigned char>& modulus);
    // Marks both keys of a generated pair finished, the pair's last write.
    void FinishPair(PairState& state, CAdminFile& privateAdmin);
    // The working file of a private key at a place the container map
    // numbers (WriteLeftovers.cpp). A file already there, the place having
    // just been given out as free, is what a call cut before its map update
    // left: it goes with its key, and with mates the public keys generated
    // with it go too (ownPublic, the call's own, stays); then the file is
    // made again.
    void CreateContainerKeyFile(IFID& file, IPKCSObject& object, const BaseObjectId& id, unsigned char keyReference,
                                IObjectFactory* mates, const BaseObjectId* ownPublic);
    void RemovePublicMatesNoLocks(const IPKCSObject* leftover, const std::vector<unsigned char>& modulus,
                                  IObjectFactory& factory, const BaseObjectId* ownPublic) noexcept;
    // An object file's image in a new object of that type; null when it
    // cannot be read whole.
    std::unique_ptr<IPKCSObject> ReadImageQuietly(IObjectFactory& factory, ObjectType_t type,
                                                  const BaseObjectId& id) noexcept;
    // Containers of the loaded map whose private key a cut call left
    // unfinished lose that key's record, so that they are neither blocked
    // nor lost; its files go when the container is next given out.
    void TakeBackUnfinishedContainers() noexcept;
    // After a creation that succeeded: the map it wrote, whose keys are all
    // finished when the look above reached every one, spares the next look.
    void RememberFinishedMap() noexcept;
    // A cut creation's object that a load passed by, kept for the next
    // creation, which takes back those not at a container's place (a
    // container's own are taken back when the container is given out).
    void NoteLeftover(ObjectType_t type, const BaseObjectId& id);
    void NoteKeysWaitingOnSignatureEntries() noexcept;
    // Before a private key's destruction: the public keys still waiting on
    // it (on its entry, for a signature key) are marked finished, as their
    // pair is.
    void FinishKeysWaitingOn(CAdminFile& privateAdmin, const BaseObjectId& key);
    // Public keys whose head waits on another key, with the head.
    std::vector<std::pair<BaseObjectId, std::vector<unsigned char>>> PublicKeysWaiting();
    void TakeBackLeftoversNoLocks() noexcept;
    // One leftover's files and key, then its place once its file is gone.
    void TakeBackLeftover(CAdminFile& admin, ObjectType_t type, const BaseObjectId& id) noexcept;
    // The unfinished public keys whose head waits on privateKey.
    void TakeBackKeysWaitingOn(const BaseObjectId& privateKey) noexcept;
    // The private key a public key's head waits for, when it names one of a
    // directory (not a signature entry).
    static bool WaitedPrivateKey(const unsigned char* image, unsigned long length, BaseObjectId& waited) noexcept;
    // The head of an object's file, read as a load reads it; -1 when it
    // cannot be read, else the bytes read.
    int ReadImageHead(ObjectType_t type, const BaseObjectId& id, unsigned char* head, unsigned short room) noexcept;

    // The steps user and ticket login share (token/LoginSteps.h).
    friend class CLoginSteps;
    // SO login of both forms (second: the C_Login2 rules).
    void LoginAsSOImpl(CK_USER_TYPE type, unsigned char* pin, unsigned long len, bool second);
    // The SO login's dialog, its transaction open; open tells whether that
    // transaction still is (a PIN card ends it before the dialog).
    void SODialog(qorVerifyData& record, bool& open);
    // Card work of the SO login inside its open transaction, which it ends;
    // a failure leaves nobody logged in and no credential kept.
    void SOCardLogin(unsigned char* pin, unsigned long len, unsigned long method, qorVerifyData& record,
                     bool dialog);
    // Fills a PIN-change record for the dialog.
    void FillPinChangeRecord(qorInitPINData& record, unsigned char* oldPin, unsigned long oldLen, bool so);
    void ChangeSOPin(const unsigned char* oldPin, unsigned long oldLen, const unsigned char* newPin,
                     unsigned long newLen);
    void ChangeUserPin(const unsigned char* oldPin, unsigned long oldLen, const unsigned char* newPin,
                       unsigned long newLen, qorInitPINData* record, bool syncDs);
    void SynchroniseDsPin(EFileIdObjects role, const unsigned char* oldPin, unsigned long oldLen,
                          const unsigned char* newPin, unsigned long newLen, bool keepAsSignaturePin);
    void FinishUserPinChange(const unsigned char* newPin, unsigned long newLen, bool recordHistory);
    // After an unblock, inside a transaction: the user PIN counts as changed
    // now, or must be changed at the next login, as the database says.
    void ApplyUnblockRule();
    // The fingerprint rounds of a PIN initialisation: at most one per finger
    // the card takes, one when nothing is captured. False when there was
    // nothing to enrol (the initialisation is then over).
    bool EnrolFingers(qorInitPINData& record, bool enrolled[10], unsigned char maxFingers, bool capture,
                      bool bioBlocked, unsigned char dialogFlag, bool finalFlag);
    // After the first finger of a re-enrolment is on the card and verified:
    // the fingers enrolled before it go (its own place excepted) and the
    // default finger is reset.
    void RemoveEarlierFingers(bool before[10], unsigned char kept);
    void KeepCredential(ECredential slot, const unsigned char* value, unsigned long len);
    void WipeCredential(ECredential slot);
    // Upgrades a shorter policy record into a whole one.
    static void UpgradePolicyRecord(const unsigned char* record, unsigned long length, PINsComplexityStruct& out);

    void PlaceTicketKey();
    // The counter file (or its backup); not registered: ckeGeneralError.
    IFID& CounterFile(EFileIdObjects role);
    // Personalisation steps: the init-token version advanced for every
    // process; the cached token information of a fresh token; a role's
    // identifier (none: ckeGeneralError); a role's file created.
    void AdvanceInitTokenVersion();
    void FillFreshTokenInfo(const unsigned char* label);
    IFID& RoleFile(EFileIdObjects role, bool second);
    void CreateRoleFile(EFileIdObjects role, unsigned short size, IEFAccessCondition::ETypes type);
    // The value into both mirrors, the shared one under the area's lock.
    void KeepCounter(unsigned long counter);
    void KeepPinFreshness(unsigned char freshness);
    void SetUseMemoryCacheCounter(bool use);
    // EndTokenTransaction with its failure dropped.
    void EndQuietly(bool clearPinStatus) noexcept;
    void FreeOwned() noexcept;
};
