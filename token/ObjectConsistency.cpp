// Whether a loaded object still matches the card. Each use compares it with
// the card's cache counter and the shared directory: a lazy copy is read
// now, a copy that only fell behind is read again, and one whose card file
// somebody else rewrote or removed is dropped (its handle goes dead).
#include <memory>

#include "cryptoki/handles/SuperCollection.h"
#include "objects/PKCSObject.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"

namespace {

struct CheckedObject {
    BaseObjectId id;
    // Read once per check; both decisions compare the object's update counter with it.
    unsigned long counter;  // the token cache counter T
};

bool SameVersion(const BaseObjectVersionData& before, const BaseObjectVersionData& after)
{
    // Versions match when neither keeps a cache counter in its file, or both do with equal values;
    // counters 5 and 6 differ.
    if (before.IsCacheCounterInFile() != after.IsCacheCounterInFile())
        return false;
    return !before.IsCacheCounterInFile() || before.GetCacheCounter() == after.GetCacheCounter();
}

// The entry of the digital-signature existence map that names the id, or null.
CDsData* DsEntryOf(CAdminFile& admin, const BaseObjectId& id)
{
    // A negative index means the id is not in the map.
    const int entry = admin.DsEntryIndex(id.GetId());
    return entry < 0 ? nullptr : &admin.GetDSExistMapContents()[entry];
}

[[noreturn]] void MarkStale(IPKCSObject* object)
{
    // The object is marked invalid before the throw, so later IsValid checks refuse its handle.
    object->SetValid(false);
    throw ckeObjectHandleInvalid();
}

// The checks both decisions start with; strict: a signature key missing from
// the existence map counts as deleted.
CheckedObject CommonChecks(CBaseToken& token, IPKCSObject* object, bool strict)
{
    if (object == nullptr || !object->IsToken())
        throw ckeObjectHandleInvalid();
    ISlot& slot = token.Slot();
    // The low 24 bits of the PC/SC info in shared memory must equal those of the slot version;
    // otherwise ckeDeviceRemoved.
    if ((slot.SharedMemory().GetPCSCInfo() & 0xFFFFFF) != (slot.Version() & 0xFFFFFF))
        throw ckeDeviceRemoved();
    const BaseObjectId* tokenId = dynamic_cast<const BaseObjectId*>(object->TokenId());
    if (tokenId == nullptr)
        throw ckeObjectHandleInvalid();
    CheckedObject out{*tokenId, 0};
    BaseObjectId& id = out.id;
    CAdminFile* admin = token.GetAdmin(object->TokenType());
    if (admin == nullptr)
        throw ckeGeneralError();
    token.ReadCacheCounter(out.counter, false);
    const unsigned long t = out.counter;
    // The cached admin part for the object's scope is read again when its counter is unset or
    // differs from t. Veltra ids use the public part.
    if (token.IsVeltraId(&id) || token.IsPublicId(&id)) {
        if (!admin->IsPublicCacheCounterInited() || admin->GetPublicCacheCounter() != t)
            admin->ReadFileContentsNoLocks(IObjectId::ScopePublic);
    } else if (token.IsPrivateId(&id)) {
        if (!admin->IsPrivateCacheCounterInited() || admin->GetPrivateCacheCounter() != t)
            admin->ReadFileContentsNoLocks(IObjectId::ScopePrivate);
    }
    // DS ids are checked against the existence map: a present but invalid entry is stale, and a
    // missing entry is stale only when strict. They return here without the shared-directory
    // check.
    if (token.IsDSId(&id)) {
        if (!admin->IsDSCacheCounterInited() || admin->GetDSCacheCounter() != t)
            admin->ReadDSExistanceMapNoLocks(false);
        const CDsData* entry = DsEntryOf(*admin, id);
        if ((entry != nullptr && !entry->IsValid()) || (entry == nullptr && strict))
            MarkStale(object);
        return out;
    }
    storage::CAdminSharedMemory* block = token.GetSharedMemoryAdmin(object->TokenType(), id);
    // Other ids need a non-zero fid at index id & 0x7F of the shared directory; id 0x85 uses index
    // 5. A zero fid marks the object stale.
    if (block == nullptr || block->m_ids[id.GetId() & 0x7F].m_fid == 0)
        MarkStale(object);
    return out;
}

}  // namespace

bool CBaseToken::ShouldObjectBeUpdatedFromToken(IPKCSObject* object)
{
    const CheckedObject checked = CommonChecks(*this, object, false);
    // A lazy copy always needs reading; a loaded one does when it lacks version data or its update
    // counter differs from the card counter.
    if (!object->AttribInited())
        return true;
    const BaseObjectVersionData* version = dynamic_cast<const BaseObjectVersionData*>(object->GetVersionData());
    return version == nullptr || version->GetUpdateCacheCounter() != checked.counter;
}

