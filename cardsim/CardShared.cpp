// What the card shares beyond one process, and what it counts: the image
// file that lets several processes serve one card, and the per-file command
// counters.
#include "cardsim/Card.h"

#include <cstdio>
#include <sstream>

namespace CardSim {

using CNSLib::CommandId;

namespace {

// Builds the path below the MF by walking parent links up to the node without a parent, so the MF
// itself and a null file both give an empty path, and EF 2000 inside DF 1000 gives {1000, 2000}.
FilePath pathOf(const CardFile* f)
{
    FilePath p;
    for (; f && f->parent; f = f->parent)
        p.insert(p.begin(), f->fid);
    return p;
}

// This holder's pointers into the tree, by path, so that they survive the
// tree being read again from the image.
struct Holdings {
    // The flags tell "nothing selected" apart from an empty path, which names the MF.
    bool hasDF = false, hasEF = false, hasObject = false;
    FilePath df, ef, objectDir;
    uint16_t objectId = 0;
    // Each verified security object, as the path of the DF that owns it plus its id.
    std::vector<std::pair<FilePath, uint16_t>> verified;
};

// Taken before CardImage::load replaces the tree, so that restoreHoldings can look each pointer up
// again by path in the new tree.
Holdings holdingsOf(const CardState& s)
{
    Holdings h;
    if ((h.hasDF = s.currentDF != nullptr))
        h.df = pathOf(s.currentDF);
    if ((h.hasEF = s.currentEF != nullptr))
        h.ef = pathOf(s.currentEF);
    if ((h.hasObject = s.currentObject != nullptr)) {
        h.objectDir = pathOf(s.currentObject->owner);
        h.objectId = s.currentObject->id;
    }
    for (const SecurityObject* o : s.verified)
        h.verified.emplace_back(pathOf(o->owner), o->id);
    return h;
}

// Re-resolves each saved path in the freshly loaded tree and falls back where it no longer fits.
// For example, if another process deleted the selected DF, currentDF becomes the MF, and the
// selected EF is cleared because its parent no longer matches. Vanished objects drop out of the
// selection and out of the security status.
void restoreHoldings(CardState& s, const Holdings& h)
{
    s.currentDF = h.hasDF ? s.find(h.df) : nullptr;
    if (s.currentDF && !s.currentDF->isDF())
        s.currentDF = nullptr;
    if (!s.currentDF)
        s.currentDF = s.mf.get();
    s.currentEF = h.hasEF ? s.find(h.ef) : nullptr;
    // An EF is kept only when it is still an EF directly inside the restored current DF.
    if (s.currentEF && (s.currentEF->isDF() || s.currentEF->parent != s.currentDF))
        s.currentEF = nullptr;
    s.currentObject = nullptr;
    if (h.hasObject)
        if (const CardFile* dir = s.find(h.objectDir))
            s.currentObject = dir->object(h.objectId);
    s.verified.clear();
    for (const auto& v : h.verified)
        if (const CardFile* dir = s.find(v.first))
            if (const SecurityObject* o = dir->object(v.second))
                s.verified.insert(o);
    if (!s.currentEF)
        s.recordPointer = 0;
}

void warn(const std::string& what)
{
    std::fprintf(stderr, "simulated card: %s\n", what.c_str());
}

}  // namespace

// ---- the image file ------------------------------------------------------------------

bool Card::useImage(const std::string& path)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto file = std::make_unique<ImageFile>(path);
    // The current state is serialized first, so that a missing image file is created holding this
    // card's content.
    const Bytes mine = CardImage::save(m_state);
    const bool made = file->createIfMissing(mine);
    file->lock();
    const Bytes image = file->read();
    file->unlock();
    // The file already existed, so its content replaces memory while the selection and security
    // status are kept. A load failure throws before m_image is set, and the new file object is
    // dropped.
    if (!made) {
        const Holdings h = holdingsOf(m_state);
        std::string error;
        if (!CardImage::load(image, m_state, error))
            throw std::runtime_error("card image " + path + ": " + error);
        restoreHoldings(m_state, h);
    }
    m_image = std::move(file);
    // The bytes last read from or written to the file; imageBegin and imageEnd compare against
    // them to tell whether anything changed.
    m_imageBytes = image;
    m_imageStale = false;
    return !made;
}

// The in-memory state stays as it is; only the link to the file goes.
void Card::detachImage()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_image.reset();
    m_imageBytes.clear();
}

bool Card::usesImage() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_image != nullptr;
}

// On success the file lock stays held for imageEnd to release. On every false return it has
// already been released here.
bool Card::imageBegin()
{
    try {
        const bool changed = m_image->lock();
        if (!changed && !m_imageStale)
            return true;
        const Bytes image = m_image->read();
        // A reported change whose bytes match needs no reload. A stale memory state is reloaded
        // even when the bytes match, because memory then holds changes the file never received.
        if (image != m_imageBytes || m_imageStale) {
            const Holdings h = holdingsOf(m_state);
            std::string error;
            if (!CardImage::load(image, m_state, error)) {
                m_image->unlock();
                warn(m_image->path() + ": " + error);
                return false;
            }
            restoreHoldings(m_state, h);
            m_imageBytes = image;
        }
        m_imageStale = false;
        return true;
    } catch (const std::exception& e) {
        m_image->unlock();
        warn(e.what());
        return false;
    }
}

