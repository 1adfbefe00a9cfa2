// A generic token over the simulated card for the object-storage tests: the
// real CBaseToken with the card-specific operations supplied here over the
// CNS card layout, the real card API, talker and shared area. The card can
// be in memory or in an image file that several processes share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cardapi/CnsCardAPI.h"
#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cns/layout/CnsLayout.h"
#include "cryptoki/handles/SuperCollection.h"
#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "platform/ckExcept.h"
#include "tests/support/TestToken.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/FSSharedMemory.h"
#include "token/HashFile.h"
#include "token/MapFile.h"
#include "tests/support/CodeOf.h"

namespace storetest {

using Bytes = std::vector<unsigned char>;

// The file that holds an interrupted rewrite's new image, in each object DF.
constexpr unsigned short kBackupFid = 0x1FFC;
constexpr unsigned short kMapFileId = 0x867F;

// A directory of the card listed by the card itself (GET CHILD EFs).
class StoreAdminFile : public CAdminFile {
public:
    StoreAdminFile(CBaseToken& token, IFileSystem::ObjectType_t type) : CAdminFile(token, type) {}
    void GetAdminIdsInDir(IObjectId::ObjectScope_t scope, CSharedMemoryForDF& df) override;
};

class StoreToken : public CBaseToken {
public:
    // The card stays the caller's; reader names the shared area.
    StoreToken(ISlot& slot, CardSim::Card& card, const std::string& reader);
    ~StoreToken() override;

    CnsCardAPI& Api() { return *m_api; }
    CardSim::InProcessTalker& Talker() { return *m_talker; }
    // Presents the user PIN on the card (object files are written after it).
    void VerifyUser();
    CAdminFile& Admin(ObjectType_t type) { return *GetAdmin(type); }

    // --- what the card-specific token supplies ---------------------------------
    void SetReaderAsDisconnected() override {}
    void WipeCard() override {}
    void CheckValidity() override {}
    void GetMechanismList(CK_MECHANISM_TYPE*, CK_ULONG* count) override { *count = 0; }
    void GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) override { throw ckeMechanismInvalid(); }
    void InitPIN(unsigned char*, unsigned long) override { throw ckeFunctionNotSupported(); }
    void InitPIN2(unsigned char*, unsigned long, unsigned char) override { throw ckeFunctionNotSupported(); }
    void InitPIN3(unsigned char*, unsigned long, unsigned char) override { throw ckeFunctionNotSupported(); }
    void SetPINsComplexity(unsigned char*, unsigned long) override {}
    void GetPINsComplexity(unsigned char*, unsigned long*) override {}
    void GetInfoStruct(unsigned char*, unsigned long*) override {}
    bool CheckIfFIDExists(unsigned char*, unsigned long) override { return false; }
    bool CheckIfPinHasExpired() override { return false; }
    void GetUserPINInfo(unsigned char*, unsigned long*) override {}
    void GetNumOfFingersEnrolled(unsigned char*, unsigned long*) override {}
    void SetVerificationType(unsigned char*, unsigned long) override {}
    bool FIPSMode() override { return false; }
    void GetObjectIdsByFilename(unsigned char*, unsigned long, const CK_ATTRIBUTE*, std::vector<IObjectId*>&,
                                ObjectType_t&) override
    {
    }

