// The CNS card API: construction, selection, capabilities, files and
// memory. PINs are in CnsCardAPIPins.cpp, keys in CnsCardAPIKeys.cpp, the
// atomic rewrite in AtomicUpdate.cpp.
#include "cardapi/CnsCardAPI.h"

#include "cardapi/CardApiInternal.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/apdu/IApduTalker.h"
#include "cnslib/apdu/SelectResponse.h"
#include "cnslib/transport/CardCommands.h"

#include <algorithm>
#include <cstring>

using namespace CardApiInternal;

namespace CardApiInternal {

bool FindTlv(const unsigned char* data, unsigned long length, unsigned char tag, Bytes& value)
{
    unsigned long at = 0;
    while (at + 2 <= length) {
        const unsigned char t = data[at], n = data[at + 1];
        if (at + 2 + n > length)
            return false;
        if (t == tag) {
            value.assign(data + at + 2, data + at + 2 + n);
            return true;
        }
        at += 2u + n;
    }
    return false;
}

}  // namespace CardApiInternal

namespace {

// Data objects of the card (GET DATA).
constexpr unsigned short kFreeMemoryObject = 0x0116;
constexpr unsigned short kCapabilitiesObject = 0x0117;
// The descriptor byte of a DF's control information.
constexpr unsigned char kDfDescriptor = 0x38;
// Bytes of a SELECT's control information the API keeps.
constexpr unsigned int kFciRoom = 512;
// Room that secure messaging adds around a command or reply.
constexpr unsigned int kSmOverhead = 32;

// An element of a SELECT's control information (the 6F template); false
// when absent: the record parsers would read an absent element as zeros.
bool FciElement(const Bytes& fci, unsigned char tag, Bytes& value)
{
    return fci.size() >= 2 && fci[0] == 0x6F &&
           FindTlv(fci.data() + 2, std::min<unsigned long>(fci[1], fci.size() - 2), tag, value);
}

// Whether control information describes a file (its descriptor is not a DF's).
bool NamesFile(const Bytes& fci)
{
    Bytes descriptor;
    return FciElement(fci, 0x82, descriptor) && !descriptor.empty() && descriptor[0] != kDfDescriptor;
}

Bytes PathBytes(const std::vector<uint16_t>& path)
{
    Bytes b;
    for (uint16_t step : path)
        Put16(b, step);
    return b;
}

}  // namespace

CnsCardAPI::CnsCardAPI(void* talker, CNSLib::CARD_TYPE type) : m_talker(talker), m_type(type)
{
    if (talker == nullptr)
        throw ckeArgumentsBad();
}

CnsCardAPI::~CnsCardAPI()
{
    // A session the caller left open is closed with the card API.
    if (m_smDepth > 0) {
        m_smDepth = 1;
        EndSecureMessaging();
    }
}

unsigned char CnsCardAPI::WEF2IEF(unsigned short fileId)
{
    const unsigned char n = static_cast<unsigned char>((fileId & 0x1F) + 1);
    switch (fileId & 0x7F00) {
    case 0x0100:
        return n | 0x40;
    case 0x0300:
        return n | 0x50;
    case 0x0200: {
        const bool b20 = (fileId & 0x20) != 0, b40 = (fileId & 0x40) != 0;
        if (!b20 && !b40)
            return n | 0x20;
        if (b40 && !b20)
            return n;
        if (b20 && !b40)
            return n | 0x30;
        return n | 0x10;
    }
    default:
        return 0;
    }
}

// ---- selection ---------------------------------------------------------------------