void CBaseToken::CheckAndUpdateObjectFromToken(IPKCSObject* object, bool update)
{
    // With update, the card counter is confirmed before any check.
    if (update)
        ConfirmCardCounter();
    CheckedObject checked = CommonChecks(*this, object, true);
    BaseObjectVersionData* version = dynamic_cast<BaseObjectVersionData*>(object->GetVersionData());
    if (!object->AttribInited() || version == nullptr || version->GetUpdateCacheCounter() != checked.counter) {
        const bool wasLoaded = object->AttribInited() && version != nullptr;
        // before is copied ahead of the reload, because the reload replaces the object's version
        // data.
        const BaseObjectVersionData before = version ? *version : BaseObjectVersionData();
        InitializeObjectNoTokenVersionChange(object, object->TokenType(), checked.id, nullptr);
        version = dynamic_cast<BaseObjectVersionData*>(object->GetVersionData());
        if (version == nullptr)
            throw ckeFunctionFailed();
        // Another process rewrote the object: this copy is dead, a new
        // search makes a new one.
        if (wasLoaded && !SameVersion(before, *version))
            MarkStale(object);
        // The copy is now current as of the counter t.
        version->SetUpdateCacheCounter(checked.counter);
    }
    // After a change, the card counter is raised and written, and this object takes the new value;
    // any other copy then finds its counter behind and reads again.
    if (update) {
        unsigned long counter = 0;
        ReadCacheCounter(counter, false);
        IncrementCacheCounter(counter);
        WriteCacheCounter(counter);
        version->SetUpdateCacheCounter(counter);
    }
}

namespace {

IPKCSObject* TakeForUpdate(CBaseToken& token, CK_OBJECT_HANDLE handle, bool lockCollection)
{
    // With lockCollection, the reference is taken under the collection locks and must be dropped
    // with ReleaseObject; without it, no collection reference is dropped.
    CHandleObject* element = lockCollection ? CSuperCollection::GetObjectByHandleWithRef(handle)
                                            : CSuperCollection::GetObjectByHandleWithRefNoLocks(handle);
    IPKCSObject* object = dynamic_cast<IPKCSObject*>(element);
    if (object == nullptr) {
        if (lockCollection && element != nullptr)
            CSuperCollection::ReleaseObject(element);
        throw ckeObjectHandleInvalid();
    }
    // On success the object stays locked for the caller. On failure it is released: a PIN-expired
    // error passes through, and every other failure becomes ckeObjectHandleInvalid.
    object->Lock();
    try {
        if (!object->IsValid())
            throw ckeObjectHandleInvalid();
        ISharedMemory& segment = token.Slot().SharedMemory();
        // The shared-memory segment is locked only for the check and unlocked on both paths.
        segment.LockSM();
        try {
            token.CheckAndUpdateObjectFromToken(object, false);
        } catch (...) {
            segment.UnlockSM();
            throw;
        }
        segment.UnlockSM();
    } catch (const ckExcept& e) {
        object->Release();
        if (lockCollection)
            CSuperCollection::ReleaseObject(object);
        if (e.code() == CKR_PIN_EXPIRED)
            throw ckePinExpired();
        throw ckeObjectHandleInvalid();
    } catch (...) {
        object->Release();
        if (lockCollection)
            CSuperCollection::ReleaseObject(object);
        throw ckeObjectHandleInvalid();
    }
    return object;
}

}  // namespace

IPKCSObject* CBaseToken::GetObjectForUpdate(CK_OBJECT_HANDLE handle)
{
    return TakeForUpdate(*this, handle, true);
}

IPKCSObject* CBaseToken::GetObjectForUpdateNoLockOnCollection(CK_OBJECT_HANDLE handle)
{
    return TakeForUpdate(*this, handle, false);
}

void CBaseToken::ReleaseObjectAfterUpdate(IPKCSObject* object)
{
    if (object == nullptr)
        return;
    // Undoes both steps of GetObjectForUpdate: the object's Release, then the collection
    // reference.
    object->Release();
    CSuperCollection::ReleaseObject(object);
}

void CBaseToken::ReleaseObjectAfterUpdateNoLockOnCollection(IPKCSObject* object)
{
    if (object != nullptr)
        object->Release();
}

void CBaseToken::SetObjectValidity(ObjectType_t, IObjectId& id, unsigned char validity)
{
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(&id);
    if (base == nullptr)
        throw ckeGeneralError();
    // One validity byte is written at offset 0 of the object's card file.
    std::unique_ptr<IFID> file(GetFIDFromObjectId(*base, base->GetId(), false));
    m_cardAPI->UpdateBinary(*file, 0, 1, &validity, false);
}

void CBaseToken::CopyObjectVersion(const IPKCSObject* from, IPKCSObject* to)
{
    const BaseObjectVersionData* source =
        from ? dynamic_cast<const BaseObjectVersionData*>(from->GetVersionData()) : nullptr;
    if (source == nullptr || to == nullptr)
        throw ckeGeneralError();
    // to receives a new copy of the source version data.
    to->SetVersionData(new BaseObjectVersionData(*source));
}
