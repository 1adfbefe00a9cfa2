// Object identifiers and version data: construction, equality and the
// two-byte form of card commands.
#include "token/api/ObjectId.h"

BaseObjectId::BaseObjectId(unsigned short id, ObjectScope_t scope, const std::string& fileName)
    : m_id(id), m_scope(scope), m_fileName(fileName), m_char{0, 0}
{
    // With id 0x8012 and ScopePublic the scope becomes ScopeVeltra; with 0x8012 and ScopeDS it
    // stays ScopeDS; id 0x0012 keeps the scope it was given.
    if ((m_id & 0x8000) != 0 && m_scope != ScopeDS)
        m_scope = ScopeVeltra;
}

// m_char is zeroed rather than copied; ToChar rebuilds it from m_id on every call, so the copy
// loses nothing.
BaseObjectId::BaseObjectId(const BaseObjectId& other)
    : IObjectId(), m_id(other.m_id), m_scope(other.m_scope), m_fileName(other.m_fileName), m_char{0, 0}
{
}

BaseObjectId& BaseObjectId::operator=(const BaseObjectId& other)
{
    if (this != &other) {
        m_fileName = other.m_fileName;  // may throw: change nothing before it
        m_id = other.m_id;
        m_scope = other.m_scope;
    }
    return *this;
}

BaseObjectId::~BaseObjectId() = default;

bool BaseObjectId::Equal(const IObjectId& other) const
{
    const BaseObjectId* o = dynamic_cast<const BaseObjectId*>(&other);
    // dynamic_cast gives null for any other kind of IObjectId, so that compares unequal; the same
    // number in another scope or with another file name is also a different id.
    return o != nullptr && o->m_id == m_id && o->m_scope == m_scope && o->m_fileName == m_fileName;
}

const unsigned char* BaseObjectId::ToChar() const
{
    // m_char is mutable so this const method can fill it: id 0x8012 gives {0x80, 0x12}.
    m_char[0] = static_cast<unsigned char>(m_id >> 8);
    m_char[1] = static_cast<unsigned char>(m_id & 0xFF);
    return m_char;
}

BaseObjectVersionData::BaseObjectVersionData()
    : m_cacheCounter(0), m_counterInFile(false), m_updateCacheCounter(0)
{
}

BaseObjectVersionData::BaseObjectVersionData(unsigned long cacheCounter, unsigned long updateCacheCounter,
                                             bool counterInFile)
    : m_cacheCounter(cacheCounter), m_counterInFile(counterInFile), m_updateCacheCounter(updateCacheCounter)
{
}

BaseObjectVersionData::BaseObjectVersionData(const BaseObjectVersionData& other) = default;

BaseObjectVersionData::~BaseObjectVersionData() = default;