unsigned short CnsCardAPI::TrySelect(const IFID& f, Bytes* fci)
{
    unsigned char buf[kFciRoom];
    unsigned int len = fci ? kFciRoom : 0;
    unsigned char* rb = fci ? buf : nullptr;
    unsigned int* rl = fci ? &len : nullptr;
    unsigned short sw = 0;
    int rc = 0;
    std::vector<uint16_t> dir;
    switch (f.GetKind()) {
    case IFID::Short:
        rc = CNSCardSelect(Send(), Mode(), f.Id(), rb, rl, &sw);
        break;
    case IFID::BSO:
        rc = CNSCardSelectBSO(Send(), Mode(), f.Id(), rb, rl, &sw);
        break;
    case IFID::MF:
        rc = fci ? CNSCardSelect(Send(), Mode(), 0x3F00, rb, rl, &sw)
                 : CNSCardSelectMF(Send(), Mode(), &sw);
        break;
    case IFID::String: {
        const std::string& name = static_cast<const StringFID&>(f).Name();
        Bytes n(name.begin(), name.end());
        rc = CNSCardSelectByName(Send(), Mode(), n.data(), unsigned(n.size()), rb, rl, &sw);
        break;
    }
    case IFID::Path:
    case IFID::FidInCNSPathDF: {
        f.DirPath(dir);
        dir.push_back(f.Id());
        Bytes p = PathBytes(dir);
        rc = CNSCardSelectWithPath(Send(), Mode(), p.data(), unsigned(p.size()), rb, rl, &sw);
        break;
    }
    case IFID::FIDInDFPath:
        f.DirPath(dir);
        SelectDir(dir);
        rc = CNSCardSelect(Send(), Mode(), f.Id(), rb, rl, &sw);
        break;
    case IFID::BSOInCNSPathDF:
        f.DirPath(dir);
        SelectDir(dir);
        rc = CNSCardSelectBSO(Send(), Mode(), f.Id(), rb, rl, &sw);
        break;
    }
    Verdict(rc, 0x9000);
    if (fci && sw == 0x9000)
        fci->assign(buf, buf + len);
    // A file selected by its path leaves its DF current; the control
    // information tells a file from a DF given the same way.
    if (fci && sw == 0x9000 && f.GetKind() == IFID::FidInCNSPathDF && NamesFile(*fci)) {
        dir.pop_back();
        KnowDir(dir);
    }
    return sw;
}

void CnsCardAPI::KnowDir(const std::vector<uint16_t>& dir)
{
    m_dirKnown = m_inTransaction;
    m_dirAt = m_sent;
    m_dir = dir;
}

bool CnsCardAPI::Selects(const IFID& file)
{
    const unsigned short sw = TrySelect(file, nullptr);
    return sw == 0x9000 || sw == 0x6283;
}

unsigned short CnsCardAPI::Select(const IFID& f, Bytes* fci)
{
    // A deactivated file is selected all the same (the card warns with 6283);
    // what may be done in it is the card's to refuse.
    const unsigned short sw = TrySelect(f, fci);
    if (sw != 0x6283)
        Verdict(0, sw);
    return sw;
}

void CnsCardAPI::SelectDir(const std::vector<uint16_t>& dir, Bytes* fci)
{
    if (fci == nullptr && DirIsCurrent(dir))
        return;
    if ((dir.empty() ? Select(MFFID(), fci) : Select(PathFID(dir), fci)) == 0x9000)
        KnowDir(dir);
}

void CnsCardAPI::SelectHolder(const IFID& f)
{
    std::vector<uint16_t> dir;
    if (f.GetKind() == IFID::Short || f.GetKind() == IFID::BSO)
        return;  // the current DF
    if (!f.DirPath(dir))
        throw ckeArgumentsBad();  // a DF by name or the MF has no holder to stand in
    SelectDir(dir);
}

void CnsCardAPI::SelectMF()
{
    Select(MFFID());
}

void CnsCardAPI::SelectEF(const IFID& file)
{
    Select(file);
}

// ---- capabilities ------------------------------------------------------------------

void CnsCardAPI::ReadCapabilities()
{
    if (m_caps.read)
        return;
    unsigned char buf[64];
    unsigned int len = sizeof buf;
    unsigned short sw = 0;
    Verdict(CNSCardGetData(Send(), Mode(), kCapabilitiesObject, buf, &len, &sw), sw);
    // version, CRT keys, CRT generation, elliptic curves, biometric
    // verification, largest RSA modulus in bits (two bytes)
    if (len < 7)
        throw ckeDeviceError();
    m_caps.crt = buf[1] == 1 && buf[2] == 1;
    m_caps.biometric = buf[4] == 1;
    m_caps.maxRsaBits = (unsigned long)(buf[5]) << 8 | buf[6];
    m_caps.read = true;
}

