// Scope holders of objects obtained by handle, so that every exit of a
// caller gives the object back through the matching release.
#pragma once

#include "objects/PKCSObject.h"

class CObjectHold {
public:
    // The three kinds of access.
    static CObjectHold ForRead(CK_OBJECT_HANDLE handle, bool refresh = true)
    {
        return CObjectHold(CPKCSObject::GetObjectForRead(handle, refresh), &CPKCSObject::ReleaseObject);
    }
    static CObjectHold ForOperation(CK_OBJECT_HANDLE handle)
    {
        return CObjectHold(CPKCSObject::GetObjectForOperation(handle), &CPKCSObject::ReleaseObjectAfterOperation);
    }
    static CObjectHold ForUpdate(CK_OBJECT_HANDLE handle)
    {
        return CObjectHold(CPKCSObject::GetObjectForUpdate(handle), &CPKCSObject::ReleaseObjectAfterUpdate);
    }

    CObjectHold(CObjectHold&& other) noexcept : m_object(other.m_object), m_release(other.m_release)
    {
        other.m_object = nullptr;
    }
    ~CObjectHold() { Reset(); }
    CObjectHold(const CObjectHold&) = delete;
    CObjectHold& operator=(const CObjectHold&) = delete;
    CObjectHold& operator=(CObjectHold&&) = delete;

    CPKCSObject* get() const { return m_object; }
    CPKCSObject* operator->() const { return m_object; }
    CPKCSObject& operator*() const { return *m_object; }
    // Gives the object back now (errors of the release are dropped).
    void Reset()
    {
        CPKCSObject* object = m_object;
        m_object = nullptr;
        if (object != nullptr) {
            try {
                m_release(object);
            } catch (...) {
            }
        }
    }

private:
    CObjectHold(CPKCSObject* object, void (*release)(CPKCSObject*)) : m_object(object), m_release(release) {}

    CPKCSObject* m_object;
    void (*m_release)(CPKCSObject*);
};
