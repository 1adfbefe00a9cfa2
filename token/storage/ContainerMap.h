// The container map: which named key container holds which signature and
// key-exchange key, stored as the value of the "cmapfile" data object in
// 90-byte records. Where a container sits in the map decides the card file
// identifiers of its keys and certificates. Only positions 0-29 can be numbered, so
// only they are found, chosen or added; records beyond them are carried
// through unchanged. Whether a certificate file exists is asked of the
// caller's probe, so the map itself never touches the card.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/cryptoki.h"

namespace storage {

class CMapFile {
public:
    // An object that cannot be placed in the map. Deliberately no ckExcept,
    // so that only the catch-all of the call frame maps it (to a general
    // error); id allocation catches it and falls back to an index id.
    class ckeObjectNotAddedToMapFile {};

    static constexpr unsigned int kRecordSize = 90;
    static constexpr unsigned int kMaxEntries = 30;
    static constexpr unsigned int kNameBytes = 80;  // 20 four-byte characters
    static constexpr unsigned int kMaxNameLength = 40;
    static constexpr unsigned long kNotFound = 0xFFFFFFFFUL;
    static constexpr std::uint8_t kValid = 0x01;
    static constexpr std::uint8_t kDefault = 0x02;

    struct CMapFileRecord {
        unsigned char m_name[kNameBytes];
        std::uint8_t m_flags;
        std::uint8_t m_reserved;
        std::uint16_t m_sigKeyBits;
        std::uint16_t m_kxKeyBits;
        std::uint16_t m_nameLength;
        std::uint16_t m_dsKey;
    };

    // fileExists(fid) answers whether the card holds that certificate file;
    // without one, no certificate file is taken to exist.
    using FileProbe = std::function<bool(unsigned short fid)>;
    explicit CMapFile(FileProbe fileExists = FileProbe());
    virtual ~CMapFile();

    // A length that is not a multiple of 90: ckeFunctionFailed.
    void SetData(const unsigned char* image, std::uint32_t length);
    // Null length: ckeArgumentsBad. Too small a buffer: *length set to the
    // size and ckeBufferTooSmall, or ckeOK for a size query (null buffer).
    void GetData(unsigned char* buffer, std::uint32_t* length) const;
    std::uint32_t GetSizeInBytes() const;
    bool Changed() const { return m_changed; }
    unsigned int GetNumOfValidEntries() const;
    std::size_t RecordCount() const { return m_records.size(); }
    const CMapFileRecord& Record(std::size_t index) const { return m_records.at(index); }

    void ClearContents();
    void ClearContents(unsigned int index);

    bool EqualToGuid(unsigned int index, const std::string& name, bool caseInsensitive) const;
    // The first container of that name among the numbered ones, else kNotFound.
    unsigned long FindKeyEntry(const std::string& name, bool caseInsensitive) const;
    std::string GetElementId(unsigned int index) const;
    bool SignatureKeyExists(unsigned int index) const;
    bool ExchangeKeyExists(unsigned int index) const;

    virtual bool FidExists(unsigned short fid) const;
    // Card numbering of a container's files: entry, OR 0x20 for the
    // signature half, OR 0x400 for a certificate else 0x200, OR 0x8000 in
    // the protected directory.
    virtual unsigned short EntryToFID(int entry, bool exchange, bool certificate, bool protectedDir) const;

    // Each answers the new object's file identifier.
    unsigned short InsertPrivateKey(const CK_ATTRIBUTE* name, bool exchange, unsigned short keyBits,
                                    unsigned char dsKey, bool caseInsensitive);
    unsigned short InsertCertificate(const CK_ATTRIBUTE* name, const CK_ATTRIBUTE* fileName, bool protectedDir,
                                     bool caseInsensitive);
    // What InsertPrivateKey of that name would do, asked before anything
    // is reserved: whether it takes a new record, and whether it is refused
    // because every one of the 30 records is taken (ckeDeviceMemory then).
    // A name the map cannot number takes no record.
    bool TakesNewRecord(const CK_ATTRIBUTE* name, bool caseInsensitive) const;
    // It takes a new record and no free one is left: the map grows.
    bool AppendsRecord(const CK_ATTRIBUTE* name, bool caseInsensitive) const;
    bool IsFullFor(const CK_ATTRIBUTE* name, bool caseInsensitive) const;
    void DeletePrivateKey(const CK_ATTRIBUTE* fileName);
    void DeleteCertificate(const CK_ATTRIBUTE* fileName);
    void ChangeToNewId(const CK_ATTRIBUTE* fileName, const CK_ATTRIBUTE* newName);

private:
    static std::string NameOf(const CK_ATTRIBUTE* attr);
    // The entry a "kss"/"kxs"/"ksc"/"kxc" + hex file name designates (valid
    // and numbered), or -1; prefix receives the three letters.
    int EntryOfFileName(const CK_ATTRIBUTE* fileName, std::string* prefix) const;
    std::size_t Numbered() const;
    bool IsOnlyValid(std::size_t index) const;
    void MakeValid(std::size_t index);
    void StoreName(CMapFileRecord& r, const std::string& name);
    bool CertificateExists(int entry, bool exchange) const;
    void Release(std::size_t index);

    FileProbe m_fileExists;
    std::vector<CMapFileRecord> m_records;
    bool m_changed;
};

}  // namespace storage
