// The token database: the card's policy settings kept as tagged values in
// three card files (0xEEED, 0xEEEE, 0xEEEF). Each file has a 1000-byte
// working copy in the process; the files "EEEE" and "EEEF" are also shared
// with every other process of the reader through images in the token shared
// area, when their contents fit those images (201 bytes). The tagged-value
// form itself and the policy encodings are the pure codecs of
// token/storage/TokenDatabase.h and PinPolicyRecords.h.
//
// The database takes no lock of its own: whoever calls it is already in a
// card transaction of the token, under the token's lock.
#pragma once

#include <cstdint>

#include "platform/PinComplexity.h"
#include "token/storage/PinPolicyRecords.h"
#include "token/storage/SharedLayout.h"
#include "token/storage/TokenDatabase.h"

class ICardAPI;
class IFID;
class IEFAccessCondition;
class CFSSharedMemory;

class CDataBase {
public:
    using ETags = storage::DbTag;
    using CPinsRestrictions = storage::CPinsRestrictions;

    CDataBase();
    virtual ~CDataBase();
    CDataBase(const CDataBase&) = delete;
    CDataBase& operator=(const CDataBase&) = delete;

    // Takes the three file identifiers (owned from now on, deleted with the
    // database); the card API and the shared area stay the caller's.
    void Init(ICardAPI& api, CFSSharedMemory* shared, IFID* eeed, IFID* eeee, IFID* eeef);
    // The same over the shared layout itself (the token's area, or a test's).
    void Init(ICardAPI& api, storage::CFSTokenSharedMemory* area, IFID* eeed, IFID* eeee, IFID* eeef);

    static bool IsEeedTag(unsigned short tag) { return storage::FileOfTag(tag) == storage::DbFile::EEED; }
    static bool IsEeefTag(unsigned short tag) { return storage::FileOfTag(tag) == storage::DbFile::EEEF; }
    static bool IsEeeeTag(unsigned short tag) { return storage::FileOfTag(tag) == storage::DbFile::EEEE; }

    // The buffer that holds the tag's file: its shared image when that is
    // valid, else the working copy. With readFromCard, a file not yet
    // shared is read from the card first. No shared area: ckeGeneralError.
    void GetAppropriateBuffer(unsigned short tag, std::uint8_t*& buffer, std::uint16_t*& length, bool readFromCard);

    // The tag's value in its buffer (missing: ckeDataInvalid).
    const std::uint8_t* GetValue(unsigned short tag, std::uint32_t& length, bool readFromCard);
    // Overwrites the start of an existing record (a longer value:
    // ckeDataLenRange) or appends one; with writeToCard the whole file is
    // then written.
    void SetValue(unsigned short tag, std::uint32_t length, const void* value, bool writeToCard, bool readFromCard);

    std::uint8_t GetUnsignedChar(unsigned short tag, bool readFromCard);
    std::uint32_t GetUnsignedInt(unsigned short tag, bool readFromCard);
    const std::uint8_t* GetCharBuffer(unsigned short tag, std::uint32_t& length, bool readFromCard);
    void SetUnsignedChar(unsigned short tag, std::uint8_t value, bool writeToCard, bool readFromCard);
    void SetUnsignedInt(unsigned short tag, std::uint32_t value, bool writeToCard, bool readFromCard);
    void SetCharBuffer(unsigned short tag, const std::uint8_t* value, std::uint32_t length, bool writeToCard,
                       bool readFromCard);

    void WritePinComplexity(const PINsComplexityStruct& s, bool writeToCard);
    void ReadPinComplexity(PINsComplexityStruct& s);

    // Copies each valid shared image into its file's working copy.
    void BackupToMemory();
    // Creates the three files on a card from the working copies.
    void RestoreFromMemory(IFID& eeee, IFID& eeef, IFID& eeed, IEFAccessCondition& ac);

    // Settings; a missing or short record, or a failed read, gives the default.
    virtual void SetUserPINAsChanged(bool& mustChange);
    virtual void SetUserPINStartDate();
    virtual void SetCardUserToPIN();
    virtual bool UserPINHasExpired(std::uint8_t userType);
    virtual bool CheckIfUserPINMustBeChanged(bool unused);
    virtual bool GetSOPINHistoryCount();
    virtual bool ShouldTheUserPINChangeAfterUnlock();
    virtual std::uint32_t GetPINsMaxAttemptsInfo();
    virtual void GetUserPINRestrictions(CPinsRestrictions& r);
    virtual void GetSOPINRestrictions(CPinsRestrictions& r);
    virtual bool IsDSSupported();
    virtual void GetActivationPINValue(std::uint8_t* buffer, std::uint8_t* length);
    virtual void GetDeactivationPINValue(std::uint8_t* buffer, std::uint8_t* length);
    virtual void GetDSMaxNumOfKeys(std::uint8_t& first, std::uint8_t& second);
    virtual void GetDSPINRestrictions(CPinsRestrictions& r, std::uint8_t& a, std::uint8_t& b);
    virtual void GetDSPUKRestrictions(CPinsRestrictions& r, std::uint8_t& a, std::uint8_t& b);
    virtual void GetPreciseParams(std::uint8_t& quality, std::uint32_t& precision);
    virtual std::uint8_t GetBioMaxUnlock();
    virtual std::uint8_t GetMaxBioFingers();
    virtual void SetDefaultFinger(std::uint8_t finger);
    virtual std::uint8_t GetDefaultFinger();
    virtual std::uint8_t GetCardType(bool unused);
    virtual std::uint8_t GetUserKeyType();

private:
    struct FileCopy {
        std::uint8_t* image;        // shared image, null for "EEED"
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
    storage::CFSTokenSharedMemory& Area() const;
    ICardAPI& Api() const;
    // The "EEEE" buffer for a getter: read from the card, or an empty one
    // when that fails, so that the getter answers its default.
    template <class F>
    auto FromEeee(F&& getter) -> decltype(getter(std::declval<const storage::TagBuffer&>()));

    IFID* m_eeed;
    IFID* m_eeee;
    IFID* m_eeef;
    storage::CFSTokenSharedMemory* m_area;
    std::uint8_t m_eeeeBuffer[storage::kDbWorkingSize];
    std::uint16_t m_eeeeLength;
    std::uint8_t m_eeefBuffer[storage::kDbWorkingSize];
    std::uint16_t m_eeefLength;
    std::uint8_t m_eeedBuffer[storage::kDbWorkingSize];
    std::uint16_t m_eeedLength;
    ICardAPI* m_api;
};
