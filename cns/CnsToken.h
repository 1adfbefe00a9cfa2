// The CNS token: the generic token over a card of the CNS profile. It owns
// the card API, the shared area, the container map file, the hash cache and
// the six admin files, and supplies what the generic token leaves to the
// card: where objects and the token's files live on the card, the card
// transaction around every token operation, the token-information file,
// the card's serial number and model, and the access conditions new files
// and keys get.
//
// Bodies: CnsToken.cpp (construction, recognition, connection, files and
// names), CnsTokenCard.cpp (transactions, token information, objects by
// file name), CnsLogin.cpp (transport keys and login), CnsTokenWrites.cpp
// (creation, deletion, key generation), CnsPersonalisation.cpp
// (C_InitToken).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cardapi/CnsCardAPI.h"
#include "token/BaseToken.h"

class CAdminFile;
class CFSSharedMemory;
class CHashFile;
class CMapFile;

class CCnsToken : public CBaseToken {
public:
    // talker: the slot's talker (a CNSLib::IApduTalker*), which outlives the
    // token; the token opens and closes its connection. type: the card type
    // (names the model).
    CCnsToken(ISlot& slot, void* talker, CNSLib::CARD_TYPE type = CNSLib::CARD_TYPE_UNKNOWN);
    ~CCnsToken() override;

    CnsCardAPI& Api() { return *m_api; }
    // Card transactions open now (nested ones counted).
    int OpenCardTransactions() const { return m_pcscDepth; }

    // ----- Recognition and connection -------------------------------------
    // Reads what the token shows of the card (token information, serial
    // number, model) and makes the token valid.
    void CheckValidity() override;
    void OpenConnection() override;
    void CloseConnection() override;
    void SetReaderAsDisconnected() override;
    unsigned long GetPCSCCardHandle() override;
    unsigned long GetPCSCCardContext() override;
    void ClearCurrentPasswords() override;

    // ----- Card transactions -----------------------------------------------
    // They nest: the outermost begin and end reach PC/SC. A begin that throws
    // has ended what it began; an end with nothing open does nothing, so a
    // caller that ends after a failed begin ends nothing twice.
    void BeginTokenTransaction(bool presentCredentials, bool checkPinExpiry) override;
    void EndTokenTransaction(bool clearPinStatus) override;
    void AbortTokenTransaction() override;

    // ----- Card facts ----------------------------------------------------------
    void ReadTokenInfo(CK_TOKEN_INFO& info) override;
    void WriteTokenInfo(CK_TOKEN_INFO& info) override;
    bool GetSerialNumberFromCard(unsigned char* buffer, unsigned int* length) override;
    std::string GetModelName() override;
    bool FIPSMode() override { return false; }
    bool IsIdOfRSAKey(IObjectId& id) override;