bool CnsCardAPI::CardSupportsRsaCrt(bool)
{
    ReadCapabilities();
    return m_caps.crt;
}

unsigned long CnsCardAPI::GetMaxRSAPublicKeySizeInBits()
{
    ReadCapabilities();
    return m_caps.maxRsaBits;
}

bool CnsCardAPI::CardOSSupportsBiometric()
{
    ReadCapabilities();
    return m_caps.biometric;
}

bool CnsCardAPI::GetSerialNumber(unsigned char* buffer, unsigned int* length)
{
    NeedPointer(length);
    NeedBuffer(buffer, *length);
    if (!m_serialRead) {
        unsigned char buf[64];
        unsigned int len = sizeof buf;
        unsigned short sw = 0;
        Verdict(CNSCardGetSerialNumber(Send(), Mode(), buf, &len, &sw), sw);
        m_serial.assign(buf, buf + len);
        // A text serial number is printable through and through.
        m_serialBinary = !std::all_of(m_serial.begin(), m_serial.end(),
                                      [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
        m_serialRead = true;
    }
    if (*length < m_serial.size())
        throw ckeBufferTooSmall();
    std::copy(m_serial.begin(), m_serial.end(), buffer);
    *length = unsigned(m_serial.size());
    return m_serialBinary;
}

std::string CnsCardAPI::GetModelName() const
{
    CNSLib::InitCardInfoMaps();
    return CNSLib::CardModelMap[m_type];
}

unsigned long CnsCardAPI::GetFreeMemory()
{
    if (!m_freeMemoryKnown) {
        unsigned char buf[16];
        unsigned int len = sizeof buf;
        unsigned short sw = 0;
        Verdict(CNSCardGetData(Send(), Mode(), kFreeMemoryObject, buf, &len, &sw), sw);
        if (len < 4)
            throw ckeDeviceError();
        m_freeMemory = (unsigned long)buf[0] << 24 | (unsigned long)buf[1] << 16 |
                       (unsigned long)buf[2] << 8 | buf[3];
        m_freeMemoryKnown = true;
    }
    return m_freeMemory;
}

unsigned long CnsCardAPI::GetFreeContigMemory()
{
    Bytes fci;
    Select(MFFID(), &fci);
    CNSLib::SelectDFResponseStruct df = Parse<CNSLib::SelectDFResponseStruct>(fci);
    return df.freeContigMemory;
}

// ---- files -------------------------------------------------------------------------

unsigned int CnsCardAPI::ReadPiece() const
{
    auto* t = static_cast<CNSLib::IApduTalker*>(m_talker);
    const unsigned int sm = m_smDepth > 0 ? kSmOverhead : 0;
    if (t->IsUsingShortApdus())
        return 256 - sm;
    const unsigned int room = std::min(t->getMaxReplySize(), 65535u);
    return room > 2 + sm ? room - 2 - sm : 1;
}

unsigned int CnsCardAPI::WritePiece() const
{
    auto* t = static_cast<CNSLib::IApduTalker*>(m_talker);
    const unsigned int sm = m_smDepth > 0 ? kSmOverhead : 0;
    if (t->IsUsingShortApdus())
        return 255 - sm;
    // The command's body is assembled in a work area of 2100 bytes.
    const unsigned int room = std::min(t->getMaxRequestSize(), 65535u);
    return std::min(2048u, room > 9 + sm ? room - 9 - sm : 1u);
}

unsigned long CnsCardAPI::GetFileSize(const IFID& file)
{
    Bytes fci;
    Select(file, &fci);
    CNSLib::SelectEFResponseStruct ef = Parse<CNSLib::SelectEFResponseStruct>(fci);
    return ef.fileSize;
}

std::vector<unsigned short> CnsCardAPI::GetChildEFs(const std::vector<uint16_t>& dir)
{
    std::vector<unsigned short> ids = ListChildEFs(dir);
    if (m_recoveredDirs.count(dir) && m_checkedDirs.count(dir))
        return ids;
    // A DF that holds neither the journal nor the token's backup has nothing
    // left half done: its first access needs no look for them. One that
    // holds either is put right now, so that the list shows the files as
    // they will stay; it stays unsettled when that could not be done yet.
    const auto holds = [&](unsigned short fid) { return std::find(ids.begin(), ids.end(), fid) != ids.end(); };
    if (!holds(CnsLayout::kUpdateJournalEF) && !holds(CnsLayout::kObjectBackupEF)) {
        m_recoveredDirs.insert(dir);
        m_checkedDirs.insert(dir);
        return ids;
    }
    try {
        RecoverDir(dir);
    } catch (const ckExcept&) {
        return ids;
    }
    return m_checkedDirs.count(dir) ? ListChildEFs(dir) : ids;
}

std::vector<unsigned short> CnsCardAPI::ListChildEFs(const std::vector<uint16_t>& dir)
{
    // The DF's control information names its first file, 0 for none: an
    // empty DF needs no listing command. (Its other words are the card's
    // own, so a DF of one file is listed all the same.)
    Bytes fci, chain;
    SelectDir(dir, &fci);
    if (FciElement(fci, 0xA5, chain) && chain.size() >= 6 && (chain[4] | chain[5]) == 0)
        return {};
    // Room for every file a DF can hold (two bytes each); the card never
    // answers more than a short reply.
    unsigned char reply[512];
    unsigned int len = sizeof reply;
    unsigned short sw = 0;
    const unsigned long before = m_sent;
    Verdict(CNSCardGetChildEFs(Send(), Mode(), 0, reply, &len, &sw), sw);
    if (len > sizeof reply)
        throw ckeDeviceError();
    KeepDir(before);
    std::vector<unsigned short> ids;
    for (unsigned int i = 0; i + 1 < len; i += 2)
        ids.push_back(static_cast<unsigned short>(reply[i] << 8 | reply[i + 1]));
    return ids;
}

void CnsCardAPI::ReadBinary(const IFID& file, unsigned short offset, unsigned short* length,
                            unsigned char* buffer)
{
    NeedPointer(length);
    NeedBuffer(buffer, *length);
    EnsureRecovered(file);
    Bytes fci;
    Select(file, &fci);
    const unsigned long size = Parse<CNSLib::SelectEFResponseStruct>(fci).fileSize;
    const unsigned long want = offset >= size ? 0 : std::min<unsigned long>(*length, size - offset);
    unsigned long got = 0;
    const unsigned int piece = ReadPiece();
    // Secrets are read inside a session only, enciphered. The length asked
    // for an enciphered reply is a whole number of blocks less one byte
    // (the card reads up to that): reading past the file's end would be
    // refused, so the last bytes come with the 7 before them.
    const bool enciphered = m_smDepth > 0;
    const unsigned long before = m_sent;
    unsigned char tail[8];
    while (got < want) {
        unsigned int ask = unsigned(std::min<unsigned long>(piece, want - got));
        unsigned long at = offset + got;
        unsigned char* into = buffer + got;
        if (enciphered && ask >= 7) {
            ask -= (ask + 1) % 8;
        } else if (enciphered && at + ask >= 7) {
            at = at + ask - 7;
            into = tail;
        }
        const unsigned int asked = into == tail ? 7 : ask;
        unsigned int n = asked;
        unsigned short sw = 0;
        Verdict(CNSCardReadBinary(Send(), SecretMode(), static_cast<unsigned short>(at),
                                  static_cast<unsigned short>(asked), into, &n, &sw),
                sw);
        if (n == 0)
            break;  // the card has no more
        if (into == tail) {
            if (n != 7)
                throw ckeDeviceError();
            std::copy(tail + 7 - ask, tail + 7, buffer + got);
            n = ask;
        }
        got += n;
    }
    KeepDir(before);
    *length = static_cast<unsigned short>(got);
}

void CnsCardAPI::WritePieces(unsigned short offset, const unsigned char* data, unsigned long length,
                             bool flag)
{
    const unsigned int piece = WritePiece();
    for (unsigned long done = 0; done < length;) {
        const unsigned int n = unsigned(std::min<unsigned long>(piece, length - done));
        unsigned short sw = 0;
        Verdict(CNSCardUpdateBinary(Send(), Mode(), flag ? 1 : 0,
                                    static_cast<unsigned short>(offset + done),
                                    const_cast<unsigned char*>(data + done), n, &sw),
                sw);
        done += n;
    }
}

void CnsCardAPI::UpdateBinary(const IFID& file, unsigned short offset, unsigned short length,
                              const unsigned char* data, bool flag)
{
    NeedBuffer(data, length);
    if (unsigned(offset) + length > 0x8000u)
        throw ckeDataLenRange();  // the card addresses 15 bits
    EnsureRecovered(file);
    Select(file);
    WritePieces(offset, data, length, flag);
}

void CnsCardAPI::WriteBinary(const IFID& file, unsigned short offset, unsigned short length,
                             const unsigned char* data)
{
    UpdateBinary(file, offset, length, data, false);
}

void CnsCardAPI::CreateBinary(const IFID& file, unsigned short size, const IEFAccessCondition& ac)
{
    if (file.IsBSO() || file.GetKind() == IFID::MF || file.GetKind() == IFID::String)
        throw ckeArgumentsBad();
    if (size > 0x7FFF)
        throw ckeDataLenRange();
    SelectHolder(file);
    unsigned short sw = 0;
    ForgetFreeMemory();
    Verdict(CNSCardCreateBinaryEF(Send(), Mode(), file.Id(), size, 1,
                                  const_cast<unsigned char*>(ac.GetSM()),
                                  const_cast<unsigned char*>(ac.GetAC()), &sw),
            sw);
}

void CnsCardAPI::CreateCyclicRecord(const IFID& file, unsigned short totalSize,
                                    unsigned char recordSize, const IEFAccessCondition& ac)
{
    if (file.IsBSO() || file.GetKind() == IFID::MF || file.GetKind() == IFID::String ||
        recordSize == 0)
        throw ckeArgumentsBad();
    SelectHolder(file);
    unsigned short sw = 0;
    ForgetFreeMemory();
    Verdict(CNSCardCreateRecordFile(Send(), Mode(), file.Id(), 6, totalSize, recordSize, 1,
                                    const_cast<unsigned char*>(ac.GetSM()),
                                    const_cast<unsigned char*>(ac.GetAC()), &sw),
            sw);
}

void CnsCardAPI::AppendRecord(const IFID& file, unsigned long length, const unsigned char* data,
                              bool)
{
    NeedBuffer(data, length);
    NeedAtMost(length, 255);
    Select(file);
    unsigned short sw = 0;
    Verdict(CNSCardAppendRecord(Send(), Mode(), const_cast<unsigned char*>(data),
                                unsigned(length), &sw),
            sw);
}

void CnsCardAPI::DeleteFile(const IFID& file)
{
    const CardStatus::Rows rows = CardStatus::Delete();
    unsigned short sw = 0;
    int rc = 0;
    ForgetFreeMemory();
    if (file.IsBSO()) {
        SelectHolder(file);
        rc = CNSCardDeleteBSO(Send(), Mode(), file.Id(), &sw);
    } else if (file.GetKind() == IFID::MF || file.GetKind() == IFID::String) {
        throw ckeArgumentsBad();
    } else {
        SelectHolder(file);
        rc = CNSCardDeleteFile(Send(), Mode(), file.Id(), &sw);
    }
    Verdict(rc, sw, &rows);
}

// Selects the DF, which is current afterwards in either state: a
// deactivated DF answers its selection with 6283.
bool CnsCardAPI::IsDeactivated(const IFID& df)
{
    const unsigned short sw = TrySelect(df, nullptr);
    if (sw == 0x6283)
        return true;
    Verdict(0, sw);
    return false;
}

void CnsCardAPI::ActivateDF(const IFID& df)
{
    CnsCardAPI::IsDeactivated(df);
    unsigned short sw = 0;
    Verdict(CNSCardActivate(Send(), Mode(), &sw), sw);
}

void CnsCardAPI::DeactivateDF(const IFID& df)
{
    if (CnsCardAPI::IsDeactivated(df))
        return;
    unsigned short sw = 0;
    Verdict(CNSCardDeactivate(Send(), Mode(), &sw), sw);
}

IFID* CnsCardAPI::GetFIDOfKeyObject(IPKCSObject* object)
{
    if (object == nullptr || !m_keyFileOf)
        return nullptr;
    return m_keyFileOf(object);
}