    void ClearCurrentPasswords() override {}
    void BeginTokenTransaction(bool, bool) override { CardTransactionBegan(); }
    void EndTokenTransaction(bool) override { CardTransactionEnded(); }
    void AbortTokenTransaction() override { CardTransactionEnded(); }
    unsigned long GetPCSCCardHandle() override { return 0; }
    unsigned long GetPCSCCardContext() override { return 0; }
    void ReadTokenInfo(CK_TOKEN_INFO&) override {}
    void WriteTokenInfo(CK_TOKEN_INFO&) override {}
    bool IsMapfile(IObjectId& id) override;
    IFID* GetFIDFromObjectId(const BaseObjectId& id, unsigned short fileOrKey, bool key) override;
    IFID* GetFIDFromObjectId(const BaseObjectId& id) override { return GetFIDFromObjectId(id, id.GetId(), false); }
    IEFAccessCondition* CreateEFAccessCondition(IEFAccessCondition::ETypes type) override;
    IIEFAccessCondition* CreateIEFAccessCondition(IIEFAccessCondition::ETypes acType, unsigned int,
                                                  IBaseCardAPI::ESMTypes) override;
    IEFAccessCondition* CreateDFAccessCondition(int) override { return CreateEFAccessCondition(IEFAccessCondition::Type2); }
    void GetFileName(IFID&, char* name, unsigned int& length, BaseObjectId*) override
    {
        if (name != nullptr && length > 0)
            name[0] = 0;
        length = 0;
    }
    IFID* GetHPKCSFID(unsigned short fileId, bool ds, const char* name) override;
    IFID* GetGeneralFID(bool isPrivate, unsigned short fid, const unsigned char* name) override;
    unsigned short GetBackupId(IEFAccessCondition*) override { return kBackupFid; }
    IEFAccessCondition* GetFileAc(IFID&) override { return CreateEFAccessCondition(IEFAccessCondition::Type2); }
    unsigned char WEF2IEF(ShortFID& fid) override { return CnsCardAPI::WEF2IEF(fid); }
    void CreateWEFObject(IFID& file, const IPKCSObject* object, bool, bool) override;
    void VerifyTransportationKey() override {}
    void VerifyTransportation2Key() override {}
    void InvalidateTransportationKey() override {}
    void InitPINInternal(unsigned char*, unsigned long, unsigned char, qorInitPINData&, bool[10], bool) override {}
    void CheckPinRestrictions(EFileIdObjects, const unsigned char*, unsigned long) override {}
    unsigned char GetDsKeysLevel() override { return 0; }
    bool ShouldRetainBioFingerprint() override { return false; }
    void OpenConnection() override {}
    void CloseConnection() override {}
    void CreatePINs(unsigned char*, unsigned long, bool, bool) override {}
    void CreateLE() override {}
    void CreateQORPKCS(unsigned long) override {}
    std::string GetModelName() override { return "store test"; }
    void InitFileIdObjectsMap() override;
    bool GetSerialNumberFromCard(unsigned char* buffer, unsigned int* length) override;

private:
    std::unique_ptr<CardSim::InProcessTalker> m_talker;
    std::unique_ptr<CnsCardAPI> m_api;
    std::unique_ptr<CFSSharedMemory> m_shared;
    std::unique_ptr<CCnsMapFile> m_map;
    std::unique_ptr<CHashFile> m_hash;
    std::vector<std::unique_ptr<StoreAdminFile>> m_adminFiles;
};

// The card path of an object file of a scope.
CnsLayout::Path ObjectPath(int scope, unsigned short fid);

// A registry, a slot and a token over a fresh personalised card (in memory,
// or in an image file when imagePath is given), with the user PIN presented.
class StoreKit {
public:
    explicit StoreKit(const std::string& imagePath = "");
    ~StoreKit();

    // A second token over the same card, as another process would have: its
    // own talker and card API, the same shared area.
    std::unique_ptr<StoreToken> SecondToken();

    CardSim::Bytes& FileContent(int scope, unsigned short fid);
    bool FileExists(int scope, unsigned short fid);
    // Puts an object file on the card as it stands (test data, maybe corrupt).
    void PutFile(int scope, unsigned short fid, const Bytes& content);
    // Reads of a file (READ BINARY) since the last ResetCounters.
    unsigned Reads(int scope, unsigned short fid);
    unsigned Writes(int scope, unsigned short fid);

    static std::string UniqueName(const char* what);

    std::unique_ptr<CSuperCollection> registry;
    CardSim::Card card;
    TestSupport::TestSlot slot;
    std::string reader;
    std::unique_ptr<StoreToken> token;
    ObjectFactory factory;
};

// An object of the type with the token's id, made empty by the factory.
std::unique_ptr<CPKCSObject> NewObject(IFileSystem::ObjectType_t type, IToken* token, CK_ULONG keyType = 0);
void SetAttr(IPKCSObject& object, CK_ATTRIBUTE_TYPE type, const Bytes& value);
void SetULongAttr(IPKCSObject& object, CK_ATTRIBUTE_TYPE type, CK_ULONG value);
Bytes ValueOf(const IPKCSObject& object, CK_ATTRIBUTE_TYPE type);
Bytes Text(const std::string& s);

// The image of an object for a card file, built by the token.
Bytes ImageOf(StoreToken& token, const IPKCSObject& object, unsigned short fid);

// The CK_RV an action ends with: CKR_OK when it returns.
using TestSupport::Rv;

}  // namespace storetest
