// The container map (see ContainerMap.h).
#include "token/storage/ContainerMap.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <type_traits>

#include "platform/OSServices.h"
#include "platform/ckExcept.h"

namespace storage {

// Records are copied to and from card images with memcpy, so their size, plain-data nature and
// field offsets must match the stored record byte for byte.
static_assert(sizeof(CMapFile::CMapFileRecord) == CMapFile::kRecordSize, "container record");
static_assert(std::is_trivially_copyable<CMapFile::CMapFileRecord>::value, "container record is plain data");
static_assert(offsetof(CMapFile::CMapFileRecord, m_flags) == 80 &&
                  offsetof(CMapFile::CMapFileRecord, m_sigKeyBits) == 82 &&
                  offsetof(CMapFile::CMapFileRecord, m_kxKeyBits) == 84 &&
                  offsetof(CMapFile::CMapFileRecord, m_nameLength) == 86 &&
                  offsetof(CMapFile::CMapFileRecord, m_dsKey) == 88,
              "container record fields");

namespace {

// Every byte, padding included, is zeroed, so the record reads as free (m_flags == 0) and copies
// out whole as zeros.
CMapFile::CMapFileRecord EmptyRecord()
{
    CMapFile::CMapFileRecord r;
    std::memset(&r, 0, sizeof(r));
    return r;
}

// The name in the map's wide form, zero-filled to 80 bytes; answers the
// bytes the characters take. Too long a name: ckeBufferTooSmall.
std::uint32_t Widen(const std::string& name, unsigned char* out)
{
    // Zero-filling first means bytes past the widened name match the zero fill StoreName leaves in
    // stored names.
    std::memset(out, 0, CMapFile::kNameBytes);
    std::uint32_t room = CMapFile::kNameBytes;
    OSServices::AsciiToUnicode(name.data(), name.size(), out, &room);
    return room;
}

}  // namespace

// m_fileExists may be empty; FidExists then answers false for every identifier, so no certificate
// ever counts as present.
CMapFile::CMapFile(FileProbe fileExists) : m_fileExists(std::move(fileExists)), m_changed(false) {}

CMapFile::~CMapFile() = default;

void CMapFile::SetData(const unsigned char* image, std::uint32_t length)
{
    // An image must be whole records: a length of 2 * kRecordSize loads two records, while any
    // remainder fails; a null image is accepted only with length zero, which empties the map.
    if (length % kRecordSize != 0 || (image == nullptr && length != 0))
        throw ckeFunctionFailed();
    std::vector<CMapFileRecord> records(length / kRecordSize);
    if (length != 0)
        std::memcpy(records.data(), image, length);
    // The swap and the reset of m_changed come only after the checks and the copy, so a throw
    // above leaves the old records in place.
    m_records.swap(records);
    m_changed = false;
}

void CMapFile::GetData(unsigned char* buffer, std::uint32_t* length) const
{
    if (length == nullptr)
        throw ckeArgumentsBad();
    const std::uint32_t size = GetSizeInBytes();
    // Two-call size protocol: a big enough buffer returns normally; a null buffer gets the size in
    // *length and ckeOK thrown as the answer; a too-small buffer gets the size and
    // ckeBufferTooSmall.
    if (buffer != nullptr && *length >= size) {
        if (size != 0)
            std::memcpy(buffer, m_records.data(), size);
        *length = size;
        return;
    }
    *length = size;
    if (buffer != nullptr)
        throw ckeBufferTooSmall();
    throw ckeOK();
}

std::uint32_t CMapFile::GetSizeInBytes() const
{
    return static_cast<std::uint32_t>(m_records.size() * kRecordSize);
}

// Counts every record with kValid, including any at or beyond kMaxEntries that lookups by entry
// skip through Numbered.
unsigned int CMapFile::GetNumOfValidEntries() const
{
    return static_cast<unsigned int>(
        std::count_if(m_records.begin(), m_records.end(), [](const CMapFileRecord& r) { return r.m_flags & kValid; }));
}

void CMapFile::ClearContents()
{
    m_records.clear();
}

void CMapFile::ClearContents(unsigned int index)
{
    // An out-of-range index is ignored; an in-range record becomes all zero and so free, without
    // touching m_changed or any other record's default flag.
    if (index < m_records.size())
        m_records[index] = EmptyRecord();
}

std::size_t CMapFile::Numbered() const
{
    // Lookups by entry number stop here even when the vector holds more records.
    return std::min<std::size_t>(m_records.size(), kMaxEntries);
}

bool CMapFile::EqualToGuid(unsigned int index, const std::string& name, bool caseInsensitive) const
{
    if (index >= m_records.size())
        return false;
    const CMapFileRecord& r = m_records[index];
    // m_nameLength counts the narrow characters, so a length mismatch rejects without widening,
    // and an empty name never matches.
    if (name.empty() || name.size() != r.m_nameLength)
        return false;
    unsigned char wide[kNameBytes];
    const std::uint32_t n = Widen(name, wide);
    // Only the n bytes the widened name occupies are compared; with caseInsensitive each byte is
    // upper-cased on both sides first.
    for (std::uint32_t i = 0; i < n; ++i) {
        unsigned char a = wide[i], b = r.m_name[i];
        if (caseInsensitive) {
            a = static_cast<unsigned char>(std::toupper(a));
            b = static_cast<unsigned char>(std::toupper(b));
        }
        if (a != b)
            return false;
    }
    return true;
}

// Answers the first matching entry below kMaxEntries, matching names even in records without
// kValid; kNotFound otherwise.
unsigned long CMapFile::FindKeyEntry(const std::string& name, bool caseInsensitive) const
{
    for (std::size_t i = 0; i < Numbered(); ++i) {
        if (EqualToGuid(static_cast<unsigned int>(i), name, caseInsensitive))
            return i;
    }
    return kNotFound;
}

std::string CMapFile::GetElementId(unsigned int index) const
{
    if (index >= m_records.size())
        return std::string();
    // std::string(narrow) takes the bytes up to the first NUL in the converted name.
    char narrow[100];
    std::uint32_t room = sizeof(narrow);
    OSServices::UnicodeToAscii(m_records[index].m_name, kNameBytes, narrow, &room);
    return std::string(narrow);
}

bool CMapFile::SignatureKeyExists(unsigned int index) const
{
    if (index >= Numbered())
        return false;
    const CMapFileRecord& r = m_records[index];
    // A signature key counts only in a valid record with a non-zero size and no DS mark;
    // ExchangeKeyExists has no DS test.
    return (r.m_flags & kValid) && r.m_sigKeyBits != 0 && r.m_dsKey == 0;
}

bool CMapFile::ExchangeKeyExists(unsigned int index) const
{
    if (index >= Numbered())
        return false;
    const CMapFileRecord& r = m_records[index];
    return (r.m_flags & kValid) && r.m_kxKeyBits != 0;
}

bool CMapFile::FidExists(unsigned short fid) const
{
    return m_fileExists ? m_fileExists(fid) : false;
}

unsigned short CMapFile::EntryToFID(int entry, bool exchange, bool certificate, bool protectedDir) const
{
    // Bits are ORed onto the entry number: entry 3 as a signature certificate outside the
    // protected directory gives 3 | 0x20 | 0x400 = 0x423, entry 3 as an exchange key gives 3 |
    // 0x200 = 0x203, and protectedDir adds 0x8000.
    unsigned int fid = static_cast<unsigned int>(entry);
    if (!exchange)
        fid |= 0x20;
    fid |= certificate ? 0x400 : 0x200;
    if (protectedDir)
        fid |= 0x8000;
    return static_cast<unsigned short>(fid);
}

std::string CMapFile::NameOf(const CK_ATTRIBUTE* attr)
{
    // A name must be 1 to kMaxNameLength bytes; the bytes are taken as they are, embedded NULs
    // included.
    if (attr == nullptr || attr->pValue == nullptr || attr->ulValueLen == 0 || attr->ulValueLen > kMaxNameLength)
        throw ckeObjectNotAddedToMapFile();
    return std::string(static_cast<const char*>(attr->pValue), attr->ulValueLen);
}

int CMapFile::EntryOfFileName(const CK_ATTRIBUTE* fileName, std::string* prefix) const
{
    // File names are three letters then hex digits: "kss1a" gives prefix "kss" and entry 0x1a =
    // 26, provided record 26 exists and is valid; only the first 16 bytes are scanned.
    if (fileName == nullptr || fileName->pValue == nullptr || fileName->ulValueLen < 4)
        return -1;
    const char* text = static_cast<const char*>(fileName->pValue);
    const std::size_t len = std::min<std::size_t>(fileName->ulValueLen, 16);
    unsigned long entry = 0;
    std::size_t digits = 0;
    for (std::size_t i = 3; i < len && text[i] != '\0'; ++i, ++digits) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return -1;
        const int c = std::tolower(static_cast<unsigned char>(text[i]));
        entry = entry * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
        // Checking after each digit stops a long digit run before entry can overflow.
        if (entry >= kMaxEntries)
            return -1;
    }
    if (digits == 0 || entry >= m_records.size() || !(m_records[entry].m_flags & kValid))
        return -1;
    // prefix is written only on success, so callers must not read it after -1; it must not be null
    // when the name is valid.
    prefix->assign(text, 3);
    return static_cast<int>(entry);
}

