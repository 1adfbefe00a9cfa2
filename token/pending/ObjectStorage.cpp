// Placeholders for object storage, loading, consistency, recovery, the hash
// cache, the token database and id allocation: each answers
// CKR_FUNCTION_NOT_SUPPORTED until its real body replaces this file.
#include "token/BaseToken.h"

#include "token/AdminFile.h"
#include "token/DataBase.h"

#include "platform/ckExcept.h"

// Throws before touching buffer or *position, so the caller's write position stays where it was
// and no bytes are stored.
unsigned long CBaseToken::StoreAttribute(const IPKCSObject* object, CAttribute* attribute, unsigned char* buffer, unsigned long* position, unsigned long bufferLength, bool zeroValue)
{
    throw ckeFunctionNotSupported();
}

// The same holds for restoring: *position and object are left as given, and no length comes back
// for a caller to advance by.
unsigned long CBaseToken::RestoreAttribute(IPKCSObject* object, unsigned char* buffer, unsigned long* position, unsigned long length)
{
    throw ckeFunctionNotSupported();
}

unsigned long CBaseToken::CalcWEFObjectSize(const IPKCSObject* object)
{
    throw ckeFunctionNotSupported();
}

// Neither buffer, hash nor their lengths are written; the exception comes before fid is used.
void CBaseToken::DumpWEFObjectAndCalculateHash(IFID& fid, const IPKCSObject* object, unsigned char* buffer, unsigned short* bufferLength, unsigned char* hash, unsigned short* hashLength)
{
    throw ckeFunctionNotSupported();
}

// pTemplate is not read, so no enlarged size is reported for any count, zero included.
unsigned long CBaseToken::GetEnlargedFileSize(IPKCSObject* object, const CK_ATTRIBUTE* pTemplate, unsigned long count)
{
    throw ckeFunctionNotSupported();
}

unsigned long CBaseToken::GetObjectSizeOnToken(IPKCSObject* object)
{
    throw ckeFunctionNotSupported();
}

// Nothing is appended to ids, so the caller has no identifiers to delete after the exception.
void CBaseToken::GetObjectIds(ObjectType_t type, std::vector<IObjectId*>& ids, int scope)
{
    throw ckeFunctionNotSupported();
}

std::vector<CK_OBJECT_HANDLE> CBaseToken::GetObjects(ObjectType_t type, IObjectId& id)
{
    throw ckeFunctionNotSupported();
}

// The exception comes whatever loadNow says: the object is neither loaded now nor marked for
// reading on first use.
void CBaseToken::InitializeObject(IPKCSObject* object, ObjectType_t type, IObjectId& id, unsigned long* unused, bool loadNow)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::InitializeObjectNoTokenVersionChange(IPKCSObject* object, ObjectType_t type, IObjectId& id, unsigned long* cacheCounter)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::InitializeObjectFromFile(IObjectId::ObjectScope_t scope, ObjectType_t type, IObjectId& id, unsigned char* buffer, unsigned short* length, unsigned char* hash, unsigned int* hashLength)
{
    throw ckeFunctionNotSupported();
}

// Throws instead of answering, so a caller cannot mistake the failure for an object that is still
// current.
bool CBaseToken::ShouldObjectBeUpdatedFromToken(IPKCSObject* object)
{
    throw ckeFunctionNotSupported();
}

// Even with update set, the cache counter is neither advanced nor written, and the object is not
// marked invalid here.
void CBaseToken::CheckAndUpdateObjectFromToken(IPKCSObject* object, bool update)
{
    throw ckeFunctionNotSupported();
}

// No object is handed out, so no ReleaseObjectAfterUpdate is owed for this handle.
IPKCSObject* CBaseToken::GetObjectForUpdate(CK_OBJECT_HANDLE handle)
{
    throw ckeFunctionNotSupported();
}

// As above but without the collection lock: nothing is handed out, so nothing is released.
IPKCSObject* CBaseToken::GetObjectForUpdateNoLockOnCollection(CK_OBJECT_HANDLE handle)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::ReleaseObjectAfterUpdate(IPKCSObject* object)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::ReleaseObjectAfterUpdateNoLockOnCollection(IPKCSObject* object)
{
    throw ckeFunctionNotSupported();
}

// The validity byte is not stored for the id.
void CBaseToken::SetObjectValidity(ObjectType_t type, IObjectId& id, unsigned char validity)
{
    throw ckeFunctionNotSupported();
}

