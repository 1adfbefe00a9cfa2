// Access conditions the token hands to the card API when it creates card
// files (IEFAccessCondition: nine access bytes and 24 secure-messaging bytes)
// and key objects (IIEFAccessCondition: nine access bytes and 16
// secure-messaging bytes). The card API copies the blocks unchanged into the
// creation commands; what the bytes mean is the card's.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

class IEFAccessCondition {
public:
    // The access-condition types the token creates files with.
    enum ETypes {
        Type0 = 0,
        Type1 = 1,
        Type2 = 2,
        Type3 = 3,
        Type4 = 4,
        Type5 = 5,
        Type6 = 6,
        Type7 = 7,
        Type8 = 8
    };
    static constexpr unsigned kAcSize = 9;
    static constexpr unsigned kSmSize = 24;

    virtual ~IEFAccessCondition() {}
    virtual const unsigned char* GetAC() const = 0;
    virtual const unsigned char* GetSM() const = 0;
};

class IIEFAccessCondition {
public:
    // 0 for public key objects, 1 for every other.
    enum ETypes { Public = 0, Private = 1 };
    static constexpr unsigned kAcSize = 9;
    static constexpr unsigned kSmSize = 16;

    virtual ~IIEFAccessCondition() {}
    virtual const unsigned char* GetAC() const = 0;
    virtual const unsigned char* GetSM() const = 0;
};

// A plain holder of the two blocks of either kind of condition; the
// secure-messaging block is zero when none is given.
template <class Condition>
class CAccessConditionBlocks : public Condition {
public:
    static constexpr unsigned kAcSize = Condition::kAcSize;
    static constexpr unsigned kSmSize = Condition::kSmSize;

    CAccessConditionBlocks(const std::array<uint8_t, kAcSize>& ac, const uint8_t* sm = nullptr)
        : m_ac(ac)
    {
        m_sm.fill(0);
        if (sm)
            std::copy(sm, sm + kSmSize, m_sm.begin());
    }
    const unsigned char* GetAC() const override { return m_ac.data(); }
    const unsigned char* GetSM() const override { return m_sm.data(); }

private:
    std::array<uint8_t, kAcSize> m_ac;
    std::array<uint8_t, kSmSize> m_sm;
};

class CEFAccessCondition : public CAccessConditionBlocks<IEFAccessCondition> {
public:
    using CAccessConditionBlocks::CAccessConditionBlocks;
};

class CIEFAccessCondition : public CAccessConditionBlocks<IIEFAccessCondition> {
public:
    using CAccessConditionBlocks::CAccessConditionBlocks;
};