bool CMapFile::IsOnlyValid(std::size_t index) const
{
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        if (i != index && (m_records[i].m_flags & kValid))
            return false;
    }
    return true;
}

// index must be below m_records.size(); a record that becomes valid while no other is valid also
// becomes the default.
void CMapFile::MakeValid(std::size_t index)
{
    m_records[index].m_flags |= kValid;
    if (IsOnlyValid(index))
        m_records[index].m_flags |= kDefault;
}

void CMapFile::StoreName(CMapFileRecord& r, const std::string& name)
{
    unsigned char wide[kNameBytes];
    Widen(name, wide);
    std::memcpy(r.m_name, wide, kNameBytes);
    r.m_nameLength = static_cast<std::uint16_t>(name.size());
}

unsigned short CMapFile::InsertPrivateKey(const CK_ATTRIBUTE* nameAttr, bool exchange, unsigned short keyBits,
                                          unsigned char dsKey, bool caseInsensitive)
{
    const std::string name = NameOf(nameAttr);
    // One pass finds the first valid record with this name and the first fully free record
    // (m_flags == 0) among the first kMaxEntries.
    long found = -1, freeRecord = -1;
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        if (found < 0 && (m_records[i].m_flags & kValid) && EqualToGuid(static_cast<unsigned int>(i), name, caseInsensitive))
            found = static_cast<long>(i);
        if (freeRecord < 0 && i < kMaxEntries && m_records[i].m_flags == 0)
            freeRecord = static_cast<long>(i);
    }
    // A matching record past kMaxEntries cannot be reached by entry number, so it is refused
    // rather than reused.
    if (found >= static_cast<long>(kMaxEntries))
        throw ckeObjectNotAddedToMapFile();
    if (found >= 0) {
        CMapFileRecord& r = m_records[found];
        std::uint16_t& half = exchange ? r.m_kxKeyBits : r.m_sigKeyBits;
        // A container takes one key of each kind: a second signature or exchange key under the
        // same name is refused, and an existing DS mark is kept.
        if (half != 0)
            throw ckeObjectNotAddedToMapFile();
        MakeValid(found);
        if (r.m_dsKey == 0)
            r.m_dsKey = dsKey;
        half = keyBits;
        m_changed = true;
        return EntryToFID(static_cast<int>(found), exchange, false, false);
    }
    // With no free record among the first kMaxEntries the vector grows by one, unless it already
    // holds kMaxEntries, which is ckeDeviceMemory.
    if (freeRecord < 0) {
        if (m_records.size() >= kMaxEntries)
            throw ckeDeviceMemory();
        m_records.push_back(EmptyRecord());
        freeRecord = static_cast<long>(m_records.size() - 1);
    }
    // The record is built aside and assigned whole, so a failing StoreName leaves no half-filled
    // record.
    CMapFileRecord r = EmptyRecord();
    StoreName(r, name);
    r.m_dsKey = dsKey;
    (exchange ? r.m_kxKeyBits : r.m_sigKeyBits) = keyBits;
    m_records[freeRecord] = r;
    MakeValid(freeRecord);
    m_changed = true;
    return EntryToFID(static_cast<int>(freeRecord), exchange, false, false);
}