    // ----- Writes and key generation (CnsTokenWrites.cpp) ------------------
    void CreateObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, ObjectType_t type, IPKCSObject* object,
                      unsigned char* pData, unsigned long dataLen) override;
    void DeleteObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* object) override;
    void DeleteKeyQuietly(ObjectType_t type, const BaseObjectId& id, unsigned char keyReference) noexcept override;
    void GenerateKeyPairObjects(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* publicKey,
                                IPKCSObject* privateKey, unsigned char* pData, unsigned long dataLen) override;
    // The mechanisms the card makes keys with.
    void GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    void GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;

    // ----- Files, names, access conditions ----------------------------------
    void InitFileIdObjectsMap() override;
    bool IsMapfile(IObjectId& id) override;
    IFID* GetFIDFromObjectId(const BaseObjectId& id, unsigned short fileOrKey, bool key) override;
    IFID* GetFIDFromObjectId(const BaseObjectId& id) override;
    IFID* GetHPKCSFID(unsigned short fileId, bool ds, const char* name) override;
    IFID* GetGeneralFID(bool isPrivate, unsigned short fid, const unsigned char* name) override;
    unsigned short GetBackupId(IEFAccessCondition* ac) override;
    IEFAccessCondition* GetFileAc(IFID& fid) override;
    void GetFileName(IFID& fid, char* name, unsigned int& length, BaseObjectId* id) override;
    unsigned char WEF2IEF(ShortFID& fid) override;
    IEFAccessCondition* CreateEFAccessCondition(IEFAccessCondition::ETypes type) override;
    IIEFAccessCondition* CreateIEFAccessCondition(IIEFAccessCondition::ETypes acType, unsigned int userKeyType,
                                                  IBaseCardAPI::ESMTypes smType) override;
    IEFAccessCondition* CreateDFAccessCondition(int type) override;
    void CreateWEFObject(IFID& file, const IPKCSObject* object, bool flag, bool privateKey) override;

    // ----- Objects by file name and the first-generation container ----------
    void GetObjectIdsByFilename(unsigned char* pMapData, unsigned long mapLen, const CK_ATTRIBUTE* fileName,
                                std::vector<IObjectId*>& ids, ObjectType_t& type) override;
    // Sets the listed attributes (subject, issuer, serial number, value,
    // start and end date) from the certificate the card keeps in its token
    // application.
    void InitializeCns0ContainerFromCert(IPKCSObject* object, const std::vector<unsigned int>& types);

    // ----- CnsLogin.cpp (transport keys, key level, login expiry),
    // CnsPins.cpp (PINs), CnsPersonalisation.cpp (personalisation)
    void VerifyTransportationKey() override;
    void VerifyTransportation2Key() override;
    void InvalidateTransportationKey() override;
    void InitPINInternal(unsigned char* pin, unsigned long len, unsigned char kind, qorInitPINData& record,
                         bool enrolled[10], bool finalFlag) override;
    void CheckPinRestrictions(EFileIdObjects role, const unsigned char* pin, unsigned long len) override;
    unsigned char GetDsKeysLevel() override;
    bool ShouldRetainBioFingerprint() override;
    void VerifyDeafaultAdminPin() override;
    void BuildAll(unsigned char* key, unsigned long keyLen, unsigned char* label, bool fromFactory,
                  bool tripleDesKey, unsigned long cacheCounter) override;
    void CreatePINs(unsigned char* key, unsigned long keyLen, bool fromFactory, bool tripleDesKey) override;
    void CreateLE() override;
    void CreateQORPKCS(unsigned long cacheCounter) override;
    void WipeCard() override;
    void InitPIN(unsigned char* pin, unsigned long len) override;
    void InitPIN2(unsigned char* pin, unsigned long len, unsigned char kind) override;
    void InitPIN3(unsigned char* pin, unsigned long len, unsigned char kind) override;
    bool CheckIfPinHasExpired() override;
    void SetPINsComplexity(unsigned char* buffer, unsigned long length) override;
    void GetPINsComplexity(unsigned char* buffer, unsigned long* length) override;
    void GetUserPINInfo(unsigned char* out, unsigned long* length) override;
    void GetNumOfFingersEnrolled(unsigned char* out, unsigned long* length) override;
    void SetVerificationType(unsigned char* buffer, unsigned long length) override;
    bool CheckIfFIDExists(unsigned char* buffer, unsigned long length) override;
    void GetInfoStruct(unsigned char* out, unsigned long* length) override;

    // ----- Login (CnsLogin.cpp) ----------------------------------------------
    // The signature PIN has no tries left (or the card refused it as
    // blocked); asked inside a card transaction.
    bool IsDsPINLocked() override;
    // PIN commands go in plain: no secure-messaging keys are given to the
    // token's talker, and commands in a session without them would fail.
    bool PinsAreProtectedBySM() override { return false; }


private:
    // The SO PIN with the new key, verified, and the token application DF.
    void MakeTokenApplication(unsigned char* key, unsigned long keyLen);
    // Whether the security officer may unblock the user PIN (false when the
    // card cannot say).
    bool CanUnblockUserPin();
    // The signature application: its DF, its PIN and unblocking PIN (both
    // starting at the SO's key) and the activation and deactivation PINs
    // of the policy; the policy of the build then says the card has one.
    void MakeDsApplication(const unsigned char* key, unsigned long keyLen);
    // A finger enrolment: the dialog library's card initialisation in a
    // transaction that presents the SO's credentials.
    void EnrolOnCard(qorInitPINData& record);
    // Makes the shared area, map file, hash cache and admin files and hands
    // them to the generic token; deletes them again (both never throw past
    // a half-built state: DeleteStorage takes what exists).
    void MakeStorage();
    // The token-information file with the card type byte after it; a type
    // the card API does not know yet is handed to it.
    void ReadTokenInfoAndCardType(CK_TOKEN_INFO& info);
    // Puts the card's serial number into the cached token information.
    void FillSerialNumber();
    void DeleteStorage() noexcept;

    void* m_talker;
    std::unique_ptr<CnsCardAPI> m_api;
    // The storage objects, owned here and lent to the generic token.
    std::unique_ptr<CFSSharedMemory> m_ownShared;
    std::unique_ptr<CMapFile> m_ownMapFile;
    std::unique_ptr<CHashFile> m_ownHash;
    std::unique_ptr<CAdminFile> m_ownAdmins[6];
    bool m_connected = false;
    // Card transactions begun and not yet ended; only the outermost pair
    // reaches PC/SC.
    int m_pcscDepth = 0;
    // Transport keys presented and not yet cleared (CnsLogin.cpp).
    bool m_transportKeyVerified = false;
    bool m_transportKey2Verified = false;
};
