// Rewrites that an interruption (card pulled, power lost, process killed)
// leaves with either the old or the new content.
//
// The card applies one UPDATE BINARY whole or not at all, and offers nothing
// else to build on (no file rename, no transaction). So:
//   - a rewrite that fits one UPDATE BINARY over this talker is that one
//     command;
//   - a longer one goes through a journal EF in the file's own DF, created
//     on first need with the file's own access conditions (so it exposes
//     nothing the file does not) and at least as large as the rewrite:
//       1. the new bytes are written into the journal's body (its state
//          byte still says idle);
//       2. the switch: one write of the journal's header: state committed,
//          the file's id, the offset and the length;
//       3. the new bytes are written into the file;
//       4. one write sets the state back to idle; a secret key's image is
//          then cleared from the body, so that the key's value does not
//          outlive the key in the journal.
//     Interrupted before step 2 ends, the file is untouched (old content);
//     from then on, the journal holds the whole new content, and the next
//     access to a file of that DF, by this process after its failed rewrite
//     or by any process once it sees another one wrote the card, copies it
//     into the file again before anything else: new content.
// Journal header: state (00 idle, A5 committed), file id, offset, length,
// each 16-bit value big-endian; the body follows.
#include "cardapi/CnsCardAPI.h"

#include "cardapi/CardApiInternal.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/apdu/SelectResponse.h"
#include "cnslib/transport/CardCommands.h"
#include "platform/Wipe.h"

#include <array>

using namespace CardApiInternal;

namespace {

constexpr unsigned char kIdle = 0x00;
constexpr unsigned char kCommitted = 0xA5;
constexpr unsigned short kHeader = 7;

// Whether a file holds a secret key's image (the class bits of its id),
// which may carry the key's value.
bool HoldsSecretKey(uint16_t fid)
{
    return (fid & 0x7F00) == 0x0300;
}

}  // namespace

void CnsCardAPI::EnsureRecovered(const IFID& file)
{
    std::vector<uint16_t> dir;
    if (!file.DirPath(dir) || (m_recoveredDirs.count(dir) && m_checkedDirs.count(dir)))
        return;
    RecoverDir(dir);
}

void CnsCardAPI::RecoverDir(const std::vector<uint16_t>& dir)
{
    if (!m_recoveredDirs.count(dir)) {
        // The journal's own reads must not start the token's look before
        // the journal is finished.
        const bool held = m_checkedDirs.insert(dir).second;
        try {
            FinishJournal(dir);
        } catch (...) {
            if (held)
                m_checkedDirs.erase(dir);
            throw;
        }
        if (held)
            m_checkedDirs.erase(dir);
    }
    CheckLeftovers(dir);
}

bool CnsCardAPI::CheckLeftovers(const std::vector<uint16_t>& dir)
{
    if (m_checkedDirs.count(dir))
        return true;
    // Marked first: what the token does there reads and writes the same DF.
    m_checkedDirs.insert(dir);
    bool done = true;
    try {
        done = !m_ownLeftovers || m_ownLeftovers(dir);
    } catch (...) {
        done = false;
    }
    if (!done)
        m_checkedDirs.erase(dir);
    return done;
}

void CnsCardAPI::FinishJournal(const std::vector<uint16_t>& dir)
{
    // Marked first: the reads and writes below touch the same DF.
    m_recoveredDirs.insert(dir);
    try {
        const FidInCNSPathDFFID journal(dir, CnsLayout::kUpdateJournalEF);
        const unsigned short sw = TrySelect(journal, nullptr);
        if (sw == 0x6A82)
            return;  // no journal in this DF
        Verdict(0, sw);
        unsigned char header[kHeader];
        unsigned short n = kHeader;
        ReadBinary(journal, 0, &n, header);
        if (n < kHeader || header[0] != kCommitted)
            return;
        const uint16_t fid = uint16_t(header[1] << 8 | header[2]);
        const uint16_t offset = uint16_t(header[3] << 8 | header[4]);
        const uint16_t length = uint16_t(header[5] << 8 | header[6]);
        // The copy may run outside the session its rewrite had (a later
        // call, another process): a secret key's image holds its value,
        // so its copy opens one of its own.
        CSecureMessaging session(*this, HoldsSecretKey(fid));
        WipedBytes body(length);
        unsigned short got = length;
        ReadBinary(journal, kHeader, &got, body.data());
        if (got != length)
            throw ckeDeviceError();
        // A file deleted since has nothing left to complete.
        const unsigned short target = TrySelect(FidInCNSPathDFFID(dir, fid), nullptr);
        if (target != 0x6A82) {
            Verdict(0, target);
            WritePieces(offset, body.data(), length, false);
        }
        IdleJournal(journal, fid, length);
    } catch (...) {
        m_recoveredDirs.erase(dir);
        throw;
    }
}