// Answers whether InsertPrivateKey would need a fresh record: false for an unusable name or one a
// valid record already carries.
bool CMapFile::TakesNewRecord(const CK_ATTRIBUTE* nameAttr, bool caseInsensitive) const
{
    std::string name;
    try {
        name = NameOf(nameAttr);
    } catch (const ckeObjectNotAddedToMapFile&) {
        return false;
    }
    for (std::size_t i = 0; i < m_records.size(); ++i)
        if ((m_records[i].m_flags & kValid) && EqualToGuid(static_cast<unsigned int>(i), name, caseInsensitive))
            return false;
    return true;
}

bool CMapFile::AppendsRecord(const CK_ATTRIBUTE* nameAttr, bool caseInsensitive) const
{
    if (!TakesNewRecord(nameAttr, caseInsensitive))
        return false;
    // A free record among the first kMaxEntries would be reused, so only a map without one has to
    // grow.
    for (std::size_t i = 0; i < m_records.size() && i < kMaxEntries; ++i)
        if (m_records[i].m_flags == 0)
            return false;
    return true;
}

bool CMapFile::IsFullFor(const CK_ATTRIBUTE* nameAttr, bool caseInsensitive) const
{
    // True exactly when InsertPrivateKey would need to grow the map and cannot, the case where it
    // throws ckeDeviceMemory.
    return AppendsRecord(nameAttr, caseInsensitive) && m_records.size() >= kMaxEntries;
}

