// Small pieces shared by the operations that write objects to the card:
// attribute tests on an object, the object's storage scope, and scope
// guards for the reader segment's lock and for the container-map object a
// write holds while it changes the map.
#pragma once

#include <cstring>

#include "objects/Attribute.h"
#include "objects/PKCSObject.h"
#include "platform/cryptoki.h"
#include "token/BaseToken.h"
#include "token/MapFile.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"
#include "token/api/ObjectId.h"

namespace writes {

inline bool NonEmpty(const CAttribute* a)
{
    return a != nullptr && a->pValue != nullptr && a->ulValueLen != 0;
}

// A one-byte FALSE; anything else (absent included) is not.
inline bool IsFalse(const CAttribute* a)
{
    return a != nullptr && a->ulValueLen == 1 && a->pValue != nullptr &&
           *static_cast<const unsigned char*>(a->pValue) == 0;
}

inline const unsigned char* Bytes(const CAttribute* a)
{
    return a == nullptr ? nullptr : static_cast<const unsigned char*>(a->pValue);
}

inline const CK_ATTRIBUTE* Raw(const CAttribute* a)
{
    return a;
}

// Where an object is stored: the DS application, the protected directory,
// the public or the private one.
inline IObjectId::ObjectScope_t ScopeOf(const IPKCSObject& object, bool ds)
{
    if (ds)
        return IObjectId::ScopeDS;
    if (object.IsVeltraProtected())
        return IObjectId::ScopeVeltra;
    return object.IsPublic() ? IObjectId::ScopePublic : IObjectId::ScopePrivate;
}

// A private key is an exchange key unless it refuses decryption or its
// card file name says it is a signature key.
inline bool IsExchangeKey(const IPKCSObject& object)
{
    const CAttribute* name = object.GetAttribute(CKA_QOR_FILE_NAME);
    if (name != nullptr && name->ulValueLen > 2 && name->pValue != nullptr &&
        std::memcmp(name->pValue, "kss", 3) == 0)
        return false;
    return !IsFalse(object.GetAttribute(CKA_DECRYPT));
}

// The reader segment's lock for a scope; Unlock gives it back early.
class SegmentLock {
public:
    explicit SegmentLock(ISlot& slot) : m_segment(slot.SharedMemory())
    {
        m_segment.LockSM();
        m_held = true;
    }
    ~SegmentLock()
    {
        try {
            Unlock();
        } catch (...) {
        }
    }
    void Unlock()
    {
        if (m_held) {
            m_held = false;
            m_segment.UnlockSM();
        }
    }
    SegmentLock(const SegmentLock&) = delete;
    SegmentLock& operator=(const SegmentLock&) = delete;

private:
    ISharedMemory& m_segment;
    bool m_held = false;
};

// The container-map object taken for update and loaded into the token's
// map; leaving the scope releases it and empties the map. A map object the
// token cannot load (a value that is no whole number of records) is given
// back before the failure leaves the constructor, which no destructor
// would do.
class MapObjectHold {
public:
    MapObjectHold(CBaseToken& token, CK_OBJECT_HANDLE handle, bool lockCollection)
        : m_token(token), m_lockCollection(lockCollection)
    {
        if (handle == 0)
            return;
        m_object = lockCollection ? token.GetObjectForUpdate(handle)
                                  : token.GetObjectForUpdateNoLockOnCollection(handle);
        try {
            const CAttribute* value = m_object->GetAttribute(CKA_VALUE);
            if (value != nullptr && value->pValue != nullptr && token.GetMapFile() != nullptr)
                token.GetMapFile()->SetData(Bytes(value), static_cast<std::uint32_t>(value->ulValueLen));
        } catch (...) {
            GiveBack();
            throw;
        }
    }
    ~MapObjectHold() { GiveBack(); }
    IPKCSObject* Get() const { return m_object; }
    MapObjectHold(const MapObjectHold&) = delete;
    MapObjectHold& operator=(const MapObjectHold&) = delete;

private:
    void GiveBack() noexcept
    {
        IPKCSObject* object = m_object;
        m_object = nullptr;
        if (object != nullptr) {
            try {
                if (m_lockCollection)
                    m_token.ReleaseObjectAfterUpdate(object);
                else
                    m_token.ReleaseObjectAfterUpdateNoLockOnCollection(object);
            } catch (...) {
            }
        }
        if (m_token.GetMapFile() != nullptr)
            m_token.GetMapFile()->ClearContents();
    }

    CBaseToken& m_token;
    bool m_lockCollection;
    IPKCSObject* m_object = nullptr;
};

}  // namespace writes
