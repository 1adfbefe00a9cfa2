// Base of everything a Cryptoki handle names (sessions and PKCS#11 objects).
//
// A handle carries the element key in bits 0-15, the collection id in bits
// 16-27 and a tag in bits 28-31. It is 0 until the object is added to a
// handle collection, which gives it its handle.
#pragma once

#include "platform/cryptoki.h"

class CHandleObject {
public:
    static constexpr CK_ULONG kKeyMask = 0xFFFFUL;
    static constexpr CK_ULONG kCollectionIdMask = 0xFFFUL;
    static constexpr unsigned kCollectionIdShift = 16;

    CHandleObject() : m_handle(0) {}
    virtual ~CHandleObject();

    CK_ULONG GetHandle() const { return m_handle; }
    void SetHandle(CK_ULONG handle) { m_handle = handle; }

    static CK_ULONG MakeHandle(CK_ULONG collectionId, CK_ULONG key)
    {
        return ((collectionId & kCollectionIdMask) << kCollectionIdShift) | (key & kKeyMask);
    }
    static CK_ULONG ElementKey(CK_ULONG handle) { return handle & kKeyMask; }
    static CK_ULONG CollectionId(CK_ULONG handle) { return (handle >> kCollectionIdShift) & kCollectionIdMask; }

private:
    CHandleObject(const CHandleObject&) = delete;
    CHandleObject& operator=(const CHandleObject&) = delete;

    CK_ULONG m_handle;
};