bool CMapFile::CertificateExists(int entry, bool exchange) const
{
    // A certificate may sit under the protected (0x8000) or the plain FID; either counts.
    return FidExists(EntryToFID(entry, exchange, true, true)) || FidExists(EntryToFID(entry, exchange, true, false));
}

unsigned short CMapFile::InsertCertificate(const CK_ATTRIBUTE* nameAttr, const CK_ATTRIBUTE* fileName,
                                           bool protectedDir, bool caseInsensitive)
{
    const std::string name = NameOf(nameAttr);
    // A "ksc" or "kxc" file name names the container directly; the name attribute is still checked
    // by NameOf but not matched.
    if (fileName != nullptr && fileName->pValue != nullptr && fileName->ulValueLen >= 4) {
        const std::string letters(static_cast<const char*>(fileName->pValue), 3);
        if (letters == "ksc" || letters == "kxc") {
            std::string prefix;
            const int entry = EntryOfFileName(fileName, &prefix);
            if (entry < 0)
                throw ckeObjectNotAddedToMapFile();
            MakeValid(entry);
            // "ksc" maps to a signature certificate, "kxc" to an exchange one.
            return EntryToFID(entry, prefix != "ksc", true, protectedDir);
        }
    }
    long found = -1;
    // Otherwise the target is the first valid record with this name that holds at least one key.
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        const CMapFileRecord& r = m_records[i];
        if ((r.m_flags & kValid) && (r.m_sigKeyBits || r.m_kxKeyBits) &&
            EqualToGuid(static_cast<unsigned int>(i), name, caseInsensitive)) {
            found = static_cast<long>(i);
            break;
        }
    }
    if (found < 0 || found >= static_cast<long>(kMaxEntries))
        throw ckeObjectNotAddedToMapFile();
    const int entry = static_cast<int>(found);
    const bool exchangeCert = CertificateExists(entry, true);
    const bool signatureCert = CertificateExists(entry, false);
    if (exchangeCert && signatureCert)
        throw ckeObjectNotAddedToMapFile();
    bool exchange;
    // The exchange slot is preferred: the certificate goes to the exchange key if it exists and
    // has no certificate yet, else to the signature key under the same conditions.
    if (!exchangeCert && m_records[entry].m_kxKeyBits != 0)
        exchange = true;
    else if (!signatureCert && m_records[entry].m_sigKeyBits != 0)
        exchange = false;
    else
        throw ckeObjectNotAddedToMapFile();
    MakeValid(entry);
    return EntryToFID(entry, exchange, true, protectedDir);
}