// Writes only when the serialized state differs from the file's last known bytes. It releases the
// file lock on every path, pairing with imageBegin.
bool Card::imageEnd()
{
    bool ok = true;
    try {
        Bytes now = CardImage::save(m_state);
        if (now != m_imageBytes) {
            m_image->write(now);
            m_imageBytes = std::move(now);
        }
    } catch (const std::exception& e) {
        warn(e.what());
        // Memory is ahead of the file: the next command starts from the file.
        m_imageStale = true;
        ok = false;
    }
    m_image->unlock();
    return ok;
}

// Writes unconditionally under the file lock. On failure it marks memory stale so the next
// imageBegin reloads from the file, then rethrows.
void Card::storeContentLocked()
{
    if (!m_image)
        return;
    try {
        m_image->lock();
        const Bytes now = CardImage::save(m_state);
        m_image->write(now);
        m_imageBytes = now;
        m_image->unlock();
    } catch (const std::exception&) {
        m_image->unlock();
        m_imageStale = true;
        throw;
    }
}

// ---- counters ------------------------------------------------------------------------

FileCounters& FileCounters::operator+=(const FileCounters& o)
{
    select += o.select;
    read += o.read;
    update += o.update;
    create += o.create;
    remove += o.remove;
    other += o.other;
    return *this;
}

bool FileCounters::operator==(const FileCounters& o) const
{
    return select == o.select && read == o.read && update == o.update && create == o.create &&
           remove == o.remove && other == o.other;
}

// Records only the last file touched, by path, so the counters survive the tree being reloaded. A
// null file leaves any earlier touch in place.
void Card::touch(const CardFile* file)
{
    if (!file)
        return;
    m_touched = true;
    m_touchedPath = pathOf(file);
}

// Charges the command to the touched file once, then clears the flag; a command that touched no
// file is counted against no file. For example, CNSCardAppendRecord adds to update, and any id not
// listed adds to other.
void Card::countCommand(CommandId id)
{
    if (!m_touched)
        return;
    m_touched = false;
    FileCounters& c = m_counters[m_touchedPath];
    switch (id) {
    case CommandId::CNSCardSelectMF:
    case CommandId::CNSCardSelectParent:
    case CommandId::CNSCardSelect:
    case CommandId::CNSCardSelectWithPath:
    case CommandId::CNSCardSelectByName:
        ++c.select;
        break;
    case CommandId::CNSCardReadBinary:
    case CommandId::CNSCardReadRecord:
    case CommandId::CNSCardReadRecordNext:
    case CommandId::CNSCardGetChildDFs:
    case CommandId::CNSCardGetChildEFs:
        ++c.read;
        break;
    case CommandId::CNSCardUpdateBinary:
    case CommandId::CNSCardUpdateRecord:
    case CommandId::CNSCardAppendRecord:
    case CommandId::CNSCardAppendTLVRecord:
    case CommandId::CNSCardEraseRecord:
        ++c.update;
        break;
    case CommandId::CNSCreateBinaryEF:
    case CommandId::CNSCardCreateDF:
    case CommandId::CNSCardCreateRecord:
        ++c.create;
        break;
    case CommandId::CNSCardDeleteFile:
    case CommandId::CNSCardDeleteDF:
    case CommandId::CNSCardEraseCard:
        ++c.remove;
        break;
    default:
        ++c.other;
        break;
    }
}

std::map<FilePath, FileCounters> Card::fileCounters() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_counters;
}

// Sums every path ending in fid, since one fid can occur in several DFs: 3F00/1000/2000 and
// 3F00/3000/2000 both count for 2000. The empty path is the MF and matches only 3F00.
FileCounters Card::fileCounters(uint16_t fid) const
{
    std::lock_guard<std::mutex> g(m_lock);
    FileCounters sum;
    for (const auto& c : m_counters)
        if (c.first.empty() ? fid == 0x3F00 : c.first.back() == fid)
            sum += c.second;
    return sum;
}

// Stored paths leave out the MF, so a single leading 3F00 is stripped: {3F00, 1000} and {1000}
// find the same entry.
FileCounters Card::fileCounters(const FilePath& path) const
{
    std::lock_guard<std::mutex> g(m_lock);
    FilePath p = path;
    if (!p.empty() && p.front() == 0x3F00)
        p.erase(p.begin());
    auto it = m_counters.find(p);
    return it == m_counters.end() ? FileCounters() : it->second;
}

uint64_t Card::commandCount() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_commands;
}

void Card::resetCounters()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_counters.clear();
    m_commands = 0;
}

// Writes one line per path, with each step as /XXXX in upper-case hex after 3F00, then the total.
// For example: "3F00/1000 select=2 read=1 update=0 create=0 remove=0 other=0".
std::string Card::countersText() const
{
    std::lock_guard<std::mutex> g(m_lock);
    std::ostringstream out;
    char id[8];
    for (const auto& c : m_counters) {
        out << "3F00";
        for (uint16_t step : c.first) {
            std::snprintf(id, sizeof id, "/%04X", unsigned(step));
            out << id;
        }
        const FileCounters& n = c.second;
        out << " select=" << n.select << " read=" << n.read << " update=" << n.update
            << " create=" << n.create << " remove=" << n.remove << " other=" << n.other << "\n";
    }
    out << "commands " << m_commands << "\n";
    return out.str();
}

}  // namespace CardSim
