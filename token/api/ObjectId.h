// Identity and version data of an object that lives on the card.
//
// An object identifier names an object inside the token: its 16-bit card
// file identifier, the scope (directory and protection) it lives in and,
// for keys and certificates, its card file name. The version data records
// the token cache counters that tell whether a cached copy is still current.
#pragma once

#include <string>

class IObjectId {
public:
    enum ObjectScope_t {
        ScopePrivate = 1,  // private directory, needs the user's login
        ScopePublic = 2,
        ScopeVeltra = 3,   // Veltra-protected directory, listed with the public objects
        ScopeAll = 4,      // query value only, when listing ids
        ScopeDS = 6        // key of the digital-signature application
    };

    virtual ~IObjectId() {}
    virtual bool Equal(const IObjectId& other) const { return false; }
    virtual bool IsPrivate() const = 0;
    virtual bool IsPublic() const = 0;
    virtual bool IsVeltra() const = 0;
    virtual bool IsDS() const = 0;
    // The id as the two-byte file identifier of card commands, high byte
    // first. Not terminated; valid until the next call or destruction.
    virtual const unsigned char* ToChar() const = 0;
};

class BaseObjectId : public IObjectId {
public:
    // Bit 15 marks the Veltra-protected directory: such an id gets scope 3,
    // unless it is a digital-signature key, which keeps scope 6.
    BaseObjectId(unsigned short id, ObjectScope_t scope, const std::string& fileName);
    BaseObjectId(const BaseObjectId& other);
    BaseObjectId& operator=(const BaseObjectId& other);
    ~BaseObjectId() override;

    unsigned short GetId() const { return m_id; }
    operator unsigned short() const { return m_id; }
    ObjectScope_t GetType() const { return m_scope; }
    std::string GetFileName() const { return m_fileName; }
    void SetFileName(const std::string& fileName) { m_fileName = fileName; }

    bool Equal(const IObjectId& other) const override;
    bool IsPrivate() const override { return m_scope == ScopePrivate; }
    bool IsPublic() const override { return m_scope == ScopePublic; }
    bool IsVeltra() const override { return m_scope == ScopeVeltra; }
    bool IsDS() const override { return m_scope == ScopeDS; }
    const unsigned char* ToChar() const override;

private:
    unsigned short m_id;
    ObjectScope_t m_scope;
    std::string m_fileName;
    mutable unsigned char m_char[2];
};

class IObjectVersionData {
public:
    virtual ~IObjectVersionData() {}
};

class BaseObjectVersionData : public IObjectVersionData {
public:
    BaseObjectVersionData();
    BaseObjectVersionData(unsigned long cacheCounter, unsigned long updateCacheCounter, bool counterInFile);
    BaseObjectVersionData(const BaseObjectVersionData& other);
    BaseObjectVersionData& operator=(const BaseObjectVersionData& other) = default;
    ~BaseObjectVersionData() override;

    unsigned long GetCacheCounter() const { return m_cacheCounter; }
    void SetCacheCounter(unsigned long value) { m_cacheCounter = value; }
    unsigned long GetUpdateCacheCounter() const { return m_updateCacheCounter; }
    void SetUpdateCacheCounter(unsigned long value) { m_updateCacheCounter = value; }
    bool IsCacheCounterInFile() const { return m_counterInFile; }
    void SetCacheCounterInFile(bool value) { m_counterInFile = value; }

private:
    unsigned long m_cacheCounter;        // counter the cached copy was read or written with
    bool m_counterInFile;                // that counter is also at the end of the card image
    unsigned long m_updateCacheCounter;  // counter at which the object was last updated
};