void CMapFile::Release(std::size_t index)
{
    // The default passes to the first other valid record with an exchange key, or failing that to
    // the last other valid record below kMaxEntries.
    if (m_records[index].m_flags & kDefault) {
        long heir = -1;
        for (std::size_t i = 0; i < Numbered(); ++i) {
            if (i != index && (m_records[i].m_flags & kValid) && m_records[i].m_kxKeyBits != 0) {
                heir = static_cast<long>(i);
                break;
            }
        }
        if (heir < 0) {
            for (std::size_t i = 0; i < Numbered(); ++i) {
                if (i != index && (m_records[i].m_flags & kValid))
                    heir = static_cast<long>(i);
            }
        }
        if (heir >= 0)
            m_records[heir].m_flags |= kDefault;
    }
    // The zeroed record is free for reuse by InsertPrivateKey.
    m_records[index] = EmptyRecord();
}

void CMapFile::DeletePrivateKey(const CK_ATTRIBUTE* fileName)
{
    std::string prefix;
    const int entry = EntryOfFileName(fileName, &prefix);
    // Only "kss" and "kxs" names remove keys; other names and unknown entries are ignored.
    if (entry < 0 || (prefix != "kss" && prefix != "kxs"))
        return;
    CMapFileRecord& r = m_records[entry];
    m_changed = true;
    (prefix == "kss" ? r.m_sigKeyBits : r.m_kxKeyBits) = 0;
    // The container is released only when both key sizes are zero and no certificate of either
    // kind remains.
    if (r.m_sigKeyBits == 0 && r.m_kxKeyBits == 0 && !CertificateExists(entry, true) &&
        !CertificateExists(entry, false))
        Release(entry);
}

void CMapFile::DeleteCertificate(const CK_ATTRIBUTE* fileName)
{
    std::string prefix;
    const int entry = EntryOfFileName(fileName, &prefix);
    if (entry < 0 || (prefix != "ksc" && prefix != "kxc"))
        return;
    // The other certificate of the container still needs it.
    if (CertificateExists(entry, prefix == "ksc"))
        return;
    const CMapFileRecord& r = m_records[entry];
    // A container still holding a key survives; m_changed is set only when a record is released.
    if (r.m_sigKeyBits == 0 && r.m_kxKeyBits == 0) {
        m_changed = true;
        Release(entry);
    }
}

void CMapFile::ChangeToNewId(const CK_ATTRIBUTE* fileName, const CK_ATTRIBUTE* newName)
{
    std::string prefix;
    const int entry = EntryOfFileName(fileName, &prefix);
    if (entry < 0 || (prefix != "kss" && prefix != "kxs"))
        return;
    // Only the stored name is rewritten; flags and key sizes stay, so the entry number and its
    // FIDs do not change.
    if (newName == nullptr || newName->pValue == nullptr || newName->ulValueLen == 0)
        return;
    const std::string name(static_cast<const char*>(newName->pValue), newName->ulValueLen);
    StoreName(m_records[entry], name);
    m_changed = true;
}

}  // namespace storage
