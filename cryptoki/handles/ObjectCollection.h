// Keyed container of element pointers: every object's attribute map is one.
//
// The collection holds pointers but never frees the elements: whoever owns
// the collection deletes the elements first (the destructor frees the map
// only).
#pragma once

#include <map>

#include "platform/ckExcept.h"

template <class T, class Key = unsigned long>
class CObjectCollection {
public:
    typedef std::map<Key, T*> Map;
    typedef typename Map::const_iterator const_iterator;
    typedef typename Map::iterator iterator;

    CObjectCollection() {}
    ~CObjectCollection() {}

    // Inserts under a key that must not be present yet (ckeHostMemory).
    void AddElementByKey(Key key, T* element)
    {
        if (!m_map.try_emplace(key, element).second)
            throw ckeHostMemory();
    }

    T* GetElement(Key key) const
    {
        const_iterator it = m_map.find(key);
        return it == m_map.end() ? nullptr : it->second;
    }

    // Takes the element out of the map without deleting it; answers it, or
    // null when the key is absent.
    T* RemoveElement(Key key)
    {
        iterator it = m_map.find(key);
        if (it == m_map.end())
            return nullptr;
        T* element = it->second;
        m_map.erase(it);
        return element;
    }

    void Clear() { m_map.clear(); }
    unsigned long Size() const { return static_cast<unsigned long>(m_map.size()); }
    const_iterator begin() const { return m_map.begin(); }
    const_iterator end() const { return m_map.end(); }
    iterator begin() { return m_map.begin(); }
    iterator end() { return m_map.end(); }

private:
    CObjectCollection(const CObjectCollection&) = delete;
    CObjectCollection& operator=(const CObjectCollection&) = delete;

    Map m_map;
};