// to keeps its own version data, and from is not read.
void CBaseToken::CopyObjectVersion(const IPKCSObject* from, IPKCSObject* to)
{
    throw ckeFunctionNotSupported();
}

// Since beginning an update throws, no update is open for EndObjectUpdating to close.
unsigned long CBaseToken::BeginObjectUpdating(IPKCSObject* object, bool needEnlargement)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::EndObjectUpdating(IPKCSObject* object, bool flag, unsigned short value)
{
    throw ckeFunctionNotSupported();
}

// No interrupted update is replayed, for either value of isPrivate or any access-condition type.
void CBaseToken::RecoverObjectUpdating(bool isPrivate, IEFAccessCondition::ETypes type)
{
    throw ckeFunctionNotSupported();
}

// The three scope-specific recoveries throw in the same way rather than calling
// RecoverObjectUpdating.
void CBaseToken::RecoverPrivateObjectUpdating()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::RecoverPublicObjectUpdating()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::RecoverVeltraObjectUpdating()
{
    throw ckeFunctionNotSupported();
}

// The card is left as it was, whatever writeHash and writeFile say.
void CBaseToken::WriteObjectToFileAndHashToCard(const IPKCSObject* object, bool writeHash, bool writeFile)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::EraseObjectHash(const IPKCSObject* object)
{
    throw ckeFunctionNotSupported();
}

// --- Token database -----------------------------------------------------------

bool CDataBase::IsEeedTag(unsigned short tag)
{
    // The tag tests throw rather than return false, so a caller cannot read the failure as a tag
    // that belongs to another file.
    throw ckeFunctionNotSupported();
}

bool CDataBase::IsEeefTag(unsigned short tag)
{
    throw ckeFunctionNotSupported();
}

bool CDataBase::IsEeeeTag(unsigned short tag)
{
    throw ckeFunctionNotSupported();
}

// buffer and length are references to pointers; they are not reseated, so they keep what the
// caller set.
void CDataBase::GetAppropriateBuffer(unsigned short tag, std::uint8_t*& buffer, std::uint16_t*& length, bool readFromCard)
{
    throw ckeFunctionNotSupported();
}

// length is not set, so a caller must not read it after the exception.
const std::uint8_t* CDataBase::GetValue(unsigned short tag, std::uint32_t& length, bool readFromCard)
{
    throw ckeFunctionNotSupported();
}

// Nothing is stored, on the card or off it, whatever writeToCard and readFromCard say.
void CDataBase::SetValue(unsigned short tag, std::uint32_t length, const void* value, bool writeToCard, bool readFromCard)
{
    throw ckeFunctionNotSupported();
}

unsigned char CDataBase::GetUnsignedChar(unsigned short tag, bool readFromCard)
{
    throw ckeFunctionNotSupported();
}

std::uint32_t CDataBase::GetUnsignedInt(unsigned short tag, bool readFromCard)
{
    throw ckeFunctionNotSupported();
}

const std::uint8_t* CDataBase::GetCharBuffer(unsigned short tag, std::uint32_t& length, bool readFromCard)
{
    throw ckeFunctionNotSupported();
}

void CDataBase::SetUnsignedChar(unsigned short tag, unsigned char value, bool writeToCard, bool readFromCard)
{
    throw ckeFunctionNotSupported();
}

void CDataBase::SetUnsignedInt(unsigned short tag, std::uint32_t value, bool writeToCard, bool readFromCard)
{
    throw ckeFunctionNotSupported();
}

void CDataBase::SetCharBuffer(unsigned short tag, const std::uint8_t* value, std::uint32_t length, bool writeToCard, bool readFromCard)
{
    throw ckeFunctionNotSupported();
}

// policy is neither read nor filled by either complexity method.
void CDataBase::WritePinComplexity(const PINsComplexityStruct& policy, bool writeToCard)
{
    throw ckeFunctionNotSupported();
}

void CDataBase::ReadPinComplexity(PINsComplexityStruct& policy)
{
    throw ckeFunctionNotSupported();
}

// No backup is taken, so RestoreFromMemory has nothing from it to restore; that method throws the
// same way without touching the three files or ac.
void CDataBase::BackupToMemory()
{
    throw ckeFunctionNotSupported();
}

void CDataBase::RestoreFromMemory(IFID& eeee, IFID& eeef, IFID& eeed, IEFAccessCondition& ac)
{
    throw ckeFunctionNotSupported();
}

