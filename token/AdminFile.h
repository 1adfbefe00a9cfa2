// Admin files: for each object type, which ids the card holds. Not a card
// file: the card-specific token scans the card's directories into the
// shared area's directory blocks (GetAdminIdsInDir),
// every process that uses the reader shares those blocks, and each process
// mirrors them as lists of object identifiers, rebuilt whenever the card's
// cache counter moves. The DS entries mirror the DS existence-map file.
//
// Every NoLocks operation expects its caller to hold the token lock inside a
// token transaction.
#pragma once

#include <string>
#include <vector>

#include "cardapi/FID.h"
#include "token/FSSharedMemory.h"
#include "token/api/IFileSystem.h"
#include "token/api/ObjectId.h"
#include "platform/cryptoki.h"

class CAdminFile;
class CBaseToken;

// One DS existence-map entry.
class CDsData {
public:
    CDsData() = default;
    ~CDsData() { delete m_id; }
    CDsData(const CDsData&) = delete;
    CDsData& operator=(const CDsData&) = delete;

    void Set(unsigned char container, bool valid)
    {
        m_container = container;
        m_valid = valid;
    }
    // Takes id (owned); the previous one is deleted.
    void Set(BaseObjectId* id, unsigned char container, bool valid)
    {
        if (id != m_id)
            delete m_id;
        m_id = id;
        Set(container, valid);
    }
    // Not valid, container 0xFF; the id stays.
    void Reset()
    {
        m_valid = false;
        m_container = 0xFF;
    }
    BaseObjectId* GetId() const { return m_id; }
    unsigned char GetContainerId() const { return m_container; }
    bool IsValid() const { return m_valid; }
    void SetParent(CAdminFile* parent) { m_parent = parent; }
    CAdminFile* GetParent() const { return m_parent; }

private:
    BaseObjectId* m_id = nullptr;
    unsigned char m_container = 0;
    bool m_valid = false;
    CAdminFile* m_parent = nullptr;
};

class CAdminFile {
public:
    static constexpr unsigned kPositions = 256;
    static constexpr unsigned kDsEntries = 60;

    // The identifiers of one scope's list, by position; owned.
    struct IdList {
        bool inited = false;
        unsigned long cacheCounter = 0;
        IObjectId* ids[kPositions] = {};
    };

    CAdminFile(CBaseToken& token, IFileSystem::ObjectType_t type);
    virtual ~CAdminFile();
    CAdminFile(const CAdminFile&) = delete;
    CAdminFile& operator=(const CAdminFile&) = delete;

    IFileSystem::ObjectType_t Type() const { return m_type; }

    // Forgets every list and DS entry.
    virtual void Reset();
    // Public-list ids whose file name equals fileName ("ksc"/"kxc" names only);
    // clones owned by the caller.
    virtual std::vector<IObjectId*> GetCertIdListNoLocks(const std::string& fileName);

    // --- Id allocation and removal (IdAllocation.cpp) ------------------------
    // Reserves an id (owned by the list; null when none could be reserved);
    // newCounter: the new token cache counter.
    virtual IObjectId* BeginCreateNoLocks(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* first,
                                          const CK_ATTRIBUTE* second, bool exchangeKey, unsigned short keyBits,
                                          unsigned long& newCounter, bool unused);
    virtual void BeginRemoveNoLocks(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* attr, IObjectId& id,
                                    unsigned long& newCounter);
    virtual IObjectId* CreateDS(CDsData& entry, const CK_ATTRIBUTE* attr, bool exchangeKey, unsigned short keyBits,
                                bool enterInMapFile);
    virtual void DeleteDS(const IObjectId& id);

    // --- Reading and listing (AdminFile.cpp) ---------------------------------
    virtual void SetHPKCSIdAsOccupied(IObjectId::ObjectScope_t scope, const IFID& fid) {}
    virtual void RemoveHPKCSId(IObjectId::ObjectScope_t scope, const IFID& fid) {}
    // Brings the scope's list up to date with the card (scope 3 reads as 2).
    virtual void ReadFileContentsNoLocks(IObjectId::ObjectScope_t scope);
    virtual void ReadDSExistanceMapNoLocks(bool force);
    virtual IObjectId* ObjectIdClone(const IObjectId& id);
    virtual IObjectId* ObjectIdFromIndex(unsigned int index, IObjectId::ObjectScope_t scope);
    // Positions below this belong to objects numbered by the container map.
    virtual unsigned int ReservedForMapFileObjects() { return 64; }
    // Fills the directory block from the card's directory of the scope.
    virtual void GetAdminIdsInDir(IObjectId::ObjectScope_t scope, CSharedMemoryForDF& df) = 0;
    // Answers the number of entries read; failures end the reading quietly.
    virtual unsigned short GetDSFromCard();
    virtual IObjectId* ObjectIdFromObjectInfo(const storage::ObjectInfo& info, IObjectId::ObjectScope_t scope);
    // fid must be a ShortFID; prefix/format name the file ("%s%x", "%s%02x").
    virtual IObjectId* ObjectIdFromFID(const IFID& fid, IObjectId::ObjectScope_t scope, const char* prefix,
                                       const char* format);
    virtual unsigned int ObjectIdToIndex(const IObjectId& id);

    // The list of a scope: private for 1, public for 2 and 3, else null.
    IdList* GetFileContents(IObjectId::ObjectScope_t scope);
    CAdminSharedMemory* GetSMAdmin(IObjectId::ObjectScope_t scope, CFSTokenSharedMemory* area);
    // Clones owned by the caller.
    std::vector<IObjectId*> GetIdListNoLocks(IObjectId::ObjectScope_t scope, bool withDS);

    unsigned long GetPrivateCacheCounter() const { return m_private.cacheCounter; }
    bool IsPrivateCacheCounterInited() const { return m_private.inited; }
    unsigned long GetPublicCacheCounter() const { return m_public.cacheCounter; }
    bool IsPublicCacheCounterInited() const { return m_public.inited; }
    unsigned long GetDSCacheCounter() const { return m_dsCacheCounter; }
    bool IsDSCacheCounterInited() const { return m_dsInited; }
    unsigned short GetDSExistMapSize() const { return m_dsCount; }
    CDsData* GetDSExistMapContents() { return m_ds; }
    // The existence-map entry naming the key of that file id (by its place), or -1.
    int DsEntryIndex(unsigned short fileId) const
    {
        for (unsigned short i = 0; i < m_dsCount && i < kDsEntries; ++i)
            if (m_ds[i].GetId() != nullptr && (m_ds[i].GetId()->GetId() & 0x7F) == (fileId & 0x7F))
                return i;
        return -1;
    }

    void PrintAdmin(CAdminSharedMemory* admin, char* text);
    void PrintFileContents(IObjectId::ObjectScope_t scope);

protected:
    // Throws ckeDeviceRemoved when the reader's card-event counter moved
    // since the token was built.
    void CheckCardNotReplaced();
    static void ClearList(IdList& list);
    // Before a creation or removal: the scope's list read up to date, the
    // token cache counter moved on and kept where the scope keeps it (the
    // DS counter, or the scope's shared block and list). Answers the new
    // counter; block: the scope's shared block.
    unsigned long AdvanceCacheCounterNoLocks(IObjectId::ObjectScope_t scope, CAdminSharedMemory*& block);

    CBaseToken& m_token;
    IFileSystem::ObjectType_t m_type;
    IdList m_public;
    IdList m_private;
    bool m_dsInited = false;
    unsigned long m_dsCacheCounter = 0;
    CDsData m_ds[kDsEntries];
    unsigned short m_dsCount = 0;
};
