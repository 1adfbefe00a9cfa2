// The token database: the card's settings kept as tagged records in three
// card files ("EEED", "EEEE", "EEEF"), with images of two of them in the
// token shared area so that every process reads the card once. The record
// coding itself is storage::TagBuffer (token/storage/TokenDatabase.h).
//
// The token holds one by value; the card-specific token gives it its card
// API, shared area and files with Init.
#pragma once

#include <cstdint>
#include <functional>

#include "cardapi/AccessCondition.h"
#include "cardapi/FID.h"
#include "platform/PinComplexity.h"
#include "token/storage/SharedLayout.h"
#include "token/storage/TokenDatabase.h"

class CFSSharedMemory;
class ICardAPI;

class CDataBase {
public:
    enum ETags : unsigned short {
        TagCardSettings = 704,
        TagCardType = 705,
        TagUserPinRules = 706,
        TagSOPinRules = 707,
        TagUserPinChangeState = 708,
        TagTicketLifetime = 709,
        TagUserPinValidityDays = 710,
        TagUserPinStartDate = 711,
        Tag712 = 712,
        TagBioImageQuality = 713,
        TagBioPrecision = 714,
        TagMaxBioFingers = 715,
        Tag716 = 716,
        TagBioMaxUnlock = 717,
        TagForcedChangeMoment = 718,
        TagChangeAfterUnlock = 719,
        TagDefaultFinger = 720,
        TagUserPinLimits = 721,
        TagSOPinLimits = 722,
        TagDsSettings = 723
    };
    static constexpr unsigned kBufferSize = 1000;

    // The PIN rules handed to the PIN checks, in this order.
    struct CPinsRestrictions {
        unsigned char minLen, maxLen, minUpper, minLower, minDigits, minLetters, minAlphanumeric, minOther,
            maxRepeat, maxAscending;
    };

    CDataBase() = default;
    virtual ~CDataBase()
    {
        delete m_eeed;
        delete m_eeee;
        delete m_eeef;
    }
    CDataBase(const CDataBase&) = delete;
    CDataBase& operator=(const CDataBase&) = delete;

    // Takes the three file identifiers (owned from now on).
    void Init(ICardAPI& api, CFSSharedMemory* shared, IFID* eeed, IFID* eeee, IFID* eeef)
    {
        if (eeed != m_eeed)
            delete m_eeed;
        if (eeee != m_eeee)
            delete m_eeee;
        if (eeef != m_eeef)
            delete m_eeef;
        m_cardAPI = &api;
        m_shared = shared;
        m_eeed = eeed;
        m_eeee = eeee;
        m_eeef = eeef;
    }

    static bool IsEeedTag(unsigned short tag);
    static bool IsEeefTag(unsigned short tag);
    static bool IsEeeeTag(unsigned short tag);

    void GetAppropriateBuffer(unsigned short tag, std::uint8_t*& buffer, std::uint16_t*& length, bool readFromCard);
    const std::uint8_t* GetValue(unsigned short tag, std::uint32_t& length, bool readFromCard);
    void SetValue(unsigned short tag, std::uint32_t length, const void* value, bool writeToCard, bool readFromCard);
    unsigned char GetUnsignedChar(unsigned short tag, bool readFromCard);
    std::uint32_t GetUnsignedInt(unsigned short tag, bool readFromCard);
    const std::uint8_t* GetCharBuffer(unsigned short tag, std::uint32_t& length, bool readFromCard);
    void SetUnsignedChar(unsigned short tag, unsigned char value, bool writeToCard, bool readFromCard);
    void SetUnsignedInt(unsigned short tag, std::uint32_t value, bool writeToCard, bool readFromCard);
    void SetCharBuffer(unsigned short tag, const std::uint8_t* value, std::uint32_t length, bool writeToCard,
                       bool readFromCard);
    void WritePinComplexity(const PINsComplexityStruct& policy, bool writeToCard);
    void ReadPinComplexity(PINsComplexityStruct& policy);
    void BackupToMemory();
    // For a card that had no database: the kept copies still empty get the
    // records of that PIN policy, so that RestoreFromMemory writes a whole
    // database. No card access.
    // The policy held in the copy kept across an initialisation, and its
    // replacement there (written to the card with the rest of the copy).
    PINsComplexityStruct MemoryPolicy();
    void SetMemoryPolicy(const PINsComplexityStruct& policy);
    void SeedMemory(const PINsComplexityStruct& policy);
    // eeefAc: the condition of the file a user's own PIN change writes.
    void RestoreFromMemory(IFID& eeee, IFID& eeef, IFID& eeed, IEFAccessCondition& ac, IEFAccessCondition& eeefAc);

