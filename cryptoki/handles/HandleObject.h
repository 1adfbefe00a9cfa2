// Base of every session and PKCS#11 object that callers name by number.
//
// The number is (tag << 28) | (collection id << 16) | element key:
//  - bits 0-15: the element key inside its collection, 1..0xFFFF;
//  - bits 16-27: the collection id, 1..0xFFF, unique among live collections;
//  - bits 28-31: the tag, 1..15, the collection's key generation: it moves on
//    each time the collection's key counter wraps, so a handle kept after its
//    element went does not name a later element that got the same key. The
//    tag is never 0, so no handle is ever 0 (CK_INVALID_HANDLE).
// An object's handle is 0 until a collection adds it.
#pragma once

#include "platform/cryptoki.h"

class CHandleCollection;

class CHandleObject {
public:
    static constexpr CK_ULONG kKeyMask = 0xFFFFUL;
    static constexpr CK_ULONG kCollectionIdMask = 0xFFFUL;
    static constexpr unsigned kCollectionIdShift = 16;
    static constexpr CK_ULONG kTagMask = 0xFUL;
    static constexpr unsigned kTagShift = 28;

    CHandleObject() : m_handle(0), m_collection(nullptr) {}
    virtual ~CHandleObject();
    CHandleObject(const CHandleObject&) = delete;
    CHandleObject& operator=(const CHandleObject&) = delete;

    CK_ULONG GetHandle() const { return m_handle; }
    // The collection that holds the object, null before it is added.
    CHandleCollection* Collection() const { return m_collection; }

    static CK_ULONG MakeHandle(CK_ULONG tag, CK_ULONG collectionId, CK_ULONG key)
    {
        return ((tag & kTagMask) << kTagShift) | ((collectionId & kCollectionIdMask) << kCollectionIdShift) |
               (key & kKeyMask);
    }
    static CK_ULONG ElementKey(CK_ULONG handle) { return handle & kKeyMask; }
    static CK_ULONG CollectionId(CK_ULONG handle) { return (handle >> kCollectionIdShift) & kCollectionIdMask; }
    static CK_ULONG Tag(CK_ULONG handle) { return (handle >> kTagShift) & kTagMask; }

private:
    friend class CHandleCollection;  // the only one that gives handles

    CK_ULONG m_handle;
    CHandleCollection* m_collection;
};