void CnsCardAPI::UpdateBinaryAtomically(const IFID& file, unsigned short offset,
                                        unsigned short length, const unsigned char* data)
{
    NeedBuffer(data, length);
    if (unsigned(offset) + length > 0x8000u)
        throw ckeDataLenRange();
    EnsureRecovered(file);
    if (length <= WritePiece()) {
        Select(file);
        WritePieces(offset, data, length, false);
        return;
    }
    std::vector<uint16_t> dir;
    if (!file.DirPath(dir) || file.IsBSO())
        throw ckeArgumentsBad();  // the journal needs the file's DF
    try {
        JournalledUpdate(file, dir, offset, data, length);
    } catch (...) {
        // Whatever reached the card is put right on the next access.
        m_recoveredDirs.erase(dir);
        throw;
    }
}

void CnsCardAPI::JournalledUpdate(const IFID& file, const std::vector<uint16_t>& dir,
                                  unsigned short offset, const unsigned char* data,
                                  unsigned short length)
{
    const FidInCNSPathDFFID journal(dir, CnsLayout::kUpdateJournalEF);
    const unsigned long need = static_cast<unsigned long>(kHeader) + length;

    // The rewrite must fit the file: the card would refuse it after the
    // switch, and every later access would try again in vain.
    Bytes target;
    Select(file, &target);
    const CNSLib::SelectEFResponseStruct ef = Parse<CNSLib::SelectEFResponseStruct>(target);
    if (static_cast<unsigned long>(offset) + length > ef.fileSize)
        throw ckeDataLenRange();

    // A journal large enough, with the file's own access conditions.
    Bytes fci;
    unsigned short sw = TrySelect(journal, &fci);
    if (sw == 0x9000 && Parse<CNSLib::SelectEFResponseStruct>(fci).fileSize < need) {
        DeleteFile(journal);
        sw = 0x6A82;
    }
    if (sw == 0x6A82) {
        std::array<uint8_t, IEFAccessCondition::kAcSize> ac;
        std::copy(ef.securityAttributes, ef.securityAttributes + ac.size(), ac.begin());
        CreateBinary(journal, static_cast<unsigned short>(need), CEFAccessCondition(ac, ef.cbData));
    } else {
        Verdict(0, sw);
    }

    Select(journal);
    WritePieces(kHeader, data, length, false);  // 1. the new bytes
    const unsigned char header[kHeader] = {kCommitted,
                                           static_cast<unsigned char>(file.Id() >> 8),
                                           static_cast<unsigned char>(file.Id()),
                                           static_cast<unsigned char>(offset >> 8),
                                           static_cast<unsigned char>(offset),
                                           static_cast<unsigned char>(length >> 8),
                                           static_cast<unsigned char>(length)};
    WritePieces(0, header, kHeader, false);  // 2. the switch
    Select(file);
    WritePieces(offset, data, length, false);  // 3. the file
    IdleJournal(journal, file.Id(), length);  // 4. idle again
}

void CnsCardAPI::IdleJournal(const IFID& journal, uint16_t fid, unsigned short length)
{
    const unsigned char idle = kIdle;
    Select(journal);
    WritePieces(0, &idle, 1, false);
    if (HoldsSecretKey(fid)) {
        const Bytes zeros(length, 0);
        WritePieces(kHeader, zeros.data(), length, false);
    }
}