void CDataBase::SetUserPINAsChanged()
{
    throw ckeFunctionNotSupported();
}

void CDataBase::SetUserPINStartDate()
{
    throw ckeFunctionNotSupported();
}

void CDataBase::SetCardUserToPIN()
{
    throw ckeFunctionNotSupported();
}

// The PIN-state queries from here on throw rather than answer false, so an expired or must-change
// state is not reported as absent.
bool CDataBase::UserPINHasExpired(unsigned char verificationType)
{
    throw ckeFunctionNotSupported();
}

bool CDataBase::CheckIfUserPINMustBeChanged()
{
    throw ckeFunctionNotSupported();
}

bool CDataBase::GetSOPINHistoryCount()
{
    throw ckeFunctionNotSupported();
}

bool CDataBase::ShouldTheUserPINChangeAfterUnlock()
{
    throw ckeFunctionNotSupported();
}

std::uint32_t CDataBase::GetPINsMaxAttemptsInfo()
{
    throw ckeFunctionNotSupported();
}

// rules is left as the caller built it.
void CDataBase::GetUserPINRestrictions(CPinsRestrictions& rules)
{
    throw ckeFunctionNotSupported();
}

void CDataBase::GetSOPINRestrictions(CPinsRestrictions& rules)
{
    throw ckeFunctionNotSupported();
}

bool CDataBase::IsDSSupported()
{
    throw ckeFunctionNotSupported();
}

// Neither buffer nor *length is written.
void CDataBase::GetActivationPINValue(unsigned char* buffer, unsigned char* length)
{
    throw ckeFunctionNotSupported();
}

void CDataBase::GetDeactivationPINValue(unsigned char* buffer, unsigned char* length)
{
    throw ckeFunctionNotSupported();
}

// first and second keep the values the caller passed in.
void CDataBase::GetDSMaxNumOfKeys(unsigned char& first, unsigned char& second)
{
    throw ckeFunctionNotSupported();
}

void CDataBase::GetDSPINRestrictions(CPinsRestrictions& rules, unsigned char& a, unsigned char& b)
{
    throw ckeFunctionNotSupported();
}

void CDataBase::GetDSPUKRestrictions(CPinsRestrictions& rules, unsigned char& a, unsigned char& b)
{
    throw ckeFunctionNotSupported();
}

// quality and precision are left unchanged.
void CDataBase::GetPreciseParams(unsigned char& quality, std::uint32_t& precision)
{
    throw ckeFunctionNotSupported();
}

unsigned char CDataBase::GetBioMaxUnlock()
{
    throw ckeFunctionNotSupported();
}

unsigned char CDataBase::GetMaxBioFingers()
{
    throw ckeFunctionNotSupported();
}

// The finger is not recorded, so a later GetDefaultFinger does not see it either; that call throws
// too.
void CDataBase::SetDefaultFinger(unsigned char finger)
{
    throw ckeFunctionNotSupported();
}

unsigned char CDataBase::GetDefaultFinger()
{
    throw ckeFunctionNotSupported();
}

unsigned char CDataBase::GetCardType(bool readFromCard)
{
    throw ckeFunctionNotSupported();
}

unsigned char CDataBase::GetUserKeyType()
{
    throw ckeFunctionNotSupported();
}

// --- Id allocation and removal in the admin files ------------------------------

IObjectId* CAdminFile::BeginCreateNoLocks(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* first,
                                          const CK_ATTRIBUTE* second, bool exchangeKey, unsigned short keyBits,
                                          unsigned long& newCounter, bool unused)
{
    // No id is allocated and newCounter keeps its value; with no IObjectId returned, there is
    // nothing for the caller to delete.
    throw ckeFunctionNotSupported();
}

void CAdminFile::BeginRemoveNoLocks(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* attr, IObjectId& id,
                                    unsigned long& newCounter)
{
    // Nothing is removed for id, and newCounter is unchanged.
    throw ckeFunctionNotSupported();
}

IObjectId* CAdminFile::CreateDS(CDsData& entry, const CK_ATTRIBUTE* attr, bool exchangeKey, unsigned short keyBits,
                                bool enterInMapFile)
{
    // entry is not filled and no id is entered in the map file, whatever enterInMapFile says.
    throw ckeFunctionNotSupported();
}

void CAdminFile::DeleteDS(const IObjectId& id)
{
    // The id is not removed.
    throw ckeFunctionNotSupported();
}