    virtual void SetUserPINAsChanged();
    virtual void SetUserPINStartDate();
    virtual void SetCardUserToPIN();
    // verificationType: the token's card verification type.
    virtual bool UserPINHasExpired(unsigned char verificationType);
    virtual bool CheckIfUserPINMustBeChanged();
    virtual bool GetSOPINHistoryCount();
    virtual bool ShouldTheUserPINChangeAfterUnlock();
    virtual std::uint32_t GetPINsMaxAttemptsInfo();
    virtual void GetUserPINRestrictions(CPinsRestrictions& rules);
    virtual void GetSOPINRestrictions(CPinsRestrictions& rules);
    virtual bool IsDSSupported();
    virtual void GetActivationPINValue(unsigned char* buffer, unsigned char* length);
    virtual void GetDeactivationPINValue(unsigned char* buffer, unsigned char* length);
    virtual void GetDSMaxNumOfKeys(unsigned char& first, unsigned char& second);
    virtual void GetDSPINRestrictions(CPinsRestrictions& rules, unsigned char& a, unsigned char& b);
    virtual void GetDSPUKRestrictions(CPinsRestrictions& rules, unsigned char& a, unsigned char& b);
    virtual void GetPreciseParams(unsigned char& quality, std::uint32_t& precision);
    virtual unsigned char GetBioMaxUnlock();
    virtual unsigned char GetMaxBioFingers();
    virtual void SetDefaultFinger(unsigned char finger);
    virtual unsigned char GetDefaultFinger();
    virtual unsigned char GetCardType(bool readFromCard);
    virtual unsigned char GetUserKeyType();

protected:
    IFID* m_eeed = nullptr;
    IFID* m_eeee = nullptr;
    IFID* m_eeef = nullptr;
    CFSSharedMemory* m_shared = nullptr;
    std::uint8_t m_eeeeBuffer[kBufferSize] = {};
    std::uint16_t m_eeeeLength = 0;
    std::uint8_t m_eeefBuffer[kBufferSize] = {};
    std::uint16_t m_eeefLength = 0;
    std::uint8_t m_eeedBuffer[kBufferSize] = {};
    std::uint16_t m_eeedLength = 0;
    ICardAPI* m_cardAPI = nullptr;

private:
    // A file's copies: its shared image (none for "EEED") and the
    // process's working copy.
    struct FileCopy {
        std::uint8_t* image;
        std::uint16_t* imageLength;
        std::uint8_t* imageValid;
        std::uint8_t* working;
        std::uint16_t* workingLength;
        IFID* fid;
    };
    FileCopy CopyOf(storage::DbFile file);
    storage::TagBuffer Buffer(unsigned short tag, bool readFromCard);
    storage::TagBuffer BufferOfFile(storage::DbFile file, bool readFromCard);
    void ReadFile(const FileCopy& copy);
    void WriteFile(storage::DbFile file);
    // change applied to the tag's buffer, then the file written when asked.
    void ChangeRecord(unsigned short tag, bool writeToCard, bool readFromCard,
                      const std::function<void(storage::TagBuffer&)>& change);
    storage::CFSTokenSharedMemory& Area() const;
    ICardAPI& Api() const;
    // A getter over the "EEEE" buffer read from the card, or over an empty
    // one when that fails, so that it answers its default.
    template <class F>
    auto FromEeee(F&& getter) -> decltype(getter(std::declval<const storage::TagBuffer&>()));
};
